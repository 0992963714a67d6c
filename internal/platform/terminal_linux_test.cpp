#include "internal/platform/terminal.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace torvane::platform {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The alternate screen is entered with the cursor hidden, and leaving gives both back, also
// when the value is moved on the way.
TEST(AltScreen, LeavingRestoresScreenAndCursor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    auto alt = AltScreen::enter(SysHandle::fromNative(p[1]));
    ASSERT_TRUE(alt);
    AltScreen moved(std::move(*alt));
  }
  ::close(p[1]);
  EXPECT_EQ(drain(p[0]), "\x1b[?1049h\x1b[?25l\x1b[?25h\x1b[?1049l");
  ::close(p[0]);
}

TEST(Terminal, WaitInputIsBounded) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto none = waitInput(SysHandle::fromNative(p[0]), 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_EQ(::write(p[1], "u", 1), 1);
  auto some = waitInput(SysHandle::fromNative(p[0]), 1000);
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);
  ::close(p[1]);
  ::close(p[0]);
  EXPECT_FALSE(terminalSize(SysHandle::fromNative(p[0])).has_value()) << "a closed descriptor has no size";
}

}  // namespace
}  // namespace torvane::platform
