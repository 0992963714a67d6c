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

// Only the route's own entries are candidates: the gateways listed for it, and for a range
// that no service route manages, a gateway that joined it when it last took the range over.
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

// When no gateway listed for the route qualifies, the first configured gateway that does takes
// it and joins the route, healthy until its first evaluation.
std::string Supervisor::pickFailoverTargetLockedExcluding(const std::string& route, const std::string& excludeGatewayID,
                                                          bool excludeProbeDead) {
  if (std::string best = selectBestGatewayForRouteLockedExcluding(route, excludeGatewayID, excludeProbeDead);
      !best.empty()) {
    return best;
  }
  auto rh = routeHealth_.find(route);
  if (rh == routeHealth_.end()) return "";
  for (const auto& peer : peers_) {
    if (peer.ID == excludeGatewayID || isGatewayForcedDeadLocked(peer.ID)) continue;
    if (excludeProbeDead && isGatewayLocallyDeadLocked(peer.ID)) continue;
    auto entry = rh->second.GatewayHealth.find(peer.ID);
    if (entry == rh->second.GatewayHealth.end()) {
      rh->second.GatewayHealth[peer.ID] = {peer.ID, peer.PublicKey, std::string(kHealthy), 0, 0, "", 0};
      return peer.ID;
    }
    if (!excludeProbeDead || entry->second.Status != kUnreachable) return peer.ID;
  }
  return "";
}

std::vector<FailoverDecision> Supervisor::decisionsToFailoverFromGateway(const std::string& gatewayID,
                                                                         const std::string& reason,
                                                                         const RoutesByGateway& routes,
                                                                         const ServiceRanges& serviceRanges,
                                                                         TimePoint now, bool healthyTargetsOnly) {
  std::vector<FailoverDecision> out;
  std::vector<std::string> stranded;
  {
    MutexLock lock(mu_);
    if (isAutoFailoverSuppressedLocked(now)) return out;
    for (const auto& route : collectRoutesHomedOnGatewayLocked(gatewayID, routes)) {
      const RouteHealth& rh = routeHealth_.at(route);
      if (!isZero(rh.LastFailover) && now - rh.LastFailover < routeFailoverHoldLocked(rh)) continue;
      // A service route's range stays among its listed gateways: the next service-route sync
      // would drop any other gateway's entry and reset the range to its first listed choice,
      // which may be the dead one. A gateway's own tunnel address is no one else's to carry.
      const bool listedOnly = serviceRanges.contains(route) || isGatewayTunnelCIDR(route);
      const std::string target = listedOnly
                                     ? selectBestGatewayForRouteLockedExcluding(route, gatewayID, healthyTargetsOnly)
                                     : pickFailoverTargetLockedExcluding(route, gatewayID, healthyTargetsOnly);
      if (!target.empty()) {
        out.push_back({route, gatewayID, target, reason, true});
      } else if (!isGatewayTunnelCIDR(route) && strandedReported_.insert(strandedKey(route, gatewayID)).second) {
        // A gateway's own tunnel address never moves; only user ranges are worth a word.
        stranded.push_back(route);
      }
    }
  }
  // No gateway to take the route: it stays where it is (on the dead gateway) and moves as soon
  // as a candidate answers again, through this path or the route-health check.
  for (const auto& route : stranded) {
    logger_->warn("no live gateway listed for route; route stays on its gateway",
                  {{"route", route}, {"gateway_id", gatewayID}, {"reason", reason}});
  }
  return out;
}

Result<std::vector<FailoverDecision>> Supervisor::decisionsToFailoverToGateway(const std::string& gatewayID) {
  MutexLock lock(mu_);
  if (peers_.empty()) return fail(ErrNoGateways);
  if (std::none_of(peers_.begin(), peers_.end(), [&](const api::PeerConfig& p) { return p.ID == gatewayID; })) {
    return failf("gateway {} not found", gatewayID);
  }
  auto failing = gatewayProbeFail_.find(gatewayID);
  if (isGatewayForcedDeadLocked(gatewayID) ||
      (failing != gatewayProbeFail_.end() && failing->second >= probeFailThresholdLocked(gatewayID))) {
    return fail(Error(fmt::format("gateway {} is unreachable: it fails its liveness probes", gatewayID),
                      ErrGatewayUnreachable));
  }
  std::vector<FailoverDecision> out;
  bool carries = false;
  for (const auto& [text, rh] : routeHealth_) {
    // A gateway's own tunnel address is no one else's to carry.
    if (isGatewayTunnelCIDR(text) || !rh.GatewayHealth.contains(gatewayID)) continue;
    carries = true;
    if (rh.ActiveGateway == gatewayID) continue;
    out.push_back({text, rh.ActiveGateway, gatewayID, std::string(kReasonManual), false});
  }
  if (!carries) {
    return fail(Error(fmt::format("gateway {} carries none of the routes", gatewayID), ErrGatewayCarriesNoRoutes));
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
  // The streak and its hold damp routes that flap between failing gateways; a move the user
  // asked for is no flap. It neither counts nor holds the route from the next automatic move,
  // and it leaves what earlier automatic moves earned: a nudge by hand does not end their
  // dampening, which still runs out 600 s after the last of them.
  if (decision.Automatic) {
    if (!isZero(rh.LastFailover) && now - rh.LastFailover > kRouteStreakReset) rh.FailoverStreak = 0;
    rh.FailoverStreak++;
    rh.LastFailover = now;
  }
  rh.ActiveGateway = decision.ToGateway;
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
