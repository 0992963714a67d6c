// The user signed in at the computer's own screen, for the per-user work the service does on
// that user's behalf (web-proxy steering). Remote sessions never count.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::windowsuser {

// The console user's id text (a SID on Windows, the numeric uid here). Fails with
// platform::ErrNoConsoleSession ("no active interactive Windows session") when nobody is
// signed in at the console.
Result<std::string> ActiveUserSID();

inline std::function<std::shared_ptr<platform::ConsoleUsers>()> consoleUsersHook = [] {
  return platform::systemConsoleUsers();
};

}  // namespace torvane::windowsuser
