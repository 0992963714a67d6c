// The file-backed service manager, a test driver (test-only library, not on Windows):
// registrations are keys of the file-backed registry (as on Windows, under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>), together with the status the running
// service last reported. Start launches the registered program detached, with the starting
// process's environment, marked as run by the service manager (TORVANE_SERVICE_MODE=1); the
// stop control reaches it as SIGTERM, which its run loop turns into a stop request. Recovery
// actions are recorded but not acted on. It lets tests run a whole service round trip of a
// program without touching the machine's systemd.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/scm.hpp"

namespace torvane::platform::scm {

Result<std::unique_ptr<Manager>> connectFileBacked();
// runService's twin: status reports go to the registration's runtime value.
Status runFileBackedService(std::string_view name, Handler& handler);

}  // namespace torvane::platform::scm
