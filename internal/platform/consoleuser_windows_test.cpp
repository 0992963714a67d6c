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

// A SID string is the account itself: canonical text, and its last part as the uid.
TEST(ConsoleUserWindows, LookupByIdText) {
  struct Case {
    const char* id;
    const char* sid;  // nullptr: not an account's text
    uint32_t uid;
  } cases[] = {
      {"S-1-5-21-3623811015-3361044348-30300820-1013", "S-1-5-21-3623811015-3361044348-30300820-1013", 1013},
      {"S-1-5-18", "S-1-5-18", 0},
      {"1000", nullptr, 0},
      {"SY", nullptr, 0},
      {"S-1-5-21-x", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = lookupUserByIdText(c.id);
    if (c.sid == nullptr) {
      ASSERT_FALSE(a) << c.id;
      EXPECT_TRUE(a.error().is(ErrInvalidUserId)) << c.id << ": " << a.error().message();
      continue;
    }
    ASSERT_TRUE(a) << c.id << ": " << a.error().message();
    EXPECT_EQ(a->sid, c.sid);
    EXPECT_EQ(a->uid, c.uid) << c.id;
    EXPECT_EQ(a->idText(), c.sid);
  }
}

}  // namespace
}  // namespace torvane::platform
