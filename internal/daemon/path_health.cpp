// The failover tick: the glue between the live WireGuard state and the gateway failover
// supervisor, and the failover reports of the heartbeat. The tick holds no lock across its
// steps: every supervisor call takes the supervisor's own lock for that call only, and the
// engine run's references are copied out before anything else is called.
#include "internal/daemon/path_health.hpp"

#include <algorithm>
#include <set>

#include "internal/base/chan.hpp"
#include "internal/base/task.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/pathprobe/liveness.hpp"

namespace torvane::daemon {

namespace {

using namespace std::chrono_literals;

// While the network is gone, one reminder per this span.
constexpr Duration kNoNetworkLogEvery = 60s;
// After the network returns, gateways get this long before they are judged again.
constexpr Duration kNetworkRestoreGrace = 10s;
// A failover by name asks the gateway once more, at least this long: a user waits for the
// answer, and a standby's probe verdict can be a whole standby interval old.
constexpr Duration kFailoverByNameProbeLimit = 2s;
// Gateway health by handshake age, for the heartbeat.
constexpr Duration kHealthyBelow = 90s;
constexpr Duration kUnreachableFrom = 180s;

using failover::kSuppressionHold;
using failover::kReasonProbeFailed;
using failover::kReasonRelayExhausted;

EndpointUpdater endpointUpdater(const std::shared_ptr<wg::Manager>& mgr) {
  return [mgr](const std::string& publicKey, const std::string& endpoint) {
    return mgr->UpdatePeerEndpoint(publicKey, endpoint);
  };
}

// The ranges whose gateways the service-route sync keeps to the control plane's list.
ServiceRanges serviceRangesOf(const std::shared_ptr<const api::ConfigResponse>& cfg) {
  ServiceRanges out;
  if (!cfg) return out;
  for (const auto& route : cfg->ServiceRoutes) {
    if (!route.CIDR.empty() && !route.Gateways.empty()) out.insert(route.CIDR);
  }
  return out;
}

// The supervisor as the probe pass sees it.
class supervisorLedger final : public pathprobe::probeLedger {
 public:
  explicit supervisorLedger(failoverSupervisor& sup) : sup_(sup) {}
  bool hasServiceRoutes() override { return sup_.hasServiceRoutes(); }
  std::set<std::string> getActiveGatewayIDs() override { return sup_.getActiveGatewayIDs(); }
  bool shouldProbeGateway(const std::string& id, bool isActive, TimePoint now) override {
    return sup_.shouldProbeGateway(id, isActive, now);
  }
  bool recordGatewayProbe(const std::string& id, TimePoint now, bool alive) override {
    return sup_.recordGatewayProbe(id, now, alive);
  }
  void recordLatency(const std::string& id, int64_t ms) override { sup_.recordLatency(id, ms); }

