// Re-evaluates the held egress region against the control plane's routing rules: switches
// when a rule asks for another region, drifts back to the automatic region when the pinning
// rule is gone, retries a switch that a "require" rule demands, and keeps the rule pin that
// heartbeats report.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"

namespace torvane::farway {

// The control plane's desired-region answer, as far as the evaluation uses it.
struct DesiredRegion {
  std::string Region;
  std::string RuleID;
  std::string SelectionMode;
  bool Degraded = false;
};
using DesiredRegionQuery = std::function<Result<DesiredRegion>(const Context&, const std::string& current)>;

// What the evaluation needs of the running egress.
class RegionSwitcher {
 public:
  virtual ~RegionSwitcher() = default;
  // The held credentials' region; empty before the first enrolment.
  virtual std::string CurrentRegion() = 0;
  virtual Status SwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) = 0;
};

inline constexpr const char* kTriggerRoutingChanged = "farway_routing_changed";
inline constexpr const char* kTriggerRoutingUnpinned = "farway_routing_unpinned";
inline constexpr const char* kTriggerRequireRetry = "farway_routing_require_retry";

// A uniformly random duration in [0, limit); 0 for a limit that is not positive.
Duration randomJitter(Duration limit);

class RoutingReconciler {
 public:
  struct Settings {
    Duration jitterMax = std::chrono::seconds(10);
    int requireRetryAttempts = 2;
    Duration requireRetryDelay = std::chrono::seconds(30);
    std::function<Duration(Duration)> jitter = randomJitter;
  };

  RoutingReconciler(log::LoggerPtr logger, Clock& clock, Settings settings);
  RoutingReconciler(log::LoggerPtr logger, Clock& clock) : RoutingReconciler(std::move(logger), clock, Settings{}) {}

  // The routing-changed entry: one evaluation at a time (a second call while one runs is
  // dropped), after a random wait. `attached` gives the running egress, or none.
  void HandleRoutingChanged(const Context& ctx, const DesiredRegionQuery& query,
                            const std::function<std::shared_ptr<RegionSwitcher>()>& attached);
  void Evaluate(const Context& ctx, const DesiredRegionQuery& query, RegionSwitcher& sw);

  void setPinned(bool pinned) EXCLUDES(pinMu_);
  bool pinned() const EXCLUDES(pinMu_);
  bool inFlight() const { return inFlight_.load(); }

 private:
  void retryRequireSwitch(const Context& ctx, const DesiredRegionQuery& query, RegionSwitcher& sw);
  // True when the whole duration passed before ctx ended.
  bool sleepCtx(const Context& ctx, Duration d);

  log::LoggerPtr logger_;
  Clock& clock_;
  const Settings settings_;
  std::atomic<bool> inFlight_{false};
  mutable Mutex pinMu_;  // a leaf lock
  bool pinned_ GUARDED_BY(pinMu_) = false;
};

}  // namespace torvane::farway
