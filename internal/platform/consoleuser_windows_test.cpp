#include "internal/platform/consoleuser.hpp"

#include <gtest/gtest.h>

#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

TEST(ConsoleUserWindows, TheProcessUserIsItsTokensSid) {
  auto users = systemConsoleUsers();
  auto me = users->processUser();
  ASSERT_TRUE(me) << me.error().message();
  auto sid = win32::currentUserSid();
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_EQ(me->sid, *sid);
  EXPECT_EQ(me->idText(), *sid);
  EXPECT_TRUE(me->sid.starts_with("S-1-")) << me->sid;
  EXPECT_EQ(users->processIsPrivileged(), me->sid == "S-1-5-18");
}

// Only LocalSystem may read a session's token: anyone else learns that nobody is known,
// with the reason, and never a guess.
TEST(ConsoleUserWindows, TheConsoleUserOrWhyThereIsNone) {
  auto users = systemConsoleUsers();
  auto active = users->activeUser();
  if (active) {
    EXPECT_TRUE(active->sid.starts_with("S-1-")) << active->sid;
    return;
  }
  const std::string why = active.error().message();
  EXPECT_TRUE(why == "no active console session" || why.starts_with("WTSQueryUserToken failed: ")) << why;
  EXPECT_EQ(errors::is(active.error(), ErrNoConsoleSession), why == "no active console session") << why;
}

}  // namespace
}  // namespace torvane::platform