 private:
  failoverSupervisor& sup_;
};

}  // namespace

std::shared_ptr<failoverSupervisor> newFailoverSupervisor(const FailoverThresholds& thresholds, Duration minHold,
                                                          const log::LoggerPtr& logger) {
  return failover::newFailoverSupervisorWithThresholds(minHold, thresholds, logger);
}

PathHealth::PathHealth(Deps deps)
    : logger_(std::move(deps.logger)),
      clock_(deps.clock),
      runRefs_(deps.runRefs),
      hasUsableNetwork_(std::move(deps.hasUsableNetwork)),
      usableNetworkReason_(std::move(deps.usableNetworkReason)),
      rebindWGSocket_(std::move(deps.rebindWGSocket)),
      goTracked_(std::move(deps.goTracked)),
      pingGateways_(std::move(deps.pingGateways)),
      refreshDNSUpstream_(std::move(deps.refreshDNSUpstream)),
      reapplyCachedConfig_(std::move(deps.reapplyCachedConfig)) {}

// ---- the tick ----

void PathHealth::handleFailoverCheck(const std::shared_ptr<wg::Manager>& mgr, loopState& ls) {
  const EngineRunRefs::Snapshot refs = runRefs_.snapshot();
  const std::shared_ptr<failoverSupervisor>& sup = refs.supervisor;
  if (!sup) return;
  const TimePoint now = clock_.now();
  if (gatewayEvaluationPaused(mgr, ls, now)) return;

  if (!mgr) return;
  auto peers = peersOfThisTick(*mgr, ls, now);
  if (!peers) return;
  Handshakes handshakes;
  for (const auto& p : *peers) handshakes[p.PublicKey] = p.LastHandshake;

  refreshDNSUpstream_(ls.peerConfigs, handshakes, now);
  refreshFailoverRoutesFromPeers(ls.peerConfigs);
  const RoutesByGateway routesByGateway = buildRoutesByGatewayFromWG(*peers, ls.peerGatewayMap);
  const ServiceRanges serviceRanges = serviceRangesOf(refs.config);
  sup->syncActiveGatewayFromWireGuard(routesByGateway);

  const std::vector<std::string> failingActive = probeGatewayLiveness(ls.peerConfigs, now);
  const bool suppressed = noteLocalDegradation(*sup, now).suppressed;

  std::vector<FailoverDecision> probeDecisions;
  if (!suppressed) {
    // A gateway already dead that still carries a route (nothing else could take it) comes
    // back here on every tick: the supervisor counts its outage once, and its routes get
    // another chance to move.
    for (const auto& gatewayID : failingActive) {
      sup->forceGatewayUnreachableAt(gatewayID, now);
      auto moved = sup->decisionsToFailoverFromGateway(gatewayID, std::string(kReasonProbeFailed), routesByGateway,
                                                       serviceRanges, now, true);
      probeDecisions.insert(probeDecisions.end(), moved.begin(), moved.end());
    }
  }
  std::vector<FailoverDecision> relayDecisions;
  if (refs.rotator) {
    relayDecisions = rotateRelaysAndEscalate(mgr, ls, sup, *refs.rotator, handshakes, routesByGateway, serviceRanges,
                                             suppressed, now);
  }

  sup->updateRouteHealth(handshakes, now);
  const auto merged =
      mergeFailoverDecisions(mergeFailoverDecisions(probeDecisions, relayDecisions), sup->checkAndTriggerFailovers(now));
  // A failed re-apply is logged there; the next tick works from what the device carries.
  if (!merged.empty()) (void)applyFailoverDecisions(mgr, ls, merged, now);
  tryRecoverForcedDeadGateways(mgr, ls.peerConfigs, handshakes, now);
}

bool PathHealth::gatewayEvaluationPaused(const std::shared_ptr<wg::Manager>& mgr, loopState& ls, TimePoint now) {
  if (!hasUsableNetwork_()) {
    const std::string reason = usableNetworkReason_();
    if (ls.noNetworkSince == TimePoint{}) {
      ls.noNetworkSince = now;
      ls.noNetworkLogAt = now;
      logger_->info("no usable network, suspending gateway health evaluation", {{"reason", reason}});
    } else if (now - ls.noNetworkLogAt >= kNoNetworkLogEvery) {
      ls.noNetworkLogAt = now;
      logger_->info("still no usable IPv4; recovery remains suspended",
                    {{"reason", reason}, {"elapsed", roundToSecond(now - ls.noNetworkSince)}});
    }
    return true;
  }
  if (ls.noNetworkSince != TimePoint{}) {
    const Duration offline = now - ls.noNetworkSince;
    ls.noNetworkSince = TimePoint{};
    ls.noNetworkLogAt = TimePoint{};
    logger_->info("network restored, resetting gateway path state", {{"offline_for", roundToSecond(offline)}});
    resetPathStateAfterNetworkRestore(mgr, ls, now);
    ls.probeGraceUntil = now + kNetworkRestoreGrace;
    return true;
  }
  if (ls.probeGraceUntil != TimePoint{}) {
    if (now < ls.probeGraceUntil) return true;
    ls.probeGraceUntil = TimePoint{};
  }
  return false;
}

LocalDegradation PathHealth::noteLocalDegradation(failoverSupervisor& sup, TimePoint now) {
  const LocalDegradation degradation = sup.evaluateLocalDegradation(now);
  if (degradation.entered) {
    logger_->warn(
        "local network degradation detected — suppressing automatic gateway failover",
        {{"failing_gateways", text::listText(degradation.failingGateways)}, {"suppression_hold", kSuppressionHold}});
  } else if (degradation.exited) {
    logger_->info("local network degradation cleared — automatic gateway failover resumed");
  }
  return degradation;
}

std::vector<FailoverDecision> PathHealth::rotateRelaysAndEscalate(const std::shared_ptr<wg::Manager>& mgr,
                                                                  const loopState& ls,
                                                                  const std::shared_ptr<failoverSupervisor>& sup,
                                                                  relayRotator& rotator, const Handshakes& handshakes,
                                                                  const RoutesByGateway& routesByGateway,
                                                                  const ServiceRanges& serviceRanges, bool suppressed,
                                                                  TimePoint now) {
  rotator.checkAndRotateWith(
      ls.peerConfigs, handshakes, ls.peerConfiguredAt, endpointUpdater(mgr),
      [sup](const std::string& gatewayID) { return sup->IsGatewayForcedDead(gatewayID); }, now);
  std::vector<FailoverDecision> decisions;
  if (suppressed) return decisions;
  for (const auto& gatewayID : rotator.escalateExhausted(ls.peerConfigs)) {
    sup->forceGatewayUnreachableAt(gatewayID, now);
    auto moved = sup->decisionsToFailoverFromGateway(gatewayID, std::string(kReasonRelayExhausted), routesByGateway,
                                                    serviceRanges, now, false);
    if (moved.empty()) {
      logger_->warn("relay escalation produced no route failover decisions",
                    {{"gateway_id", gatewayID},
                     {"routes_tracked", sup->routeHealthCount()},
                     {"routes_homed", sup->routesHomedOnGatewayCount(gatewayID, routesByGateway)}});
    }
    decisions.insert(decisions.end(), moved.begin(), moved.end());
  }
  return decisions;
}

void PathHealth::resetPathStateAfterNetworkRestore(const std::shared_ptr<wg::Manager>& mgr, loopState& ls,
                                                   TimePoint now) {
  const EngineRunRefs::Snapshot refs = runRefs_.snapshot();
  const std::shared_ptr<failoverSupervisor>& sup = refs.supervisor;
  const std::shared_ptr<relayRotator>& rotator = refs.rotator;
  const std::shared_ptr<punchManager>& punch = refs.punch;
  if (rotator && mgr) rotator->resetToDirectEndpoints(endpointUpdater(mgr));
  if (sup) sup->clearTransientGatewayState();
  for (auto& [key, at] : ls.peerConfiguredAt) at = now;
  ls.allUnreachableSince = TimePoint{};
  if (mgr) {
    if (auto rebound = rebindWGSocket_(*mgr); !rebound) {
      logger_->warn("network restore: WireGuard socket rebind failed", {{"error", rebound.error()}});
    }
  }
  if (punch) goTracked_([punch] { punch->PunchAll(); });
  pingGateways_(ls.peerConfigs);
}

void PathHealth::refreshFailoverRoutesFromPeers(const std::vector<api::PeerConfig>& gateways) {
  const EngineRunRefs::Snapshot refs = runRefs_.snapshot();
  const std::shared_ptr<failoverSupervisor>& sup = refs.supervisor;
  const std::shared_ptr<const api::ConfigResponse>& cfg = refs.config;
  if (!sup) return;
  // An empty list only fails with "no gateways available", which leaves nothing to track.
  (void)sup->updatePeers(gateways, clock_.now());
  if (!cfg || cfg->ServiceRoutes.empty()) return;
  GatewayKeys keys;
  for (const auto& gw : gateways) keys[gw.ID] = gw.PublicKey;
  sup->syncServiceRoutes(cfg->ServiceRoutes, keys);
}

RoutesByGateway buildRoutesByGatewayFromWG(const std::vector<wg::Peer>& peers,
                                           const std::map<std::string, std::string>& keyToGateway) {
  RoutesByGateway out;
  if (peers.empty() || keyToGateway.empty()) return out;
  for (const auto& peer : peers) {
    auto it = keyToGateway.find(peer.PublicKey);
    if (it == keyToGateway.end() || it->second.empty()) continue;
    for (const auto& cidr : peer.AllowedIPs) {
      if (!isGatewayTunnelCIDR(cidr)) out[it->second].push_back(cidr);
    }
  }
  return out;
}

std::vector<FailoverDecision> mergeFailoverDecisions(const std::vector<FailoverDecision>& primary,
                                                     const std::vector<FailoverDecision>& extra) {
  if (primary.empty()) return extra;
  if (extra.empty()) return primary;
  std::vector<FailoverDecision> out;
  std::set<std::string> routes;
  for (const auto* list : {&primary, &extra}) {
    for (const auto& d : *list) {
      if (routes.insert(d.Route).second) out.push_back(d);
    }
  }
  return out;
}

Status PathHealth::applyFailoverDecisions(const std::shared_ptr<wg::Manager>& mgr, loopState& ls,
                                          const std::vector<FailoverDecision>& decisions, TimePoint now,
                                          std::string_view linePrefix) {
  const std::string prefix(linePrefix);
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  for (const auto& d : decisions) {
    logger_->info(prefix + "failover triggered", {{"route", d.Route},
                                                  {"from_gateway", d.FromGateway},
                                                  {"to_gateway", d.ToGateway},
                                                  {"reason", d.Reason},
                                                  {"automatic", d.Automatic}});
    if (sup) sup->executeFailover(now, d);
  }
  // The cached record is read under the apply lock, so the re-apply starts from what the
  // last apply published; smart routing then asks the supervisor, which now selects the
  // new gateways.
  auto applied = reapplyCachedConfig_(mgr);
  if (!applied) {
    if (errors::is(applied.error(), errNoCachedConfig)) {
      logger_->warn(prefix + "failover: no cached config to reapply");
    } else {
      logger_->warn(prefix + "failover: reapply config failed", {{"error", applied.error()}});
    }
    return fail(wrap("failover: reapply config", applied.error()));
  }
  logger_->info(prefix + "failover routes updated", {{"failovers_executed", static_cast<int64_t>(decisions.size())}});
  pingGateways_(ls.peerConfigs);
  return ok();
}

Status PathHealth::failoverToGateway(const std::shared_ptr<wg::Manager>& mgr, loopState& ls,
                                     const std::string& gatewayID, std::string_view requestedBy) {
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  if (!sup) return fail("no failover supervisor");
  if (!mgr) return fail("no WireGuard manager");
  auto moves = sup->decisionsToFailoverToGateway(gatewayID);
  if (!moves) return fail(moves.error());
  auto gw = std::find_if(ls.peerConfigs.begin(), ls.peerConfigs.end(),
                         [&](const api::PeerConfig& p) { return p.ID == gatewayID; });
  const std::string ip = gw == ls.peerConfigs.end() ? std::string() : tunnelIPFromPeer(*gw);
  if (!ip.empty()) {
    const FailoverThresholds t = sup->thresholds();
    const Duration limit = std::max(t.GatewayProbeTimeout, kFailoverByNameProbeLimit);
    const tunnelDialResult probe =
        dialGatewayTunnel(ip, static_cast<int>(std::max<int64_t>(t.GatewayProbePort, 0)), limit);
    if (!probe.answered) {
      return fail(Error(fmt::format("gateway {} is unreachable: it did not answer a probe within {}", gatewayID,
                                    text::formatDuration(limit)),
                        failover::ErrGatewayUnreachable));
    }
  }
  const TimePoint now = clock_.now();
  std::vector<std::string> ranges;
  for (const auto& d : *moves) ranges.push_back(d.Route);
  const AssignmentMark before = sup->markAssignment(ranges);
  if (auto made = sup->forceActivate(gatewayID, now); !made) return fail(made.error());
  if (!moves->empty()) {
    if (auto applied = applyFailoverDecisions(mgr, ls, *moves, now, "manual "); !applied) {
      return takeBackFailover(mgr, ls, gatewayID, ranges, before, applied.error());
    }
  }
  logger_->info("failover to gateway by name", {{"gateway_id", gatewayID},
                                                {"requested_by", std::string(requestedBy)},
                                                {"routes_moved", static_cast<int64_t>(moves->size())}});
  return ok();
}

Status PathHealth::takeBackFailover(const std::shared_ptr<wg::Manager>& mgr, const loopState& ls,
                                    const std::string& gatewayID, const std::vector<std::string>& ranges,
                                    const AssignmentMark& before, const Error& cause) {
  if (const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor()) sup->restoreAssignment(before);
  // The failed apply may have got as far as the device: what it moved there goes back with
  // one more apply, which now follows the restored records.
  std::optional<std::vector<std::string>> moved = rangesCarriedBy(*mgr, ls, gatewayID, ranges);
  if (!moved || !moved->empty()) {
    if (auto back = reapplyCachedConfig_(mgr); !back) {
      logger_->warn("manual failover: putting the routes back failed", {{"error", back.error()}});
    }
    moved = rangesCarriedBy(*mgr, ls, gatewayID, ranges);
  }
  if (moved && moved->empty()) {
    logger_->warn("manual failover taken back", {{"gateway_id", gatewayID}, {"error", cause}});
    return fail(Error(fmt::format("failover to {} failed and was taken back, the routes stay where they were: {}",
                                  gatewayID, cause.message()),
                      cause));
  }
  const std::string left = moved ? fmt::format("the device still carries {} on {}", text::listText(*moved), gatewayID)
                                 : fmt::format("the device, which cannot be read, may still carry {} on {}",
                                               text::listText(ranges), gatewayID);
  logger_->warn("manual failover taken back in the agent's records only",
                {{"gateway_id", gatewayID}, {"error", cause}, {"left", left}});
  return fail(Error(fmt::format("failover to {} failed: {}; the agent's records are as before, but {} until the "
                                "configuration is applied again",
                                gatewayID, cause.message(), left),
                    cause));
}

std::optional<std::vector<std::string>> PathHealth::rangesCarriedBy(wg::Manager& mgr, const loopState& ls,
                                                                    const std::string& gatewayID,
                                                                    const std::vector<std::string>& ranges) {
  auto peers = mgr.GetPeers();
  if (!peers) return std::nullopt;
  const RoutesByGateway carried = buildRoutesByGatewayFromWG(*peers, ls.peerGatewayMap);
  std::vector<std::string> out;
  auto it = carried.find(gatewayID);
  if (it == carried.end()) return out;
  for (const auto& range : ranges) {
    if (std::ranges::find(it->second, range) != it->second.end()) out.push_back(range);
  }
  return out;
}

// A peer that the relay rotator moved to a relay candidate is probed where it is, not put back
// on its configured endpoint first. The probe runs inside the tunnel, so it answers for the
// path that carries the handshake; moving the peer onto a direct path that may still be
// broken would drop the one working path, let the handshake go stale and stop the recovery,
// until the rotator moved it back, and again. Endpoint moves stay with the rotator.
void PathHealth::tryRecoverForcedDeadGateways(const std::shared_ptr<wg::Manager>& mgr,
                                              const std::vector<api::PeerConfig>& gateways,
                                              const Handshakes& handshakes, TimePoint now) {
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  if (!sup || !mgr) return;
  for (const auto& gw : gateways) {
    if (!sup->IsGatewayForcedDead(gw.ID)) continue;
    auto hs = handshakes.find(gw.PublicKey);
    if (hs == handshakes.end() || hs->second == TimePoint{} || now - hs->second > kHandshakeStale) continue;
    // A configured endpoint always counts as a direct one.
    if (gw.Endpoint.empty()) continue;
    const std::string ip = tunnelIPFromPeer(gw);
    if (ip.empty()) continue;
    // The configured probe port: a gateway that answers only there would otherwise never
    // come back. Zero keeps the dial's own default.
    const tunnelDialResult probe =
        dialGatewayTunnel(ip, static_cast<int>(std::max<int64_t>(sup->thresholds().GatewayProbePort, 0)),
                          Duration::zero());
    if (!sup->recordDirectRecoveryProbe(gw.ID, probe.answered, now)) continue;
    const Duration held = sup->gatewayRecoveryHold(gw.ID);
    sup->clearGatewayForcedDead(gw.ID);
    logger_->info("gateway recovered on direct endpoint", {{"gateway_id", gw.ID}, {"stable_for", held}});
  }
}

// ---- heartbeat reports ----

std::vector<api::FailoverEventReport> PathHealth::collectFailoverEvents() {
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  std::vector<api::FailoverEventReport> out;
  if (!sup) return out;
  for (const auto& e : sup->drainFailoverEvents()) {
    out.push_back({text::formatRFC3339(e.Timestamp), e.Route, e.FromGateway, e.ToGateway, e.Reason, e.Automatic});
  }
  return out;
}

std::vector<api::GatewayHealthReport> PathHealth::collectGatewayHealth(const std::vector<wg::Peer>& peers,
                                                                       const loopState& ls) {
  std::vector<api::GatewayHealthReport> out;
  if (peers.empty()) return out;
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  std::map<std::string, TimePoint> handshakes;
  for (const auto& p : peers) handshakes[p.PublicKey] = p.LastHandshake;
  const TimePoint now = clock_.now();
  for (const auto& gw : ls.peerConfigs) {
    api::GatewayHealthReport r;
    r.GatewayID = gw.ID;
    r.Status = "unknown";
    r.LatencyMs = sup ? sup->getLatency(gw.ID) : 0;
    auto hs = handshakes.find(gw.PublicKey);
    if (hs != handshakes.end() && hs->second != TimePoint{}) {
      r.LastHandshake = text::formatRFC3339(hs->second);
      const Duration age = now - hs->second;
      r.Status = age < kHealthyBelow ? "healthy" : age >= kUnreachableFrom ? "unreachable" : "degraded";
    }
    // Failing its probes (declared dead, or a standby that stopped answering): a handshake can
    // stay fresh for minutes after the path behind it went dark, and the report should say
    // what the status shows and why routes moved.
    if (sup && sup->isGatewayFailingProbes(gw.ID)) r.Status = "unreachable";
    out.push_back(std::move(r));
  }
  return out;
}

// ---- gateway liveness ----

std::string tunnelIPFromPeer(const api::PeerConfig& gw) { return pathprobe::tunnelIPFromPeer(gw); }

std::vector<std::string> PathHealth::probeGatewayLiveness(const std::vector<api::PeerConfig>& gateways, TimePoint now) {
  const std::shared_ptr<failoverSupervisor> sup = runRefs_.supervisor();
  if (!sup) return {};
  const FailoverThresholds t = sup->thresholds();
  supervisorLedger ledger(*sup);
  // Each probe task takes its own copy of the hook it calls.
  return pathprobe::probeGatewayLiveness(
      ledger, gateways, now, {t.GatewayProbePort, t.GatewayProbeTimeout},
      [dial = dialGatewayTunnel](const std::string& ip, int port, Duration limit) {
        const tunnelDialResult r = dial(ip, port, limit);
        return pathprobe::dialResult{r.answered, r.ms};
      },
      livenessWorkers_);
}

}  // namespace torvane::daemon
