// How the state package writes its files: to a fixed temporary name beside the target, then a
// rename over the target with retries, clearing read-only marks on the way. A crash at any
// point leaves the old file or the new one whole.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/readonly.hpp"

namespace torvane::state {

// The package's log (the legacy migration reports what it moved aside): standard error until
// the service sets its own.
void SetLogger(log::LoggerPtr logger);
log::LoggerPtr logger();

// Sets the package's log for as long as it lives (a run of the service), and gives the one
// before back when it goes.
class ScopedLogger {
 public:
  explicit ScopedLogger(log::LoggerPtr logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  const log::LoggerPtr previous_;
};

// Seams over the operating system, replaced in tests. Time and waits come from the Clock each
// operation takes.
inline std::function<std::shared_ptr<platform::ReadOnlyMarker>()> readOnlyMarkerHook =
    platform::systemReadOnlyMarker;
inline std::function<std::error_code(const std::string& from, const std::string& to)> renameHook =
    [](const std::string& from, const std::string& to) {
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return ec;
    };

// clock's current UTC time, RFC 3339 with whole seconds.
std::string nowText(Clock& clock);

// Removes a leftover temporary file (and its read-only mark), then writes data to it with
// mode 0600, synced to disk.
Status writeStateTmp(const std::string& tmp, std::string_view data);
// Moves tmp over destination: up to six tries, waiting n x 100 ms after the n-th failure
// that may pass (access denied, busy), on clock; the temporary file stays when it fails.
Status replaceStateFile(const std::string& tmp, const std::string& destination, Clock& clock = systemClock());
// Clears a read-only mark; a missing file is no error.
Status clearStateFileAttributes(const std::string& path);

}  // namespace torvane::state
