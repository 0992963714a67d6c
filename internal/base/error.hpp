// Error values and results. Errors are values, never exceptions: an Error carries its
// full message text and an optional cause, and keeps the identity of every error in its
// chain so that callers can test for a sentinel with errors::is after any amount of wrapping.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace torvane {

// The status of an HTTP answer a request did not accept. It rides on the error beside the
// text, so that callers decide on the number and never have to read it back out of the text.
struct HTTPStatus {
  int code = 0;
};

class Error {
 public:
  // A new error with its own identity. Sentinels are declared as
  //   inline const Error ErrAgentRevoked{"agent revoked"};
  // and copies of them share that identity.
  explicit Error(std::string message);
  // A new error whose text is `message` and whose chain continues with `cause`
  // (Go's fmt.Errorf with %w): the text is given whole, the cause only links identity.
  Error(std::string message, const Error& cause);
  // A new error for a refused HTTP answer; `cause`, when given, only links identity.
  Error(std::string message, HTTPStatus status);
  Error(std::string message, HTTPStatus status, const Error& cause);

  const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }
  // True when this error or any error in its chain has the identity of `target`.
  bool is(const Error& target) const;
  // True when both are the same error value (same identity), not merely the same text.
  bool sameAs(const Error& other) const { return rep_ == other.rep_; }
  // The status of the first HTTP answer in the chain, however deeply it was wrapped.
  std::optional<int> httpStatus() const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    int httpStatus = 0;
  };
  std::shared_ptr<const Rep> rep_;
};

// std::expected as libstdc++ 12 ships it carries no [[nodiscard]], so a dropped error would
// pass silently. These add only the attribute: construction from values, from fail(), and
// from any std::expected<..., Error> stays as it was.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}
  constexpr Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline Status ok() { return {}; }

// "context: <cause's text>", keeping the cause's identity in the chain.
Error wrap(std::string_view context, const Error& cause);

// std::unexpected shortcuts for return statements: `return fail("bad input");`,
// `return fail(wrap("load config", err));`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return fail(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// An error from errno: "<what>: <strerror(errnum)>", with ErrNotExist, ErrExist or
// ErrPermission in its chain where one applies.
Error systemError(std::string_view what, int errnum);

namespace errors {
inline bool is(const Error& err, const Error& target) { return err.is(target); }
template <class T>
bool is(const Result<T>& r, const Error& target) {
  return !r.has_value() && r.error().is(target);
}
}  // namespace errors

// Sentinels the standard library side of the kit raises.
inline const Error ErrNotExist{"file does not exist"};
inline const Error ErrExist{"file already exists"};
inline const Error ErrPermission{"permission denied"};

}  // namespace torvane

template <>
struct fmt::formatter<torvane::Error> : fmt::formatter<std::string_view> {
  auto format(const torvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
