#include <gtest/gtest.h>

#include "internal/base/hooks.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/windowsuser/windowsuser.hpp"

namespace torvane::windowsuser {
namespace {

class FailingLookup final : public platform::ConsoleUsers {
 public:
  Result<platform::UserAccount> activeUser() override { return fail("look up user 1000: unknown user"); }
  Result<platform::UserAccount> processUser() override { return platform::UserAccount{}; }
  bool processIsPrivileged() override { return true; }
};

TEST(ActiveUserSID, ConsoleUsersIdText) {
  auto users = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> o(consoleUsersHook, [&] { return users; });

  auto none = ActiveUserSID();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no active interactive Windows session");
  EXPECT_TRUE(errors::is(none.error(), platform::ErrNoConsoleSession));

  users->active = platform::UserAccount{1000, 1000, "alice", "/home/alice"};
  EXPECT_EQ(*ActiveUserSID(), "1000");

  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> broken(
      consoleUsersHook, [] { return std::make_shared<FailingLookup>(); });
  EXPECT_EQ(ActiveUserSID().error().message(),
            "query active interactive user token: look up user 1000: unknown user");
}

}  // namespace
}  // namespace torvane::windowsuser
