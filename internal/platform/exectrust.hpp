// Programs the agent may start with its own privilege: only files that the administrator
// controls. On this machine that is a regular file owned by root that neither group nor
// others may write, in a folder of which the same holds (else the file could be swapped).
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace torvane::platform {

// The absolute path of the running program.
Result<std::string> executablePath();

// Fails with a text that names the reason when path is not a trusted program.
Status checkTrustedExecutable(const std::string& path);

}  // namespace torvane::platform
