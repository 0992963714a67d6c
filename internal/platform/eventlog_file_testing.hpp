// The event log as a file of JSON lines, for tests (test-only library, not on Windows): the
// entries a program would send to the journal, where a test can read them back with
// readEventLog.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/eventlog.hpp"

namespace torvane::platform {

Result<std::unique_ptr<EventLog>> openFileEventLog(std::string_view source);

}  // namespace torvane::platform
