// A console session set by the test.
#pragma once

#include <optional>

#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {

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
