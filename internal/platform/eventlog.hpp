// The Windows event log in place of the system's own: entries written under a source with an
// event id and a type. On this machine entries go to systemd's journal, under the source as
// their syslog identifier; tests write them instead to a file of JSON lines,
// programData()/Torvane/logs/eventlog.jsonl (eventlog_file_testing.hpp), which readEventLog
// reads. Sources are registered as on Windows in the registry
// (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::platform {

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Status info(uint32_t eventID, std::string_view message) = 0;
  virtual Status warning(uint32_t eventID, std::string_view message) = 0;
  virtual Status error(uint32_t eventID, std::string_view message) = 0;
  virtual Status close() = 0;
};

// Bits of the entry types a source supports.
inline constexpr uint32_t EventTypeError = 1;
inline constexpr uint32_t EventTypeWarning = 2;
inline constexpr uint32_t EventTypeInformation = 4;

// A source name the system accepts ("The name is invalid." otherwise).
Status validEventSource(std::string_view source);
// Opens the log for writing under `source` (registered or not, as on Windows).
Result<std::unique_ptr<EventLog>> openEventLog(std::string_view source);
// The seam through which the service host opens it.
inline std::function<Result<std::unique_ptr<EventLog>>(std::string_view)> openEventLogHook = openEventLog;
// Registers a source with its message file; fails when the source is registered already.
Status installEventSource(std::string_view source, std::string_view messageFile, uint32_t typesSupported);
Status removeEventSource(std::string_view source);
// Whether a source is registered, and with which message file.
Result<std::optional<std::string>> eventSourceMessageFile(std::string_view source);

struct EventEntry {
  std::string time;  // RFC 3339 with nanoseconds
  std::string type;  // "information", "warning" or "error"
  std::string source;
  uint32_t eventID = 0;
  std::string message;
};

// The log that readEventLog reads; on this machine the tests' file (test-only library).
std::string eventLogPath();
// Every readable entry of the log, oldest first (lines that do not parse are skipped).
Result<std::vector<EventEntry>> readEventLog();

}  // namespace torvane::platform
