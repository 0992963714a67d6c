// The post-update relaunch watcher: notices that an installer completed another version and
// quits this copy so that the new one takes over. This machine has no install marker and
// cannot arrange a relaunch, so the watcher stays idle for the program's whole life; the
// decision it would take is kept whole so that a platform with a marker only supplies the
// three operations.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::desktop {

inline constexpr Duration kRelaunchWatchPeriod = std::chrono::seconds(2);

struct InstallMarker {
  std::string Version;
  std::optional<TimePoint> CompletedAt;  // nullopt: the zero time
};

// The marker's JSON: "version" and "completed_at" (RFC 3339).
Result<InstallMarker> ParseInstallMarker(std::string_view bytes);
// An empty path (this machine) fails without touching the disk.
Result<InstallMarker> ReadInstallMarker(const std::string& path);
bool NeedsRelaunch(const std::string& markerVersion, std::optional<TimePoint> completedAt,
                   const std::string& runningVersion, TimePoint startedAt);

class updateRelaunch {
 public:
  struct Ops {
    std::function<Result<InstallMarker>()> readMarker;
    std::function<Status()> arrange;
    std::function<void()> quit;
  };
  // This platform's operations: no marker, no relaunch; quit asks the process's App.
  static Ops platformOps();
  // The process's watcher, created on first use with the program's start time.
  static updateRelaunch& process();

  updateRelaunch(TimePoint startedAt, std::string version, Ops ops, Clock& clock = systemClock());

  // Observes every period until ctx ends or a decision was taken.
  void watch(const Context& ctx, Duration period);
  // "" while idle, else "arranged" or "failed".
  std::string observe();
  std::string failure() const;
  std::string toVersion() const;

 private:
  Clock& clock_;
  mutable Mutex mu_;
  const TimePoint startedAt_;
  const std::string version_;
  const Ops ops_;
  std::string state_ GUARDED_BY(mu_);
  std::string toVer_ GUARDED_BY(mu_);
  std::string failure_ GUARDED_BY(mu_);
};

}  // namespace torvane::desktop
