// A console session set by the test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {

// A test's account with the uid. On Windows it also gets a SID that ends in the uid, as the
// real console user's does: the pipe's access list names users by SID, and a bare number
// there would make a descriptor Windows cannot read.
inline UserAccount fakeAccount(uint32_t uid, std::string name, std::string home = {}) {
  UserAccount u{uid, uid, std::move(name), std::move(home)};
#ifdef _WIN32
  u.sid = fmt::format("S-1-5-21-3623811015-3361044348-30300820-{}", uid);
#endif
  return u;
}

class FakeConsoleUsers final : public ConsoleUsers {
 public:
  std::optional<UserAccount> active;
  UserAccount self;
  bool privileged = false;

  Result<UserAccount> activeUser() override {
    if (!active) return fail(ErrNoConsoleSession);
    return *active;
  }
  Result<UserAccount> processUser() override { return self; }
  bool processIsPrivileged() override { return privileged; }
};

}  // namespace torvane::platform
