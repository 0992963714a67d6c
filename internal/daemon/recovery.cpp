// Network-change recovery, stale-connection recovery and data-stall tracking.
#include "internal/daemon/network_recovery.hpp"

#include <algorithm>
#include <set>

#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/wg/netutil.hpp"

namespace torvane::daemon {

namespace {

using namespace std::chrono_literals;

// A peer whose last handshake is younger than this still answers, whatever its counters say.
constexpr Duration kStallFreshHandshake = 150s;
// A stall this old makes the connection stale.
constexpr Duration kStallThreshold = 60s;

// After a network change the failover tick leaves the gateways alone this long.
constexpr Duration kNetChangeProbeGrace = 10s;
// An unreachable period at least this old survives a network change: the change did not
// cause it.
constexpr Duration kUnreachableSurvivesChange = 90s;
// Follow-up of a network change while the tunnel stays down: a peer reset in the window
// [kNetChangePeerReset, kNetChangePeerResetEnd), a configuration reload at kNetChangeReload.
constexpr Duration kNetChangePeerReset = 30s;
constexpr Duration kNetChangePeerResetEnd = 32s;
constexpr Duration kNetChangeReload = 60s;
constexpr std::string_view kNetChangeRestartReason = "control plane and gateways unreachable 60s after network change";

// Stale connection: first action after kStaleAction of unreachability or stall, actions at
// least kStaleActionSpacing apart, a configuration reload once the period reaches
// kStaleReload.
constexpr Duration kStaleAction = 120s;
constexpr Duration kStaleActionSpacing = 180s;
constexpr Duration kStaleReload = 300s;

constexpr Duration kImmediateHeartbeatLimit = 10s;
constexpr std::string_view kHeartbeatOS = "windows";

constexpr std::string_view kConnected = "connected";
constexpr std::string_view kUnreachable = "unreachable";

bool isSet(TimePoint t) { return t != TimePoint{}; }

void resetPeersLogged(const log::LoggerPtr& logger, const std::shared_ptr<wg::Manager>& mgr,
                      std::string_view failureLine) {
  if (!mgr) return;
  if (auto st = mgr->ResetPeers(); !st) logger->warn(failureLine, {{"error", st.error()}});
}

void rebindLogged(const log::LoggerPtr& logger, const std::function<Status(wg::Manager&)>& rebind,
                  const std::shared_ptr<wg::Manager>& mgr, std::string_view failureLine) {
  if (!mgr) return;
  if (auto st = rebind(*mgr); !st) logger->warn(failureLine, {{"error", st.error()}});
}

void requestSTUNProbe(const loopState& ls, const std::string& reason) {
  if (ls.stunProbe) ls.stunProbe(reason);
}

// Only logs: whether the control plane's name resolves and its first address accepts a
// connection once the network has changed.
void probeControlPlane(const log::LoggerPtr& logger, Clock& clock, const std::string& url) {
  const TimePoint start = clock.now();
  auto ips = killswitch::ResolveControlPlaneHost(url);
  logger->info("network change: control plane DNS probe", {{"url", url},
                                                          {"resolved_ips", text::listText(ips ? *ips : std::vector<std::string>{})},
                                                          {"error", ips ? std::string() : ips.error().message()},
                                                          {"elapsed", clock.since(start)}});
  if (!ips || ips->empty()) return;
  const std::string& ip = ips->front();
  const TimePoint dialStart = clock.now();
  if (auto conn = dialControlPlane(ip, controlPlanePort(url), kControlPlaneDialLimit); !conn) {
    logger->warn("network change: control plane TCP probe FAILED",
                 {{"ip", ip}, {"error", conn.error()}, {"elapsed", clock.since(dialStart)}});
    return;
  }
  logger->info("network change: control plane TCP probe OK", {{"ip", ip}, {"elapsed", clock.since(dialStart)}});
}

}  // namespace

Status defaultDialControlPlane(const std::string& ip, uint16_t port, Duration limit) {
  auto conn = platform::connectTCP(Context::background(), ip, port, limit);
  if (!conn) return fail(conn.error());
  return ok();  // the connection closes here
}

NetworkRecovery::NetworkRecovery(Deps deps)
    : logger(std::move(deps.logger)),
      clock(deps.clock),
      runRefs(deps.runRefs),
      board_(deps.board),
      dns(deps.dns),
      killSwitch(deps.killSwitch),
      dnsManager(std::move(deps.dnsManager)),
      rebindWGSocket(std::move(deps.rebindWGSocket)),
      lastConfig(std::move(deps.lastConfig)),
      applyConfig(std::move(deps.applyConfig)),
      handleReloadConfig(std::move(deps.handleReloadConfig)),
      requestRecoveryRestart(std::move(deps.requestRecoveryRestart)),
      pingGatewayTunnelIPs(std::move(deps.pingGatewayTunnelIPs)),
      fireNetworkChangeHook(std::move(deps.fireNetworkChangeHook)),
      goTracked(std::move(deps.goTracked)) {}

// ---- a change while the engine was stopped ----

void NetworkRecovery::noteNetworkChangeWhileStopped() { networkChangeWhileStopped_.store(true); }

bool NetworkRecovery::consumeNetworkChangeWhileStopped() { return networkChangeWhileStopped_.exchange(false); }

// ---- data stalls ----

void NetworkRecovery::updatePeerTraffic(const std::vector<wg::Peer>& peers, loopState& ls) {
  const TimePoint now = clock.now();
  std::set<std::string> listed;
  for (const auto& p : peers) {
    listed.insert(p.PublicKey);
    std::optional<peerTrafficSample> prev;
    if (auto it = ls.peerTraffic.find(p.PublicKey); it != ls.peerTraffic.end()) prev = it->second;
    ls.peerTraffic[p.PublicKey] = peerTrafficSample{p.RXBytes, p.TXBytes, now};
    if (!prev) continue;  // one sample says nothing about growth

    const bool freshHandshake = isSet(p.LastHandshake) && now - p.LastHandshake < kStallFreshHandshake;
    const bool stalling = p.TXBytes > prev->tx && p.RXBytes <= prev->rx && !freshHandshake;
    const bool known = ls.peerStallSince.count(p.PublicKey) != 0;
    if (stalling && !known) {
      ls.peerStallSince[p.PublicKey] = now;
      logger->debug("peer data stall started",
                    {{"pubkey", wg::shortKey(p.PublicKey)}, {"tx", p.TXBytes}, {"rx", p.RXBytes}});
    } else if (!stalling && known) {
      ls.peerStallSince.erase(p.PublicKey);
      logger->debug("peer data stall cleared", {{"pubkey", wg::shortKey(p.PublicKey)}, {"rx", p.RXBytes}});
    }
  }
  // A peer the device no longer has cannot recover from its stall: kept, it would hold the
  // connection stale for ever and repeat the stale-connection actions every few minutes.
  std::erase_if(ls.peerTraffic, [&](const auto& e) { return listed.count(e.first) == 0; });
  std::erase_if(ls.peerStallSince, [&](const auto& e) { return listed.count(e.first) == 0; });
}

bool NetworkRecovery::hasDataStall(loopState& ls) {
  const std::shared_ptr<failoverSupervisor> sup = runRefs.supervisor();
  // With service routes only the gateways that carry a route matter: a standby's silence is
  // expected.
  std::optional<std::set<std::string>> active;
  if (sup && sup->hasServiceRoutes()) active = sup->getActiveGatewayIDs();
  const TimePoint now = clock.now();
  for (const auto& [key, since] : ls.peerStallSince) {
    if (active) {
      auto gw = ls.peerGatewayMap.find(key);
      if (gw == ls.peerGatewayMap.end() || gw->second.empty() || active->count(gw->second) == 0) continue;
    }
    if (now - since >= kStallThreshold) {
      logger->warn("data stall detected on peer",
                   {{"pubkey", wg::shortKey(key)}, {"stalled_for", roundToSecond(now - since)}});
      return true;
    }
  }
  return false;
}

bool NetworkRecovery::anyGatewayRecovering(const loopState& ls) {
  const std::shared_ptr<failoverSupervisor> sup = runRefs.supervisor();
  if (!sup) return false;
  return std::any_of(ls.peerConfigs.begin(), ls.peerConfigs.end(),
                     [&](const api::PeerConfig& gw) { return sup->isGatewayRecovering(gw.ID); });
}

// ---- network changes ----

void NetworkRecovery::applyNetworkChangeRecovery(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                                         const std::shared_ptr<api::Client>& client,
                                         const std::shared_ptr<wg::Manager>& mgr, loopState& ls,
                                         const std::shared_ptr<std::atomic<bool>>& netHBInFlight, bool slept) {
  if (ctx.isDone()) {
    // A wake from sleep is replayed by the next run's session loop.
    if (slept) noteNetworkChangeWhileStopped();
    logger->info("network change ignored: engine context canceled");
    return;
  }
  if (!board_.engineRunning()) {
    if (slept) noteNetworkChangeWhileStopped();
    logger->info("network change ignored: engine not running");
    return;
  }

  // A STUN answer from before the change describes the old network.
  ls.stunGeneration++;
  const TimePoint t0 = clock.now();
  logger->info("network change detected, resetting connections");

  if (client) client->ResetConnections();
  logger->debug("network change: ResetConnections done", {{"elapsed", clock.since(t0)}});
  if (dnsManager) dnsManager->FlushCache();
  if (mgr) mgr->RefreshBypassRoutes();
  logger->debug("network change: RefreshBypassRoutes done", {{"elapsed", clock.since(t0)}});
  rebindLogged(logger, rebindWGSocket, mgr, "network change: WireGuard socket rebind failed");
  logger->debug("network change: socket rebind done", {{"elapsed", clock.since(t0)}});
  reassertNetworkConfig(logger, mgr);
  logger->debug("network change: ReassertNetworkConfig done", {{"elapsed", clock.since(t0)}});

  if (!cfg.ControlPlane.URL.empty()) {
    goTracked([logger = logger, &clock = clock, url = cfg.ControlPlane.URL] { probeControlPlane(logger, clock, url); });
  }
  pingGatewayTunnelIPs(logger, ls.peerConfigs);
  punchAllInTask();

  if (ls.endpointDamp) ls.endpointDamp->reset();
  if (ls.egressPin) ls.egressPin->Reset();
  requestSTUNProbe(ls, "network change");
  ls.netChangeAt = t0;

  const std::shared_ptr<daemon::relayRotator> rotator = runRefs.rotator();
  if (rotator && mgr) {
    rotator->resetToDirectEndpoints(
        [mgr](const std::string& key, const std::string& endpoint) { return mgr->UpdatePeerEndpoint(key, endpoint); });
  }
  // Every gateway gets a fresh connect grace on the new network.
  for (auto& [key, at] : ls.peerConfiguredAt) at = t0;
  ls.probeGraceUntil = t0 + kNetChangeProbeGrace;
  if (!(isSet(ls.allUnreachableSince) && t0 - ls.allUnreachableSince >= kUnreachableSurvivesChange)) {
    ls.allUnreachableSince = TimePoint{};
  }

  killSwitch.handleKillSwitchMaintenance(cfg, mgr);
  fireNetworkChangeHook();
  logger->info("network change: recovery steps complete", {{"total_elapsed", clock.since(t0)}});

  sendNetworkChangeHeartbeat(ctx, st, client, netHBInFlight);
}

void NetworkRecovery::sendNetworkChangeHeartbeat(const Context& ctx, const state::AgentState& st,
                                         const std::shared_ptr<api::Client>& client,
                                         const std::shared_ptr<std::atomic<bool>>& inFlight) {
  if (!client || !inFlight) return;
  bool expected = false;
  if (!inFlight->compare_exchange_strong(expected, true)) {
    logger->debug("network change: skipped immediate heartbeat (already in-flight)");
    return;
  }
  // Only who and what is asking: the control plane learns at once that the agent is still
  // there, and the regular heartbeat reports the rest.
  api::HeartbeatRequest req;
  req.AgentID = st.AgentID;
  req.TenantID = st.TenantID;
  req.OS = std::string(kHeartbeatOS);
  req.Version = buildinfo::Version;
  goTracked([this, ctx, client, inFlight, req = std::move(req)] {
    logger->info("network change: firing immediate heartbeat");
    const TimePoint start = clock.now();
    auto [hctx, cancel] = withTimeout(ctx, kImmediateHeartbeatLimit, clock);
    auto answer = client->Heartbeat(hctx, req);
    cancel();
    if (!answer) {
      logger->warn("network change: immediate heartbeat failed",
                   {{"error", answer.error()}, {"elapsed", clock.since(start)}});
    } else {
      logger->info("network change: immediate heartbeat succeeded", {{"elapsed", clock.since(start)}});
    }
    inFlight->store(false);
  });
}

void NetworkRecovery::punchAllInTask() {
  if (const auto punch = runRefs.punch()) goTracked([punch] { punch->PunchAll(); });
}

void NetworkRecovery::reassertNetworkConfig(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr) {
  auto running = [this] { return board_.engineRunning(); };
  if (!running()) {
    lg->debug("network change: skip config reassert — engine not running");
    return;
  }
  std::shared_ptr<const api::ConfigResponse> last = lastConfig();
  if (!last) {
    lg->debug("network change: no cached config to reassert");
    return;
  }
  auto applied = applyConfig(lg, mgr, last);
  if (!applied) {
    lg->warn("network change: config reassert failed", {{"error", applied.error()}});
  } else if (*applied) {
    last = *applied;
  }
  if (!running()) {
    lg->debug("network change: skip DNS reassert — engine stopped during applyConfig");
    return;
  }
  dns.apply(lg, *last, true);
}

void NetworkRecovery::checkPostNetChangeRecovery(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                                         const std::shared_ptr<api::Client>& client,
                                         const std::shared_ptr<wg::Manager>& mgr, loopState& ls) {
  if (!isSet(ls.netChangeAt)) return;
  // Without any network there is nothing to recover yet; the follow-up waits.
  if (isSet(ls.noNetworkSince)) return;
  const std::string state = board_.connectionState();
  const TimePoint now = clock.now();
  if (state == kConnected) {
    logger->info("post-network-change: tunnel recovered", {{"recovery_time", roundToSecond(now - ls.netChangeAt)}});
    ls.netChangeAt = TimePoint{};
    return;
  }
  const Duration elapsed = now - ls.netChangeAt;
  if (elapsed < kNetChangeReload) {
    if (elapsed >= kNetChangePeerReset && elapsed < kNetChangePeerResetEnd) {
      logger->warn("post-network-change: still disconnected after 30s, forcing peer reset", {{"elapsed", elapsed}});
      resetPeersLogged(logger, mgr, "post-network-change: peer reset failed");
      pingGatewayTunnelIPs(logger, ls.peerConfigs);
      punchAllInTask();
    }
    return;
  }

  logger->warn("post-network-change: still disconnected after 60s, reloading config", {{"elapsed", elapsed}});
  const bool fetched = handleReloadConfig(ctx, st, cfg, client, mgr, ls);
  // A control plane that answers proves the network works: no restart, only a fresh look at
  // the path. Neither answering asks for the heavier restart, which its cooldown may refuse.
  const bool restarted = !fetched && requestRecoveryRestart(std::string(kNetChangeRestartReason));
  if (!restarted) {
    requestSTUNProbe(ls, "post-network-change recovery");
    resetPeersLogged(logger, mgr, "post-network-change: peer reset after reload failed");
  }
  ls.netChangeAt = TimePoint{};
}

// ---- stale connections ----

void NetworkRecovery::checkStaleConnection(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                                   const std::shared_ptr<api::Client>& client,
                                   const std::shared_ptr<wg::Manager>& mgr, loopState& ls) {
  if (isSet(ls.noNetworkSince)) {
    ls.allUnreachableSince = TimePoint{};
    return;
  }
  // The status shows a dead gateway unreachable until its recovery hold ends, also once it
  // answers again and carries traffic: only gateways that fail now make the connection stale.
  const bool unreachable = board_.connectionState() == kUnreachable && !anyGatewayRecovering(ls);
  const bool stalled = hasDataStall(ls);
  if (!unreachable && !stalled) {
    ls.allUnreachableSince = TimePoint{};
    return;
  }
  const TimePoint now = clock.now();
  if (!isSet(ls.allUnreachableSince)) {
    ls.allUnreachableSince = now;
    return;
  }
  const Duration elapsed = now - ls.allUnreachableSince;
  if (elapsed < kStaleAction) return;
  if (!claimStaleAction(now, kStaleActionSpacing)) return;

  rebindLogged(logger, rebindWGSocket, mgr, "stale connection: WireGuard socket rebind failed");
  pingGatewayTunnelIPs(logger, ls.peerConfigs);
  if (elapsed >= kStaleReload) {
    logger->warn("all gateways still unreachable after peer reset, reloading config",
                 {{"unreachable_for", roundToSecond(elapsed)}});
    recoverMissedNetworkChange(mgr);
    (void)handleReloadConfig(ctx, st, cfg, client, mgr, ls);
    requestSTUNProbe(ls, "gateway-unreachable recovery");
    resetPeersLogged(logger, mgr, "post-reload peer reset failed");
    return;
  }
  logger->warn("all gateways unreachable, forcing WireGuard peer reset", {{"unreachable_for", roundToSecond(elapsed)}});
  resetPeersLogged(logger, mgr, "WireGuard peer reset failed");
}

bool NetworkRecovery::claimStaleAction(TimePoint now, Duration spacing) {
  MutexLock lock(staleMu_);
  if (lastStaleReload_ != TimePoint{} && now - lastStaleReload_ < spacing) return false;
  lastStaleReload_ = now;
  return true;
}

void NetworkRecovery::forgetStaleAction() {
  MutexLock lock(staleMu_);
  lastStaleReload_ = TimePoint{};
}

void NetworkRecovery::recoverMissedNetworkChange(const std::shared_ptr<wg::Manager>& mgr) {
  // The monitor may have missed a change that moved the default gateway: the bypass routes
  // and the Farway tunnel would still point at the old one.
  if (mgr) mgr->RefreshBypassRoutes();
  fireNetworkChangeHook();
}

}  // namespace torvane::daemon
