#include "internal/failover/supervisor.hpp"

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/failover/holds.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::failover {

namespace {

using namespace std::chrono_literals;

// A threshold of zero or less in the configuration means this.
constexpr int64_t kDefaultFailThreshold = 2;

// The two limits no configuration key sets.
constexpr int64_t kSvcUnhealthyThreshold = 2;
constexpr Duration kSvcHealthStaleness = 300s;

std::string statusFromControlPlaneHealth(std::string_view health) {
  if (health == "unknown" || health == "degraded") return std::string(kDegraded);
  if (health == "unhealthy") return std::string(kUnreachable);
  return std::string(kHealthy);
}

// The first choice with a known key that the control plane calls healthy, else the first with
// a known key.
std::string pickInitialActiveGateway(const api::SmartServiceRoute& route, const GatewayKeys& keys) {
  for (const auto& c : route.Gateways) {
    if (keys.contains(c.GatewayID) && statusFromControlPlaneHealth(c.HealthStatus) == kHealthy) return c.GatewayID;
  }
  for (const auto& c : route.Gateways) {
    if (keys.contains(c.GatewayID)) return c.GatewayID;
  }
  return "";
}

void raiseTo(int64_t& v, int64_t floor) { v = std::max(v, floor); }

using detail::isZero;
using detail::statusRank;

}  // namespace

bool isGatewayTunnelCIDR(std::string_view cidr) {
  auto p = platform::Prefix::parse(cidr);
  if (!p) return false;
  const platform::Addr a = p->addr().unmap();
  static const platform::Prefix range = *platform::Prefix::parse(kGatewayTunnelRange);
  return a.is4() && range.contains(a);
}

FailoverThresholds FailoverThresholdsFrom(const config::FailoverConfig& section) {
  // The configuration holds the defaults of the eight it sets; zero or negative keys take them.
  const config::FailoverConfig f = section.Defaults();
  FailoverThresholds t;
  t.StaleThreshold = f.StaleThreshold();
  t.DegradedThreshold = f.DegradedThreshold();
  t.LatencyThresholdMs = f.LatencyThresholdMs;
  t.FailureThreshold = f.FailureThreshold;
  t.GatewayProbeFailThreshold = f.GatewayProbeFailThreshold;
  t.GatewayProbeTimeout = f.GatewayProbeTimeout();
  t.GatewayProbePort = f.GatewayProbePort;
  t.StandbyGatewayProbeInterval = f.StandbyGatewayProbeInterval();
  t.SvcUnhealthyThreshold = kSvcUnhealthyThreshold;
  t.SvcHealthStaleness = kSvcHealthStaleness;
  return t;
}

FailoverThresholds DefaultFailoverThresholds() { return FailoverThresholdsFrom(config::FailoverConfig{}); }

Supervisor::Supervisor(Duration minHold, const FailoverThresholds& thresholds, log::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : log::Discard()), minHold_(minHold), thresholds_(thresholds) {}

std::shared_ptr<Supervisor> newFailoverSupervisorWithThresholds(Duration minHold, const FailoverThresholds& thresholds,
                                                                log::LoggerPtr logger) {
  return std::make_shared<Supervisor>(minHold, thresholds, std::move(logger));
}

// ---- predicates (lock held) ----

bool Supervisor::isGatewayForcedDeadLocked(const std::string& gatewayID) const {
  auto it = gatewayForcedDead_.find(gatewayID);
  return it != gatewayForcedDead_.end() && it->second;
}

int64_t Supervisor::gatewayProbeFailThresholdLocked() const {
  return thresholds_.GatewayProbeFailThreshold > 0 ? thresholds_.GatewayProbeFailThreshold : kDefaultFailThreshold;
}

bool Supervisor::isGatewayProbeDeadLocked(const std::string& gatewayID) const {
  auto it = gatewayProbeFail_.find(gatewayID);
  return it != gatewayProbeFail_.end() && it->second >= gatewayProbeFailThresholdLocked();
}

bool Supervisor::isGatewayLocallyDeadLocked(const std::string& gatewayID) const {
  return isGatewayForcedDeadLocked(gatewayID) || isGatewayProbeDeadLocked(gatewayID);
}

// A gateway's own tunnel address is tracked like a range and never leaves it: carrying it makes
// no gateway active. Otherwise a gateway whose traffic moved away would stay active, be
// declared dead again on every failed probe and see its recovery time grow to the longest.
bool Supervisor::isActiveGatewayLocked(const std::string& gatewayID) const {
  return std::any_of(routeHealth_.begin(), routeHealth_.end(), [&](const auto& r) {
    return r.second.ActiveGateway == gatewayID && !isGatewayTunnelCIDR(r.first);
  });
}

bool Supervisor::isAutoFailoverSuppressedLocked(TimePoint now) const { return now < suppressUntil_; }

int64_t Supervisor::failureThresholdLocked() const {
  return thresholds_.FailureThreshold > 0 ? thresholds_.FailureThreshold : kDefaultFailThreshold;
}

void Supervisor::markUnreachableEverywhereLocked(const std::string& gatewayID) {
  for (auto& [route, rh] : routeHealth_) {
    auto it = rh.GatewayHealth.find(gatewayID);
    if (it == rh.GatewayHealth.end()) continue;
    it->second.Status = kUnreachable;
    raiseTo(it->second.ConsecutiveFail, failureThresholdLocked());
  }
}

// ---- peers and the reported gateway ----

Status Supervisor::updatePeers(const std::vector<api::PeerConfig>& gateways, TimePoint) {
  MutexLock lock(mu_);
  if (gateways.empty()) {
    peers_.clear();
    active_ = -1;
    return fail(ErrNoGateways);
  }
  const std::string previous =
      active_ >= 0 && static_cast<size_t>(active_) < peers_.size() ? peers_[static_cast<size_t>(active_)].ID : "";
  peers_ = gateways;
  active_ = 0;
  if (previous.empty()) return ok();
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].ID == previous) {
      active_ = static_cast<int>(i);
      break;
    }
  }
  return ok();
}

