// Folders and addresses the desktop program hands to the user's own programs: always through
// xdg-open with the target as its only argument, never through a shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::desktop {

// The agent's log folder under the program-data root.
std::string logsFolder();
// Opens an existing folder in the file manager; "log folder not found at %s" otherwise.
Status openLogsFolder(const std::string& folder);
// Opens an address in the default browser. Only https: addresses are opened: they come from
// the agent and the pages, and any other scheme (file:, a custom handler) would let them start
// local programs.
Status openBrowserURL(const std::string& url);
bool isOpenableURL(const std::string& url);

// Starts a program without waiting for it; tests record instead.
inline std::function<Status(const std::string&, const std::vector<std::string>&)> startProgramHook;

}  // namespace torvane::desktop
