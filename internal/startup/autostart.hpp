// The per-user autostart entry that desktops other than Windows' read at logon: on this
// machine the XDG entry, so that the Run value takes effect here too; on Windows nothing,
// since Windows reads the Run value itself.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::startup {

// Writes the entry that starts exePath at logon for the user.
Status writeAutostartEntry(const platform::UserAccount& user, const std::string& exePath);
// Removes it; a missing entry is fine.
Status removeAutostartEntry(const platform::UserAccount& user);

}  // namespace torvane::startup
