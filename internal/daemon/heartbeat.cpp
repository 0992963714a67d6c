// The heartbeat, the control plane's commands and the configuration reload. All of it runs on
// the engine task; only the Farway routing re-evaluation and the punch run get tasks of their
// own.
#include <algorithm>
#include <set>
#include <tuple>

#include "internal/auth/exchanges.hpp"
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/account_tokens.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/sysmetrics/sysmetrics.hpp"

namespace torvane::daemon {

namespace {

// The heartbeat renews the access token once half of its lifetime has passed.
constexpr double kHeartbeatRefreshFraction = 0.5;
// The control plane's routing choice for Farway is asked again at most this often.
constexpr Duration kFarwayRegionSyncInterval = std::chrono::seconds(300);
// One heartbeat send, and the one retry, each get this long.
constexpr Duration kHeartbeatSendLimit = std::chrono::seconds(10);
constexpr Duration kReloadFetchLimit = std::chrono::seconds(15);

// What the heartbeat says about the operating system: the control plane knows the agent
// family by it.
constexpr std::string_view kHeartbeatOS = "windows";


bool freshHandshake(const wg::Peer& p, TimePoint now) {
  return p.LastHandshake != TimePoint{} && now - p.LastHandshake < kHandshakeStale;
}

// Both lists hold the same entries as many times each, in whatever order.
bool sameServerSet(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

std::vector<api::PeerConfig> sessionGateways(const api::ConfigResponse& cfg) {
  std::vector<api::PeerConfig> out = cfg.Peers;
  std::set<std::string> keys;
  for (const auto& p : out) keys.insert(p.PublicKey);
  if (cfg.Exit) {
    for (const auto& gw : cfg.Exit->Gateways) {
      if (keys.insert(gw.PublicKey).second) out.push_back(gw);
    }
  }
  return out;
}

// ---- one heartbeat ----

namespace {

// Carries traffic of its own: a range in the device besides its own tunnel addresses.
bool carriesRanges(const wg::Peer& observed, const api::PeerConfig& gw) {
  const std::vector<std::string> own = gatewayTunnelCIDRs(gw);
  return std::ranges::any_of(observed.AllowedIPs, [&](const std::string& cidr) {
    return !isGatewayTunnelCIDR(cidr) && std::ranges::find(own, cidr) == own.end();
  });
}

}  // namespace

// The gateway the heartbeat and the status name: the one that carries the traffic. Among the
// gateways with a fresh handshake whose probes do not fail, one that carries ranges in the
// device, else any; the supervisor's current gateway first, then in the configuration's order,
// so that the name does not follow the engine's listing from one heartbeat to the next.
// Without such a gateway, the supervisor's current one, else the first peer observed.
gatewayView viewGateway(const std::vector<wg::Peer>& observed, failoverSupervisor* supervisor, const loopState& ls,
                        TimePoint now) {
  gatewayView v;
  v.observed = observed;
  const std::string named = supervisor ? supervisor->activePeerID() : std::string();
  std::map<std::string, const wg::Peer*> peerOf;
  for (const auto& p : v.observed) {
    if (freshHandshake(p, now)) v.connected = true;
    if (auto it = ls.peerGatewayMap.find(p.PublicKey); it != ls.peerGatewayMap.end() && !it->second.empty()) {
      peerOf.emplace(it->second, &p);
    }
  }
  auto live = [&](const api::PeerConfig& gw) {
    auto it = peerOf.find(gw.ID);
    return it != peerOf.end() && freshHandshake(*it->second, now) &&
           !(supervisor && supervisor->isGatewayFailingProbes(gw.ID));
  };
  auto carrying = [&](const api::PeerConfig& gw) { return live(gw) && carriesRanges(*peerOf.at(gw.ID), gw); };
  auto pick = [&](const auto& qualifies) -> const api::PeerConfig* {
    for (const auto& gw : ls.peerConfigs) {
      if (gw.ID == named && qualifies(gw)) return &gw;
    }
    for (const auto& gw : ls.peerConfigs) {
      if (qualifies(gw)) return &gw;
    }
    return nullptr;
  };
  const api::PeerConfig* carrier = pick(carrying);
  if (!carrier) carrier = pick(live);

  std::string key;
  if (carrier) {
    v.gatewayID = carrier->ID;
    key = carrier->PublicKey;
  } else if (!named.empty()) {
    // The gateway the supervisor names keeps its region and position while no gateway
    // carries traffic: the status would otherwise show it without them.
    v.gatewayID = named;
    for (const auto& gw : ls.peerConfigs) {
      if (gw.ID == named) key = gw.PublicKey;
    }
  } else if (!v.observed.empty()) {
    key = v.observed.front().PublicKey;
    if (auto it = ls.peerGatewayMap.find(key); it != ls.peerGatewayMap.end()) v.gatewayID = it->second;
  }
  if (auto it = ls.peerRegionMap.find(key); it != ls.peerRegionMap.end() && !it->second.empty()) {
    v.region = it->second;
  }
  if (!v.region.empty()) std::tie(v.lat, v.lon) = regionToCoords(v.region);
  if (v.lat == 0 && v.lon == 0 && !key.empty()) {
    if (auto it = ls.peerGeoCache.find(key); it != ls.peerGeoCache.end()) {
      v.lat = it->second.lat;
      v.lon = it->second.lon;
      if (v.region.empty()) v.region = it->second.place;
    }
  }
  return v;
}

int64_t carrierLatency(const gatewayView& view, failoverSupervisor* supervisor) {
  return supervisor && !view.gatewayID.empty() ? supervisor->getLatency(view.gatewayID) : 0;
}

bool Runtime::handleHeartbeatTick(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                                  const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                                  const security::HTTPClient& authHTTP, loopState& ls) {
  refreshTokenOnHeartbeat(cfg, st, *client, authHTTP);

  // An unset time is long ago: the first heartbeat of a run always asks.
  if (ls.lastFarwayRegionSync == TimePoint{} || clock.since(ls.lastFarwayRegionSync) >= kFarwayRegionSyncInterval) {
    ls.lastFarwayRegionSync = clock.now();
    fireFarwayRoutingChangedHook(ctx, client);
  }

  const EngineRunRefs::Snapshot refs = runRefs.snapshot();
  const std::shared_ptr<failoverSupervisor>& supervisor = refs.supervisor;
  const gatewayReading reading = publishGatewayReading(mgr, supervisor.get(), ls);
  const gatewayView& gw = *reading.view;
  const wg::Stats& stats = reading.stats;
  const heartbeatPublished& published = reading.published;
  exitRouting_.pingAndMeasureGatewayLatency(logger, ls.peerConfigs);

  const api::HeartbeatRequest req = buildHeartbeatRequest(ctx, st, stats, gw, published, refs, ls);
  const std::optional<api::HeartbeatResponse> answer = sendHeartbeat(ctx, *client, req, ls);
  if (!answer) return false;
  const api::HeartbeatResponse& resp = *answer;
  noteControlPlaneReached(ls);

  if (supervisor) supervisor->noteControlPlaneContact(clock.now());

  if (resp.Revoked) {
    endRevokedSession(cfg, st);
    return true;
  }
  if (supervisor && !resp.ServiceHealth.empty()) processServiceHealthUpdates(resp.ServiceHealth, ls, mgr);
  posture_.handlePostureEnforcement(resp);
  handleCommands(ctx, resp.Commands, st, cfg, client, mgr, ls);
  return false;
}

void Runtime::refreshTokenOnHeartbeat(const config::Config& cfg, state::AgentState& st, api::Client& client,
                                      const security::HTTPClient& authHTTP) {
  auto [nearExpiry, remaining] = state::IsAccessTokenNearExpiry(st, kHeartbeatRefreshFraction, clock);
  (void)remaining;
  if (!nearExpiry || st.RefreshToken.empty()) return;
  logger->info("refreshing access token during heartbeat");
  auto refreshed = auth::RefreshDeviceAuth(cfg.ControlPlane.URL, st.RefreshToken, authHTTP);
  if (!refreshed) {
    logger->warn("heartbeat token refresh failed", {{"error", refreshed.error()}});
  } else if (!refreshed->AuthToken.empty()) {
    if (auto saved = adoptRefreshedTokens(cfg.StateDir, st, *refreshed, &client, clock); !saved) {
      logger->warn("failed to persist refreshed tokens during heartbeat", {{"error", saved.error()}});
    }
  }
}

Runtime::gatewayReading Runtime::publishGatewayReading(const std::shared_ptr<wg::Manager>& mgr,
                                                       failoverSupervisor* supervisor, loopState& ls) {
  gatewayReading r;
  if (auto read = mgr ? managerStats(*mgr) : Result<wg::Stats>(fail("no WireGuard manager"))) {
    r.stats = *read;
  } else {
    logger->debug("wg stats", {{"error", read.error()}});
  }
  const TimePoint now = clock.now();
  std::vector<wg::Peer> observed;
  if (auto peers = mgr ? mgr->GetPeers() : Result<std::vector<wg::Peer>>(std::vector<wg::Peer>{})) {
    observed = std::move(*peers);
  }
  r.view = std::make_shared<gatewayView>(viewGateway(observed, supervisor, ls, now));
  r.published = publishHeartbeatStatus(*r.view, r.stats, supervisor, ls, now);
  return r;
}

Status Runtime::failoverToGatewayByName(const std::shared_ptr<wg::Manager>& mgr, loopState& ls,
                                        const std::string& gatewayID, std::string_view requestedBy) {
  if (auto moved = pathHealth.failoverToGateway(mgr, ls, gatewayID, requestedBy); !moved) return moved;
  // The status names the gateway that now carries the traffic at once, not after the next
  // heartbeat; the heartbeat names it from its own reading.
  (void)publishGatewayReading(mgr, runRefs.supervisor().get(), ls);
  return ok();
}

Runtime::heartbeatPublished Runtime::publishHeartbeatStatus(const gatewayView& gw, const wg::Stats& stats,
                                                            failoverSupervisor* supervisor, loopState& ls,
                                                            TimePoint now) {
  auto peers = buildPeerInfoList(ls.peerConfigs, ls.peerGeoCache, gw.observed, ls.peerConfiguredAt, now);
  fillPeerLatency(peers, supervisor);
  showGatewaysFailingProbes(peers, supervisor);
  const gatewayRollUp rollup = rollUpGateways(peers);
  if (gw.connected && ls.sessionStart == TimePoint{}) {
    ls.sessionStart = now;
  } else if (!gw.connected) {
    ls.sessionStart = TimePoint{};
  }
  const int64_t latency = carrierLatency(gw, supervisor);
  std::string sessionDuration;
  int64_t sessionStartTime = 0;
  if (ls.sessionStart != TimePoint{}) {
    sessionDuration = formatDuration(now - ls.sessionStart);
    sessionStartTime = std::chrono::duration_cast<std::chrono::seconds>(ls.sessionStart.time_since_epoch()).count();
  }

  StatusBoard::heartbeatFigures figures;
  figures.gateways = {static_cast<int64_t>(ls.peerConfigs.size()), gw.gatewayID, gw.region, gw.lat, gw.lon,
                      ls.agentLat, ls.agentLon, std::move(peers)};
  figures.connectionState = rollup.state;
  figures.connected = rollup.connected;
  // Connected as the rows say: a fresh handshake with a gateway its probes declared dead does
  // not carry traffic.
  figures.isConnected = gw.connected && rollup.connected > 0;
  figures.rxBytes = static_cast<uint64_t>(std::max<int64_t>(stats.RXBytes, 0));
  figures.txBytes = static_cast<uint64_t>(std::max<int64_t>(stats.TXBytes, 0));
  figures.latencyMs = latency;
  figures.sessionDuration = std::move(sessionDuration);
  figures.sessionStartTime = sessionStartTime;
  return {board_.publishHeartbeat(std::move(figures)), rollup.connected};
}

api::HeartbeatRequest Runtime::buildHeartbeatRequest(const Context& ctx, const state::AgentState& st,
                                                     const wg::Stats& stats, const gatewayView& gw,
                                                     const heartbeatPublished& published,
                                                     const EngineRunRefs::Snapshot& refs, const loopState& ls) {
  const sysmetrics::Snapshot load = sysmetrics::Collect();
  api::HeartbeatRequest req;
  req.AgentID = st.AgentID;
  req.TenantID = st.TenantID;
  req.RXBytes = stats.RXBytes;
  req.TXBytes = stats.TXBytes;
  // What the status counts: gateways with a fresh handshake whose probes do not fail, not
  // every peer the device holds.
  req.ConnectedGateways = published.connectedGateways;
  req.SystemLoad = {load.CPUPercent, load.MemPercent};
  req.GatewayID = gw.gatewayID;
  req.TunnelIP = published.tunnelIP;
  req.Connected = gw.connected;
  req.OS = kHeartbeatOS;
  req.Version = buildinfo::Version;
  req.PolicyVersion = st.PolicyVersion;
  dns.addHeartbeat(req);
  webProxy.addHeartbeat(req);
  if (!ls.publicEndpoint().empty()) {
    req.Candidates = {ls.publicCandidate};
    req.NATType = ls.natType;
  }
  if (const FarwayPlacement placement = farwayStatus(); placement.present) {
    req.FarwayRegion = placement.region;
    req.FarwayRulePinned = placement.rulePinned;
  }
  if (refs.punch) req.PunchStats = refs.punch->CollectAndResetStats();
  if (refs.supervisor) {
    req.FailoverEvents = pathHealth.collectFailoverEvents();
    req.GatewayHealth = pathHealth.collectGatewayHealth(gw.observed, ls);
  }
  req.Posture = posture_.heartbeatPostureSnapshot(ctx);
  return req;
}

std::optional<api::HeartbeatResponse> Runtime::sendHeartbeat(const Context& ctx, api::Client& client,
                                                             const api::HeartbeatRequest& req, const loopState& ls) {
  auto send = [&] {
    auto [hctx, cancel] = withTimeout(ctx, kHeartbeatSendLimit, clock);
    CancelGuard guard(cancel);
    return client.Heartbeat(hctx, req);
  };
  const TimePoint sendStart = clock.now();
  auto answer = send();
  if (!answer && errors::is(answer.error(), api::ErrUpgradeRequired)) {
    logger->error("agent version too old — upgrade required", {{"error", answer.error()}});
    // The download address is only shown to the user; the agent never fetches it.
    const auto info = api::LoadLastUpgradeInfo();
    board_.markUpgradeRequired(info ? info->MinVersion : std::string(), info ? info->DownloadURL : std::string(),
                               static_cast<bool>(info));
    return std::nullopt;
  }
  if (!answer) {
    logger->warn("heartbeat failed, retrying once", {{"error", answer.error()}, {"elapsed", clock.since(sendStart)}});
    answer = send();
    if (!answer) {
      logger->warn("heartbeat retry failed", {{"error", answer.error()}, {"elapsed", clock.since(sendStart)}});
      noteControlPlaneUnreachable(ls);
      return std::nullopt;
    }
    logger->info("heartbeat retry succeeded", {{"elapsed", clock.since(sendStart)}});
  }
  return std::move(*answer);
}

void Runtime::endRevokedSession(const config::Config& cfg, state::AgentState& st) {
  logger->info("agent revoked; stopping");
  const std::string accountID = state::AccountIDOf(st);
  st.AccessToken.clear();
  st.RefreshToken.clear();
  st.AgentID.clear();
  (void)persistAccountState(cfg.StateDir, accountID, st, clock);
  board_.markSignInLost("revoked");
  setAuthOK(false);
}

// ---- control-plane reachability ----

// The status record has no field for the last heartbeat, and a tunnel that stays up keeps the
// state "connected": without this, a control plane gone for hours looks like a healthy session.
// Only a code that clients act on keeps the slot.
void Runtime::noteControlPlaneUnreachable(const loopState& ls) {
  const std::string last =
      ls.lastHeartbeatAt == TimePoint{} ? "none answered yet" : text::formatRFC3339(ls.lastHeartbeatAt);
  const std::string message = fmt::format("{} (last heartbeat: {})", kControlPlaneUnreachable, last);
  board_.noteControlPlaneUnreachable(message);
}

void Runtime::noteControlPlaneReached(loopState& ls) {
  ls.lastHeartbeatAt = clock.now();
  noteControlPlaneAnswered();
}

// Any answer shows the control plane reachable again, not only a heartbeat's: the note ends
// with its cause.
void Runtime::noteControlPlaneAnswered() { board_.noteControlPlaneReached(kControlPlaneUnreachable); }

void fillPeerLatency(std::vector<ipc::PeerInfo>& peers, failoverSupervisor* supervisor) {
  if (!supervisor) return;
  for (auto& p : peers) {
    if (const int64_t ms = supervisor->getLatency(p.ID); ms > 0) p.Latency = fmt::format("{}ms", ms);
  }
}

// ---- service health ----

void Runtime::processServiceHealthUpdates(const std::vector<api::ServiceHealthUpdate>& updates, loopState& ls,
                                          const std::shared_ptr<wg::Manager>& mgr) {
  const std::shared_ptr<failoverSupervisor> supervisor = runRefs.supervisor();
  if (!supervisor) return;
  const TimePoint now = clock.now();
  supervisor->updateServiceHealth(updates, ls.serviceCIDRMap, now);
  const std::vector<FailoverDecision> decisions = supervisor->checkAndTriggerFailovers(now);
  if (decisions.empty()) return;
  // A failed re-apply is logged there.
  (void)pathHealth.applyFailoverDecisions(mgr, ls, decisions, now, "service health ");
}

// ---- commands ----

void Runtime::handleCommands(const Context& ctx, const std::vector<api::Command>& commands, state::AgentState& st,
                             const config::Config& cfg, const std::shared_ptr<api::Client>& client,
                             const std::shared_ptr<wg::Manager>& mgr, loopState& ls) {
  for (const auto& cmd : commands) {
    if (cmd.Type == "disconnect") {
      if (stopEngineIfRunning()) logger->info("disconnect command received from control plane");
    } else if (cmd.Type == "reload_config") {
      logger->info("reload_config command received, refreshing config");
      (void)handleReloadConfig(ctx, st, cfg, client, mgr, ls);
    } else if (cmd.Type == "failover") {
      if (cmd.GatewayID.empty()) {
        logger->warn("failover command missing gateway id");
        continue;
      }
      const std::shared_ptr<failoverSupervisor> supervisor = runRefs.supervisor();
      if (!supervisor) {
        logger->warn("failover target failed", {{"gateway_id", cmd.GatewayID}, {"error", "no failover supervisor"}});
        continue;
      }
      if (auto moved = failoverToGatewayByName(mgr, ls, cmd.GatewayID, kRequestedByControlPlane); !moved) {
        logger->warn("failover target failed", {{"gateway_id", cmd.GatewayID}, {"error", moved.error()}});
      } else {
        logger->info("failover command applied", {{"gateway_id", cmd.GatewayID}});
      }
    }
  }
}

// ---- configuration reload ----

bool Runtime::handleReloadConfig(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                                 const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                                 loopState& ls) {
  auto posture = posture_.collectConfigPosture(ctx);
  Result<api::ConfigResponse> fetched = [&] {
    auto [fctx, cancel] = withTimeout(ctx, kReloadFetchLimit, clock);
    CancelGuard guard(cancel);
    return client->FetchConfigWithPosture(fctx, st.AgentID, st.PolicyVersion, posture);
  }();
  if (!fetched) {
    if (errors::is(fetched.error(), api::ErrConfigNotModified)) {
      noteControlPlaneAnswered();
      return true;
    }
    logger->warn("fetch config failed", {{"error", fetched.error()}});
    return false;
  }
  noteControlPlaneAnswered();
  auto record = std::make_shared<api::ConfigResponse>(std::move(*fetched));

  if (posture_.applyConfigAdmission(record.get())) {
    (void)stopEngineIfRunning();
    return true;
  }
  record->STUNServers = PreResolveSTUNServers(record->STUNServers);

  // The apply publishes the copy the device now carries as the one cached configuration
  // (both the Runtime's and the one GetLastConfig serves), also for a record without a
  // policy version. Nothing here stores the record again: a later apply (an exit-node
  // change, a service failover) may already have published a newer copy.
  auto applied = applyConfig(logger, mgr, record);
  if (!applied) {
    logger->warn("apply config failed", {{"error", applied.error()}});
    return true;
  }
  const std::shared_ptr<const api::ConfigResponse> acfg = *applied;
  fireConfigAppliedHook(st.TenantID, st.AgentID, [token = st.AccessToken] { return token; });
  followReloadedSTUNServers(*acfg, ls);
  if (acfg->PolicyVersion.empty()) return true;

  adoptReloadedPolicy(*acfg, st, cfg, ls);
  reloadSessionGateways(*acfg, ls);
  logger->info("config reloaded",
               {{"policy_version", acfg->PolicyVersion}, {"peers", static_cast<int64_t>(acfg->Peers.size())}});
  exitRouting_.pingAndMeasureGatewayLatency(logger, ls.peerConfigs);
  return true;
}

void Runtime::followReloadedSTUNServers(const api::ConfigResponse& acfg, loopState& ls) {
  if (!acfg.STUNServers.empty()) {
    const bool keep = !ls.publicEndpoint().empty() && sameServerSet(acfg.STUNServers, ls.stunServers);
    ls.stunServers = acfg.STUNServers;
    if (!keep) {
      if (ls.stunProbe) ls.stunProbe("config-reload");
    } else {
      logger->debug("config reload: STUN server set unchanged, keeping current public endpoint");
    }
  } else if (!ls.stunServers.empty()) {
    logger->debug("config carries no STUN servers; keeping last known list", {{"servers", text::listText(ls.stunServers)}});
  }
}

void Runtime::adoptReloadedPolicy(const api::ConfigResponse& acfg, state::AgentState& st, const config::Config& cfg,
                                  loopState& ls) {
  st.PolicyVersion = acfg.PolicyVersion;
  (void)persistAccountState(cfg.StateDir, state::AccountIDOf(st), st, clock);
  std::map<std::string, api::PeerConfig> exitGateways;
  if (acfg.Exit) {
    for (const auto& gw : acfg.Exit->Gateways) exitGateways[gw.ID] = gw;
  }
  const std::string mode = acfg.Exit ? acfg.Exit->Mode : std::string();
  board_.adoptReloadedPolicy(acfg.PolicyVersion, mode, std::move(exitGateways));
  ls.serviceCIDRMap.clear();
  for (const auto& route : acfg.ServiceRoutes) ls.serviceCIDRMap[route.ServiceID] = route.CIDR;
  logger->info("exit node mode updated from policy", {{"mode", mode}});

  devicePolicy.applyDevicePolicy(acfg.DevicePolicy, st, cfg);
}

void Runtime::reloadSessionGateways(const api::ConfigResponse& acfg, loopState& ls) {
  ls.peerConfigs = sessionGateways(acfg);

  const TimePoint now = clock.now();
  ls.peerGatewayMap.clear();
  ls.peerRegionMap.clear();
  ls.peerEndpointMap.clear();
  ls.peerGeoCache.clear();
  ls.peerTraffic.clear();
  ls.peerStallSince.clear();
  std::map<std::string, TimePoint> configuredAt;
  for (const auto& p : ls.peerConfigs) {
    auto before = ls.peerConfiguredAt.find(p.PublicKey);
    configuredAt.emplace(p.PublicKey, before == ls.peerConfiguredAt.end() ? now : before->second);
  }
  ls.peerConfiguredAt = std::move(configuredAt);
  for (const auto& p : ls.peerConfigs) {
    ls.peerGatewayMap[p.PublicKey] = p.ID;
    ls.peerRegionMap[p.PublicKey] = p.Region;
    ls.peerEndpointMap[p.PublicKey] = p.Endpoint;
    logger->info("peer config reloaded",
                 {{"id", p.ID}, {"region", p.Region}, {"endpoint", p.Endpoint}, {"pubkey", wg::shortKey(p.PublicKey)}});
    if (p.Lat != 0 || p.Lon != 0) ls.peerGeoCache[p.PublicKey] = peerGeo{p.Lat, p.Lon, p.Region};
  }

  const EngineRunRefs::Snapshot refs = runRefs.snapshot();
  if (refs.supervisor) (void)refs.supervisor->updatePeers(ls.peerConfigs, now);
  if (const std::shared_ptr<punchManager> punch = refs.punch) {
    punch->UpdatePeers(ls.peerConfigs);
    goTracked([punch] { punch->PunchAll(); });
  }
}

}  // namespace torvane::daemon
