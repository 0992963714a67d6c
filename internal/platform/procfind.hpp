// Running processes found by their executable, and ended at once: how the uninstaller stops
// the desktop program (taskkill /F /IM on Windows).
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::platform {

// The ids of the processes whose executable file is named `fileName` (the last element of
// its path), the caller excluded. Processes that cannot be inspected are skipped.
Result<std::vector<int>> processesByExecutableName(std::string_view fileName);
// The ids of the processes that run the executable file at `path` (compared as the system
// compares paths), the caller excluded: one installation's program, not every copy of it.
Result<std::vector<int>> processesByExecutablePath(std::string_view path);
// Ends the process without letting it clean up.
Status killProcess(int pid);

}  // namespace torvane::platform
