#include "internal/farway/routing.hpp"

#include <random>

#include "internal/base/text.hpp"

namespace torvane::farway {

namespace {

bool isRequire(const std::string& mode) { return text::toLower(text::trimSpace(mode)) == "require"; }

}  // namespace

Duration randomJitter(Duration limit) {
  if (limit <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, limit.count() - 1);
  return Duration(dist(rng));
}

RoutingReconciler::RoutingReconciler(log::LoggerPtr logger, Clock& clock, Settings settings)
    : logger_(logger ? std::move(logger) : log::Discard()), clock_(clock), settings_(std::move(settings)) {}

void RoutingReconciler::setPinned(bool pinned) {
  MutexLock l(pinMu_);
  pinned_ = pinned;
}

bool RoutingReconciler::pinned() const {
  MutexLock l(pinMu_);
  return pinned_;
}

bool RoutingReconciler::sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.isDone();
  return static_cast<bool>(clock_.sleep(ctx, d));
}

void RoutingReconciler::HandleRoutingChanged(const Context& ctx, const DesiredRegionQuery& query,
                                             const std::function<std::shared_ptr<RegionSwitcher>()>& attached) {
  if (!query) return;
  bool expected = false;
  if (!inFlight_.compare_exchange_strong(expected, true)) {
    logger_->debug("farway_routing_changed: evaluation already in flight, coalescing");
    return;
  }
  struct Reset {
    std::atomic<bool>& f;
    ~Reset() { f.store(false); }
  } reset{inFlight_};
  const Duration wait = settings_.jitter ? settings_.jitter(settings_.jitterMax) : Duration::zero();
  if (!sleepCtx(ctx, wait)) return;
  auto sw = attached ? attached() : nullptr;
  if (!sw) {
    logger_->debug("farway_routing_changed: farway not active, ignoring");
    return;
  }
  Evaluate(ctx, query, *sw);
}

void RoutingReconciler::Evaluate(const Context& ctx, const DesiredRegionQuery& query, RegionSwitcher& sw) {
  const std::string current = sw.CurrentRegion();
  if (current.empty()) {
    logger_->debug("farway_routing_changed: no active farway credential yet, ignoring");
    return;
  }
  auto desired = query(ctx, current);
  if (!desired) {
    logger_->warn("farway_routing_changed: desired-region query failed", {{"error", desired.error()}});
    return;
  }
  if (desired->Degraded) {
    logger_->debug("farway_routing_changed: control resolution degraded, keeping current region", {{"current", current}});
    return;
  }
  if (!desired->RuleID.empty()) {
    if (desired->Region.empty() || desired->Region == current) {
      setPinned(true);
      logger_->debug("farway_routing_changed: egress region unchanged", {{"current", current}, {"rule", desired->RuleID}});
      return;
    }
    logger_->info("farway_routing_changed: switching egress region",
                  {{"from", current}, {"to", desired->Region}, {"rule", desired->RuleID}, {"mode", desired->SelectionMode}});
    if (auto st = sw.SwitchRegion(ctx, desired->Region, kTriggerRoutingChanged); st) {
      setPinned(true);
    } else {
      logger_->warn("farway_routing_changed: region switch failed", {{"to", desired->Region}, {"error", st.error()}});
      if (isRequire(desired->SelectionMode)) retryRequireSwitch(ctx, query, sw);
    }
    return;
  }
  if (pinned()) {
    if (!desired->Region.empty() && desired->Region != current) {
      logger_->info("farway_routing_changed: pinning rule removed, drifting back to automatic region",
                    {{"from", current}, {"to", desired->Region}});
      if (auto st = sw.SwitchRegion(ctx, desired->Region, kTriggerRoutingUnpinned); !st) {
        logger_->warn("farway_routing_changed: drift-back switch failed", {{"to", desired->Region}, {"error", st.error()}});
        return;
      }
    }
    setPinned(false);
    return;
  }
  logger_->debug("farway_routing_changed: no rule matched and region not rule-pinned, keeping current", {{"current", current}});
}

void RoutingReconciler::retryRequireSwitch(const Context& ctx, const DesiredRegionQuery& query, RegionSwitcher& sw) {
  for (int attempt = 1;; attempt++) {
    if (attempt > settings_.requireRetryAttempts) {
      logger_->warn(
          "farway_routing_changed: require-mode region switch still failing after retries; heartbeat reconcile will "
          "keep trying");
      return;
    }
    if (!sleepCtx(ctx, settings_.requireRetryDelay)) return;
    const std::string current = sw.CurrentRegion();
    if (current.empty()) return;
    auto desired = query(ctx, current);
    if (!desired) {
      logger_->warn("farway_routing_changed: require-retry desired-region query failed",
                    {{"attempt", attempt}, {"error", desired.error()}});
      continue;
    }
    if (desired->Degraded || desired->RuleID.empty() || !isRequire(desired->SelectionMode)) return;
    if (desired->Region.empty() || desired->Region == current) {
      setPinned(true);
      return;
    }
    if (auto st = sw.SwitchRegion(ctx, desired->Region, kTriggerRequireRetry); st) {
      setPinned(true);
      return;
    } else {
      logger_->warn("farway_routing_changed: require-retry region switch failed",
                    {{"attempt", attempt}, {"to", desired->Region}, {"error", st.error()}});
    }
  }
}

}  // namespace torvane::farway