std::string Supervisor::activePeerID() {
  MutexLock lock(mu_);
  if (active_ < 0 || static_cast<size_t>(active_) >= peers_.size()) return "";
  return peers_[static_cast<size_t>(active_)].ID;
}

Result<api::PeerConfig> Supervisor::forceActivate(const std::string& gatewayID, TimePoint) {
  MutexLock lock(mu_);
  if (peers_.empty()) return fail(ErrNoGateways);
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].ID == gatewayID) {
      active_ = static_cast<int>(i);
      return peers_[i];
    }
  }
  return failf("gateway {} not found", gatewayID);
}

AssignmentMark Supervisor::markAssignment(const std::vector<std::string>& routes) {
  MutexLock lock(mu_);
  AssignmentMark mark;
  if (active_ >= 0 && static_cast<size_t>(active_) < peers_.size()) {
    mark.activePeerID = peers_[static_cast<size_t>(active_)].ID;
  }
  for (const auto& route : routes) {
    auto it = routeHealth_.find(route);
    if (it == routeHealth_.end()) continue;
    mark.routes[route] = {it->second.ActiveGateway, it->second.LastFailover, it->second.FailoverStreak};
  }
  mark.pendingEvents = pendingEvents_.size();
  return mark;
}

void Supervisor::restoreAssignment(const AssignmentMark& mark) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].ID == mark.activePeerID) active_ = static_cast<int>(i);
  }
  for (const auto& [route, was] : mark.routes) {
    auto it = routeHealth_.find(route);
    if (it == routeHealth_.end()) continue;
    it->second.ActiveGateway = was.ActiveGateway;
    it->second.LastFailover = was.LastFailover;
    it->second.FailoverStreak = was.FailoverStreak;
  }
  // Only the moves being taken back were queued since the mark: the heartbeat, which empties
  // the queue, runs on the same task as they do.
  if (pendingEvents_.size() > mark.pendingEvents) {
    pendingEvents_.resize(mark.pendingEvents);
  }
}

// ---- route health ----

