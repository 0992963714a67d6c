#include "internal/base/error.hpp"

#include <cerrno>
#include <cstring>

namespace torvane {

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

Error::Error(std::string message, const Error& cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::make_shared<const Error>(cause)})) {}

Error::Error(std::string message, HTTPStatus status)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, status.code})) {}

Error::Error(std::string message, HTTPStatus status, const Error& cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::make_shared<const Error>(cause), status.code})) {}

std::optional<int> Error::httpStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_->httpStatus != 0) return e->rep_->httpStatus;
  }
  return std::nullopt;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error wrap(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.message()), cause);
}

Error systemError(std::string_view what, int errnum) {
  std::string text = fmt::format("{}: {}", what, std::strerror(errnum));
  switch (errnum) {
    case ENOENT: return Error(std::move(text), ErrNotExist);
    case EEXIST: return Error(std::move(text), ErrExist);
    case EACCES:
    case EPERM: return Error(std::move(text), ErrPermission);
    default: return Error(std::move(text));
  }
}

}  // namespace torvane
