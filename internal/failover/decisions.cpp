// Which routes move, to which gateway, and the record of every executed move.
#include <algorithm>

#include "internal/failover/holds.hpp"
#include "internal/failover/supervisor.hpp"

namespace torvane::failover {

namespace {

using namespace std::chrono_literals;

// Route holds grow 10-30-90-270 s and stop at 300 s; a streak ends after 600 s of quiet.
constexpr Duration kRouteHoldBase = 10s;
constexpr int kRouteHoldFactor = 3;
constexpr Duration kRouteHoldMax = 300s;
constexpr Duration kRouteStreakReset = 600s;
constexpr int64_t kDefaultSvcUnhealthyThreshold = 2;

using detail::isZero;
using detail::statusRank;

std::string strandedKey(const std::string& route, const std::string& gatewayID) { return route + "\n" + gatewayID; }

}  // namespace

Duration Supervisor::routeFailoverHoldLocked(const RouteHealth& route) const {
  return detail::growingHold(route.FailoverStreak, kRouteHoldBase, kRouteHoldFactor, kRouteHoldMax);
}

std::string Supervisor::effectiveStatusLocked(const GatewayRouteInfo& info) const {
  const int64_t threshold =
      thresholds_.SvcUnhealthyThreshold > 0 ? thresholds_.SvcUnhealthyThreshold : kDefaultSvcUnhealthyThreshold;
  if (info.Status == kHealthy && info.ServiceStatus == "unhealthy" && info.SvcUnhealthyCount >= threshold) {
    return std::string(kDegraded);
  }
  return info.Status;
}

std::vector<FailoverDecision> Supervisor::checkAndTriggerFailovers(TimePoint now) {
  MutexLock lock(mu_);
  std::vector<FailoverDecision> out;
  if (isAutoFailoverSuppressedLocked(now)) return out;
  const int64_t svcThreshold =
      thresholds_.SvcUnhealthyThreshold > 0 ? thresholds_.SvcUnhealthyThreshold : kDefaultSvcUnhealthyThreshold;
  for (const auto& [text, rh] : routeHealth_) {
    if (!isZero(rh.LastFailover) && now - rh.LastFailover < std::max(minHold_, routeFailoverHoldLocked(rh))) continue;
    auto active = rh.GatewayHealth.find(rh.ActiveGateway);
    if (active == rh.GatewayHealth.end()) continue;
    const GatewayRouteInfo& cur = active->second;
    std::string_view reason;
    if (cur.Status == kUnreachable) reason = kReasonTimeout;
    if (cur.ConsecutiveFail >= failureThresholdLocked()) reason = kReasonFailures;
    if (reason.empty() && cur.ServiceStatus == "unhealthy" && cur.SvcUnhealthyCount >= svcThreshold) {
      const bool otherServes = std::any_of(rh.GatewayHealth.begin(), rh.GatewayHealth.end(), [&](const auto& e) {
        return e.first != rh.ActiveGateway && e.second.Status != kUnreachable && e.second.ServiceStatus != "unhealthy";
      });
      if (otherServes) reason = kReasonServiceUnhealthy;
    }
    if (reason.empty()) continue;
    const GatewayRouteInfo* target = nullptr;
    for (const auto& [id, info] : rh.GatewayHealth) {
      if (id == rh.ActiveGateway || info.Status == kUnreachable) continue;
      if (!target) {
        target = &info;
      } else if ((info.Status == kHealthy && target->Status == kDegraded) ||
                 (info.Status == target->Status && info.LatencyMs < target->LatencyMs)) {
        target = &info;
      }
    }
    if (target) out.push_back({text, rh.ActiveGateway, target->GatewayID, std::string(reason), true});
  }
  return out;
}

std::set<std::string> Supervisor::collectRoutesHomedOnGatewayLocked(const std::string& gatewayID,
                                                                    const RoutesByGateway& routes) const {
  std::set<std::string> out;
  for (const auto& [text, rh] : routeHealth_) {
    if (rh.ActiveGateway == gatewayID) out.insert(text);
  }
  if (auto it = routes.find(gatewayID); it != routes.end()) {
    for (const auto& r : it->second) {
      if (routeHealth_.contains(r) && !isGatewayTunnelCIDR(r)) out.insert(r);
    }
  }
  return out;
}

int Supervisor::routesHomedOnGatewayCount(const std::string& gatewayID, const RoutesByGateway& routes) {
  MutexLock lock(mu_);
  return static_cast<int>(collectRoutesHomedOnGatewayLocked(gatewayID, routes).size());
}

// Only the gateways the control plane listed for the route are candidates (its entries on the
// route): a gateway that was never offered for a range may not serve it at all, and moving
// the range there would black-hole it while looking like a successful failover.
std::string Supervisor::selectBestGatewayForRouteLockedExcluding(const std::string& route,
                                                                 const std::string& excludeGatewayID,
                                                                 bool excludeProbeDead) const {
  auto rh = routeHealth_.find(route);
  if (rh == routeHealth_.end()) return "";
  const GatewayRouteInfo* best = nullptr;
  std::string bestStatus;
  for (const auto& [id, info] : rh->second.GatewayHealth) {
    if (id == excludeGatewayID || isGatewayForcedDeadLocked(id)) continue;
    if (excludeProbeDead && isGatewayLocallyDeadLocked(id)) continue;
    std::string status = effectiveStatusLocked(info);
    if (excludeProbeDead && status == kUnreachable) continue;
    if (!best || statusRank(status) < statusRank(bestStatus) ||
        (status == bestStatus && info.LatencyMs < best->LatencyMs)) {
      best = &info;
      bestStatus = std::move(status);
    }
  }
  return best ? best->GatewayID : "";
}

std::vector<FailoverDecision> Supervisor::decisionsToFailoverFromGateway(const std::string& gatewayID,
                                                                         const std::string& reason,
                                                                         const RoutesByGateway& routes, TimePoint now,
                                                                         bool healthyTargetsOnly) {
  std::vector<FailoverDecision> out;
  std::vector<std::string> stranded;
  {
    MutexLock lock(mu_);
    if (isAutoFailoverSuppressedLocked(now)) return out;
    for (const auto& route : collectRoutesHomedOnGatewayLocked(gatewayID, routes)) {
      const RouteHealth& rh = routeHealth_.at(route);
      if (!isZero(rh.LastFailover) && now - rh.LastFailover < routeFailoverHoldLocked(rh)) continue;
      const std::string target = selectBestGatewayForRouteLockedExcluding(route, gatewayID, healthyTargetsOnly);
      if (!target.empty()) {
        out.push_back({route, gatewayID, target, reason, true});
      } else if (!isGatewayTunnelCIDR(route) && strandedReported_.insert(strandedKey(route, gatewayID)).second) {
        // A gateway's own tunnel address never moves; only user ranges are worth a word.
        stranded.push_back(route);
      }
    }
  }
  // No live gateway of the route's own list: the route stays where it is (on the dead
  // gateway) rather than going to one that was not offered for it; it moves as soon as a
  // listed gateway answers again, through this path or the route-health check.
  for (const auto& route : stranded) {
    logger_->warn("no live gateway listed for route; route stays on its gateway",
                  {{"route", route}, {"gateway_id", gatewayID}, {"reason", reason}});
  }
  return out;
}

std::string Supervisor::selectGatewayForRouteLocked(const std::string& route,
                                                    const std::vector<api::GatewayChoice>& choices,
                                                    const GatewayKeys& keys) const {
  if (auto rh = routeHealth_.find(route); rh != routeHealth_.end()) {
    const std::string& cur = rh->second.ActiveGateway;
    auto entry = rh->second.GatewayHealth.find(cur);
    if (!cur.empty() && !isGatewayForcedDeadLocked(cur) && keys.contains(cur) &&
        entry != rh->second.GatewayHealth.end() && entry->second.Status != kUnreachable) {
      return cur;
    }
  }
  if (std::string best = selectBestGatewayForRouteLockedExcluding(route, "", true); !best.empty()) return best;
  for (const auto& c : choices) {
    if (keys.contains(c.GatewayID)) return c.GatewayID;
  }
  return "";
}

std::string Supervisor::selectGatewayForRoute(const std::string& route, const std::vector<api::GatewayChoice>& choices,
                                              const GatewayKeys& keys) {
  MutexLock lock(mu_);
  return selectGatewayForRouteLocked(route, choices, keys);
}

void Supervisor::executeFailover(TimePoint now, const FailoverDecision& decision) {
  MutexLock lock(mu_);
  auto it = routeHealth_.find(decision.Route);
  if (it == routeHealth_.end()) return;
  RouteHealth& rh = it->second;
  if (!isZero(rh.LastFailover) && now - rh.LastFailover > kRouteStreakReset) rh.FailoverStreak = 0;
  rh.FailoverStreak++;
  rh.ActiveGateway = decision.ToGateway;
  rh.LastFailover = now;
  std::erase_if(strandedReported_,
                [&](const std::string& k) { return k.starts_with(decision.Route + "\n"); });
  pendingEvents_.push_back(
      {now, decision.Route, decision.FromGateway, decision.ToGateway, decision.Reason, decision.Automatic});
}

std::vector<FailoverEvent> Supervisor::drainFailoverEvents() {
  MutexLock lock(mu_);
  std::vector<FailoverEvent> out;
  out.swap(pendingEvents_);
  return out;
}

}  // namespace torvane::failover
