#include "internal/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace torvane {
namespace {

const Error ErrTestSentinel{"test sentinel"};
const Error ErrOtherSentinel{"other sentinel"};

TEST(Error, WrapBuildsGoStyleText) {
  Error e = wrap("load config", wrap("read /etc/x.yaml", Error("permission denied")));
  EXPECT_EQ(e.message(), "load config: read /etc/x.yaml: permission denied");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "read /etc/x.yaml: permission denied");
  ASSERT_NE(e.cause()->cause(), nullptr);
  EXPECT_EQ(e.cause()->cause()->message(), "permission denied");
  EXPECT_EQ(e.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(fmt::format("[{}]", e), "[load config: read /etc/x.yaml: permission denied]");
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error deep = wrap("outer", wrap("middle", ErrTestSentinel));
  EXPECT_TRUE(errors::is(deep, ErrTestSentinel));
  EXPECT_FALSE(errors::is(deep, ErrOtherSentinel));

  // A copy is the same error; the same text made anew is not.
  Error copy = ErrTestSentinel;
  EXPECT_TRUE(copy.sameAs(ErrTestSentinel));
  EXPECT_TRUE(errors::is(copy, ErrTestSentinel));
  EXPECT_FALSE(errors::is(Error("test sentinel"), ErrTestSentinel));

  // A wrapped error is not what it wraps, and a cause is not its wrapper.
  EXPECT_FALSE(deep.sameAs(ErrTestSentinel));
  EXPECT_FALSE(errors::is(ErrTestSentinel, deep));
  EXPECT_TRUE(errors::is(deep, deep));
}

TEST(Error, MessageWithCauseKeepsTextWhole) {
  // Go's fmt.Errorf("...: %w", err): the text is given, the cause only links identity.
  Error e("agent revoked by the server", ErrTestSentinel);
  EXPECT_EQ(e.message(), "agent revoked by the server");
  EXPECT_TRUE(errors::is(e, ErrTestSentinel));
  Error again = wrap("poll", e);
  EXPECT_EQ(again.message(), "poll: agent revoked by the server");
  EXPECT_TRUE(errors::is(again, ErrTestSentinel));
}

Result<int> parsePositive(int v) {
  if (v < 0) return failf("negative value {}", v);
  if (v == 0) return fail(wrap("parse", ErrTestSentinel));
  return v;
}

TEST(Error, ResultsCarryErrors) {
  EXPECT_EQ(parsePositive(3).value(), 3);
  EXPECT_EQ(parsePositive(-2).error().message(), "negative value -2");
  auto zero = parsePositive(0);
  EXPECT_TRUE(errors::is(zero, ErrTestSentinel));
  EXPECT_FALSE(errors::is(parsePositive(5), ErrTestSentinel));
  Status st = ok();
  EXPECT_TRUE(st.has_value());
  Status bad = fail("plain");
  EXPECT_EQ(bad.error().message(), "plain");
}

TEST(Error, HTTPStatusIsFoundThroughTheChain) {
  const Error refused("server returned 401: {}", HTTPStatus{401});
  const Error refusedWithCause("server returned 400: {}", HTTPStatus{400}, ErrTestSentinel);
  struct Case {
    const char* name;
    Error err;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"plain error", Error("server returned 401: text only"), std::nullopt},
      {"refused", refused, 401},
      {"wrapped twice", wrap("refresh", wrap("execute", refused)), 401},
      {"linked as cause", Error("identity unauthorized", refused), 401},
      {"with sentinel", refusedWithCause, 400},
      {"outermost status wins", Error("gateway said 502", HTTPStatus{502}, refused), 502},
      {"sentinel only", wrap("x", ErrTestSentinel), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.httpStatus(), c.status) << c.name;
  }
  // The status leaves the text alone and does not hide identity.
  EXPECT_EQ(refused.message(), "server returned 401: {}");
  EXPECT_TRUE(errors::is(wrap("w", refusedWithCause), ErrTestSentinel));
}

Result<std::string> viaStdExpected(bool good) {
  std::expected<std::string, Error> e = good ? std::expected<std::string, Error>("v") : fail("no");
  return e;
}

TEST(Error, ResultKeepsStdExpectedUses) {
  // From a value, from fail(), from a std::expected and from a Result of another type.
  Result<std::string> fromValue = "text";
  Result<std::string> fromFail = fail("bad");
  Result<long> widened = parsePositive(7);
  EXPECT_EQ(*fromValue, "text");
  EXPECT_EQ(fromFail.error().message(), "bad");
  EXPECT_EQ(*widened, 7);
  EXPECT_EQ(viaStdExpected(true).value(), "v");
  EXPECT_EQ(viaStdExpected(false).error().message(), "no");
  // Comparisons with values and errors::is as on std::expected.
  EXPECT_TRUE(fromValue == std::string("text"));
  EXPECT_TRUE(parsePositive(4) == 4);
  EXPECT_FALSE(parsePositive(4) == 5);
  EXPECT_TRUE(errors::is(Result<int>(fail(ErrTestSentinel)), ErrTestSentinel));
  Status done;
  EXPECT_TRUE(done.has_value());
  const std::expected<void, Error>& asBase = done;
  Status copied = asBase;
  EXPECT_TRUE(copied);
  static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int>>);
}

TEST(Error, SystemErrorCarriesSentinels) {
  struct Case {
    int errnum;
    const Error* sentinel;  // nullptr: none
  };
  const Case cases[] = {
      {ENOENT, &ErrNotExist}, {EEXIST, &ErrExist},  {EACCES, &ErrPermission},
      {EPERM, &ErrPermission}, {EIO, nullptr},       {ENOSPC, nullptr},
  };
  const Error* all[] = {&ErrNotExist, &ErrExist, &ErrPermission};
  for (const auto& c : cases) {
    Error e = systemError("open /x", c.errnum);
    EXPECT_EQ(e.message(), std::string("open /x: ") + std::strerror(c.errnum));
    for (const Error* s : all) EXPECT_EQ(errors::is(e, *s), s == c.sentinel) << c.errnum << " vs " << s->message();
    // And still after wrapping.
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::is(wrap("load", e), *c.sentinel));
    }
  }
}

}  // namespace
}  // namespace torvane