std::string Supervisor::statusFromHandshakeLocked(const std::map<std::string, TimePoint>& handshakes,
                                                  const std::string& publicKey, int64_t latency, TimePoint now) const {
  auto hs = handshakes.find(publicKey);
  if (hs == handshakes.end() || isZero(hs->second) || now - hs->second > thresholds_.StaleThreshold) {
    return std::string(kUnreachable);
  }
  const Duration age = now - hs->second;
  if (age > thresholds_.DegradedThreshold || latency > thresholds_.LatencyThresholdMs) return std::string(kDegraded);
  return std::string(kHealthy);
}

void Supervisor::updateRouteHealth(const std::map<std::string, TimePoint>& handshakes, TimePoint now) {
  MutexLock lock(mu_);
  const bool suppressed = isAutoFailoverSuppressedLocked(now);
  for (auto& [text, rh] : routeHealth_) {
    for (auto& [id, info] : rh.GatewayHealth) {
      auto lat = gatewayLatency_.find(id);
      const int64_t latency = lat == gatewayLatency_.end() ? 0 : lat->second;
      if (!suppressed && isGatewayLocallyDeadLocked(id)) {
        info.Status = kUnreachable;
        raiseTo(info.ConsecutiveFail, failureThresholdLocked());
      } else {
        info.Status = statusFromHandshakeLocked(handshakes, info.PublicKey, latency, now);
        if (info.Status == kUnreachable) {
          info.ConsecutiveFail++;
        } else {
          info.ConsecutiveFail = 0;
        }
      }
      info.LatencyMs = latency;
    }
    // Gateways that list this range join it; their next evaluation corrects the status.
    for (const auto& peer : peers_) {
      if (rh.GatewayHealth.contains(peer.ID)) continue;
      if (std::find(peer.AllowedIPs.begin(), peer.AllowedIPs.end(), text) == peer.AllowedIPs.end()) continue;
      rh.GatewayHealth[peer.ID] = {peer.ID, peer.PublicKey, std::string(kHealthy), 0, 0, "", 0};
    }
  }
  for (const auto& peer : peers_) {
    for (const auto& cidr : peer.AllowedIPs) {
      if (routeHealth_.contains(cidr)) continue;
      auto lat = gatewayLatency_.find(peer.ID);
      const int64_t latency = lat == gatewayLatency_.end() ? 0 : lat->second;
      RouteHealth rh;
      rh.Route = cidr;
      rh.ActiveGateway = peer.ID;
      rh.GatewayHealth[peer.ID] = {peer.ID, peer.PublicKey,
                                   statusFromHandshakeLocked(handshakes, peer.PublicKey, latency, now),
                                   latency, 0, "", 0};
      routeHealth_.emplace(cidr, std::move(rh));
    }
  }
}

void Supervisor::syncServiceRoutes(const std::vector<api::SmartServiceRoute>& routes, const GatewayKeys& keys) {
  MutexLock lock(mu_);
  std::set<std::string> wanted;
  for (const auto& sr : routes) {
    if (sr.CIDR.empty() || sr.Gateways.empty()) continue;
    wanted.insert(sr.CIDR);
    RouteHealth& rh = routeHealth_[sr.CIDR];
    rh.Route = sr.CIDR;
    std::set<std::string> listed;
    for (const auto& choice : sr.Gateways) {
      auto key = keys.find(choice.GatewayID);
      if (key == keys.end()) continue;
      listed.insert(choice.GatewayID);
      auto it = rh.GatewayHealth.find(choice.GatewayID);
      if (it != rh.GatewayHealth.end()) {
        it->second.PublicKey = key->second;
        it->second.LatencyMs = choice.LatencyMs;
      } else {
        rh.GatewayHealth[choice.GatewayID] = {choice.GatewayID, key->second,
                                              statusFromControlPlaneHealth(choice.HealthStatus), choice.LatencyMs, 0,
                                              "", 0};
      }
    }
    std::erase_if(rh.GatewayHealth, [&](const auto& e) { return !listed.contains(e.first); });
    if (!rh.ActiveGateway.empty() && !listed.contains(rh.ActiveGateway)) rh.ActiveGateway.clear();
    if (rh.ActiveGateway.empty()) rh.ActiveGateway = pickInitialActiveGateway(sr, keys);
  }
  std::erase_if(routeHealth_, [&](const auto& r) { return !wanted.contains(r.first); });
}

void Supervisor::syncActiveGatewayFromWireGuard(const RoutesByGateway& routesCarried) {
  MutexLock lock(mu_);
  for (const auto& [gatewayID, ranges] : routesCarried) {
    for (const auto& r : ranges) {
      auto it = routeHealth_.find(r);
      if (it != routeHealth_.end()) it->second.ActiveGateway = gatewayID;
    }
  }
}

void Supervisor::assignActiveGatewayForRoute(const std::string& route, const std::string& gatewayID) {
  MutexLock lock(mu_);
  auto it = routeHealth_.find(route);
  if (it == routeHealth_.end() || gatewayID.empty()) return;
  it->second.ActiveGateway = gatewayID;
}

std::string Supervisor::activeGatewayOfRoute(const std::string& route) {
  MutexLock lock(mu_);
  auto it = routeHealth_.find(route);
  return it == routeHealth_.end() ? std::string() : it->second.ActiveGateway;
}

void Supervisor::updateServiceHealth(const std::vector<api::ServiceHealthUpdate>& updates,
                                     const std::map<std::string, std::string>& serviceRoutes, TimePoint now) {
  MutexLock lock(mu_);
  const Duration staleness = thresholds_.SvcHealthStaleness > Duration::zero() ? thresholds_.SvcHealthStaleness
                                                                                 : DefaultFailoverThresholds().SvcHealthStaleness;
  for (const auto& u : updates) {
    auto route = serviceRoutes.find(u.ServiceID);
    if (route == serviceRoutes.end()) continue;
    auto rh = routeHealth_.find(route->second);
    if (rh == routeHealth_.end()) continue;
    auto info = rh->second.GatewayHealth.find(u.GatewayID);
    if (info == rh->second.GatewayHealth.end()) continue;
    auto checked = text::parseRFC3339(u.CheckedAt);
    if (!checked || now - *checked > staleness) continue;
    info->second.ServiceStatus = u.Status;
    if (u.Status == "unhealthy") {
      info->second.SvcUnhealthyCount++;
    } else {
      info->second.SvcUnhealthyCount = 0;
    }
  }
}

void Supervisor::recordLatency(const std::string& gatewayID, int64_t ms) {
  MutexLock lock(mu_);
  gatewayLatency_[gatewayID] = ms;
}

int64_t Supervisor::getLatency(const std::string& gatewayID) {
  MutexLock lock(mu_);
  auto it = gatewayLatency_.find(gatewayID);
  return it == gatewayLatency_.end() ? 0 : it->second;
}

std::string Supervisor::localGatewayStatus(const std::string& gatewayID) {
  MutexLock lock(mu_);
  if (isGatewayForcedDeadLocked(gatewayID)) return std::string(kUnreachable);
  int worst = 0;
  for (const auto& [route, rh] : routeHealth_) {
    auto it = rh.GatewayHealth.find(gatewayID);
    if (it != rh.GatewayHealth.end()) worst = std::max(worst, statusRank(it->second.Status));
  }
  static constexpr std::string_view kByRank[] = {kHealthy, kDegraded, kUnreachable};
  return std::string(kByRank[worst]);
}

int Supervisor::routeHealthCount() {
  MutexLock lock(mu_);
  return static_cast<int>(routeHealth_.size());
}

bool Supervisor::hasServiceRoutes() {
  MutexLock lock(mu_);
  return !routeHealth_.empty();
}

std::set<std::string> Supervisor::getActiveGatewayIDs() {
  MutexLock lock(mu_);
  std::set<std::string> out;
  for (const auto& [route, rh] : routeHealth_) {
    if (!rh.ActiveGateway.empty() && !isGatewayTunnelCIDR(route)) out.insert(rh.ActiveGateway);
  }
  return out;
}

FailoverThresholds Supervisor::thresholds() { return thresholds_; }

std::optional<RouteHealth> Supervisor::routeHealthOf(const std::string& route) {
  MutexLock lock(mu_);
  auto it = routeHealth_.find(route);
  if (it == routeHealth_.end()) return std::nullopt;
  return it->second;
}

}  // namespace torvane::failover
