// One engine run: from the stored configuration and account state to a configured WireGuard
// interface, then the hand-over to the session loop. Every attempt re-reads what it needs;
// the engine classes the returned error as transient or permanent.
#include <algorithm>
#include <tuple>

#include "internal/auth/exchanges.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/account_tokens.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/security/transport.hpp"
#include "internal/wg/keys.hpp"

namespace torvane::daemon {

namespace {

constexpr Duration kAuthHTTPTimeout = std::chrono::seconds(10);
constexpr Duration kIdentityTimeout = std::chrono::seconds(5);
constexpr Duration kConfigFetchTimeout = std::chrono::seconds(15);
// The run refreshes a near-expiry token only in its last minutes; earlier is the heartbeat's.
constexpr Duration kProactiveRefreshWindow = std::chrono::minutes(15);
constexpr double kNearExpiryFraction = 0.5;

// Statuses with which the control plane refuses a refresh token for good, and with which it
// refuses the identity check for want of authorisation.
constexpr int kRefreshRefusedStatuses[] = {400, 401, 403};
constexpr int kUnauthorizedStatuses[] = {401, 403};

template <size_t N>
bool hasHTTPStatus(const Error& err, const int (&statuses)[N]) {
  const auto status = err.httpStatus();
  return status && std::find(std::begin(statuses), std::end(statuses), *status) != std::end(statuses);
}

// Keys in logs: a prefix and "..." when longer.

}  // namespace

bool isPermanentRefreshError(const std::optional<Error>& err) {
  return err && (hasHTTPStatus(*err, kRefreshRefusedStatuses) || errors::is(*err, auth::ErrInvalidGrant));
}

bool isUnauthorizedIdentityError(const std::optional<Error>& err) {
  return err && hasHTTPStatus(*err, kUnauthorizedStatuses);
}

// ---- the run ----

Status Runtime::runMain(const Context& ctx) {
  auto loaded = config::Load(cfgPath);
  if (!loaded) return fail(wrap(kLoadConfigContext, loaded.error()));
  const config::Config cfg = std::move(*loaded);
  SetTrustPolicyStatus(cfg.Security);

  auto signedIn = loadSignedInState(ctx, cfg);
  if (!signedIn) return fail(signedIn.error());
  state::AgentState st = std::move(*signedIn);

  const bool requirePins = cfg.Security.TLSPinsRequired();
  auto authHTTP = security::NewPinnedHTTPClient(cfg.Security.TLSPins, requirePins, kAuthHTTPTimeout, logger);
  if (!authHTTP) return fail(wrap("tls pins", authHTTP.error()));
  if (auto fresh = refreshTokensNearExpiry(cfg, st, *authHTTP); !fresh) return fresh;

  auto client = api::NewClient(cfg.ControlPlane.URL, cfg.Security.TLSPins, requirePins, st.AccessToken, logger);
  if (!client) return fail(wrap("api client", client.error()));

  std::string tunnelCIDR = st.TunnelCIDR;
  const TimePoint identityStart = clock.now();
  if (auto verified = verifyIdentity(ctx, **client, st, cfg, *authHTTP, tunnelCIDR); !verified) return verified;
  logger->info("identity verified", {{"elapsed", clock.since(identityStart)}});
  if (tunnelCIDR.empty()) return fail("no tunnel address available; run login");

  auto localKey = wg::PrivateKeyPublicKey(st.WGPrivateKey);
  if (!localKey) return fail(wrap("wireguard public key", localKey.error()));

  // The engine's start (its process, the TUN device, the IPv4 address and MTU) needs nothing
  // the fetch brings, and takes about as long as the posture collection and the fetch: it
  // runs beside them. Only a signed-in agent whose identity the control plane just confirmed
  // gets this far, so a run that keeps failing before here starts no engine; one that fails
  // later stops it again.
  auto early = wg::EarlyDevice::Start(cfg.WireGuard.Interface, tunnelCIDR, logger);

  loopState ls = startRunLoopState(cfg);
  auto apiCfg = fetchRunConfig(ctx, **client, cfg, st);
  if (!apiCfg) return fail(apiCfg.error());
  if (posture_.applyConfigAdmission(apiCfg->get())) return fail("posture_violation");
  if (auto matched = verifyPublicKeyMatch(**apiCfg, *localKey); !matched) return matched;

  auto built = buildRunManager(cfg, st, tunnelCIDR);
  if (!built) return fail(built.error());
  std::shared_ptr<wg::Manager> mgr = *built;
  mgr->UseEarlyDevice(std::move(early));

  // Until the hand-over the run owns the manager: any way out closes it.
  bool setupComplete = false;
  struct SetupGuard {
    Runtime& rt;
    const std::shared_ptr<wg::Manager>& mgr;
    const bool& complete;
    ~SetupGuard() {
      if (complete) return;
      rt.logger->info("cleaning up WireGuard after setup failure");
      (void)mgr->Close();
      rt.runRefs.forgetManager(mgr);
    }
  } guard{*this, mgr, setupComplete};
  if (auto up = setUpTunnelInterface(mgr, cfg); !up) return up;
  // Stopped while the device came up: the guard takes it down again, and nothing is applied.
  if (ctx.isDone()) return fail(ErrEngineRunStopped);

  handleInitialConfig(ctx, logger, mgr, *apiCfg, st, cfg, ls);
  setupComplete = true;
  board_.noteSessionEstablished();
  return sessionLoop->mainLoop(ctx, cfg, st, *client, mgr, *authHTTP, ls);
}

Result<state::AgentState> Runtime::loadSignedInState(const Context& ctx, const config::Config& cfg) {
  auto stLoaded = state::LoadState(cfg.StateDir);
  if (!stLoaded) return fail(wrap("load state", stLoaded.error()));
  state::AgentState st = std::move(*stLoaded);

  if (st.AgentID.empty()) {
    auto enrolled = tryUnattendedEnrollment(ctx, cfg);
    if (!enrolled) return fail(enrolled.error());
    st = std::move(*enrolled);
  }
  if (st.AgentID.empty()) {
    logger->info("agent state missing; login required before connecting");
    setAuthOK(false);
    board_.markLoginRequired();
    return fail(ErrNotLoggedIn);
  }
  return st;
}

Status Runtime::refreshTokensNearExpiry(const config::Config& cfg, state::AgentState& st,
                                        const security::HTTPClient& authHTTP) {
  if (auto [nearExpiry, remaining] = state::IsAccessTokenNearExpiry(st, kNearExpiryFraction, clock); nearExpiry) {
    const bool expired = remaining <= Duration::zero();
    if (!st.RefreshToken.empty() && remaining <= kProactiveRefreshWindow) {
      logger->info("refreshing access token", {{"remaining", remaining}});
      auto refreshed = auth::RefreshDeviceAuth(cfg.ControlPlane.URL, st.RefreshToken, authHTTP);
      if (refreshed) {
        if (auto saved = adoptRefreshedTokens(cfg.StateDir, st, *refreshed, nullptr, clock); !saved) {
          logger->warn("failed to persist refreshed tokens", {{"error", saved.error()}});
        }
      } else if (expired && isPermanentRefreshError(refreshed.error())) {
        clearPersistedSessionState(cfg.StateDir, &st);
        noteSignInLost("login_required");
        return fail(wrap("login required: refresh token rejected", refreshed.error()));
      } else if (expired) {
        return fail(wrap("refresh access token", refreshed.error()));
      } else {
        logger->warn("proactive token refresh failed, will retry later",
                     {{"error", refreshed.error()}, {"remaining", remaining}});
      }
    } else if (!st.RefreshToken.empty()) {
      logger->info("deferring proactive token refresh to heartbeat", {{"remaining", remaining}});
    } else if (expired) {
      clearPersistedSessionState(cfg.StateDir, &st);
      noteSignInLost("login_required");
      return fail("access token expired and no refresh token; run login");
    } else {
      logger->warn("token nearing expiry but no refresh token", {{"remaining", remaining}});
    }
  }
  return ok();
}

loopState Runtime::startRunLoopState(const config::Config& cfg) {
  auto supervisor = newFailoverSupervisor(failover::FailoverThresholdsFrom(cfg.Failover), cfg.Failover.Defaults().MinHold(), logger);
  runRefs.setSupervisor(supervisor);
  loopState ls;
  if (auto port = ReserveProbePort()) {
    ls.stunLocalPort = *port;
  } else {
    logger->warn("could not reserve a stable STUN probe port; probes fall back to ephemeral ports",
                 {{"error", port.error()}});
  }
  return ls;
}

Result<std::shared_ptr<api::ConfigResponse>> Runtime::fetchRunConfig(const Context& ctx, api::Client& client,
                                                                      const config::Config& cfg,
                                                                      state::AgentState& st) {
  const TimePoint fetchStart = clock.now();
  auto fetched = fetchInitialConfig(ctx, client, st);
  if (!fetched) {
    logger->error("initial config fetch failed", {{"error", fetched.error()}});
    return fail(wrap("initial config fetch", fetched.error()));
  }
  logger->info("initial config fetched", {{"elapsed", clock.since(fetchStart)}});
  auto apiCfg = std::make_shared<api::ConfigResponse>(std::move(*fetched));

  bool ipv6Changed = false;
  if (!apiCfg->TunnelIPv6.empty() && apiCfg->TunnelIPv6 != st.TunnelIPv6) {
    st.TunnelIPv6 = apiCfg->TunnelIPv6;
    ipv6Changed = true;
  }
  if (!apiCfg->TunnelIPv6CIDR.empty() && apiCfg->TunnelIPv6CIDR != st.TunnelIPv6CIDR) {
    st.TunnelIPv6CIDR = apiCfg->TunnelIPv6CIDR;
    ipv6Changed = true;
  }
  if (ipv6Changed) {
    if (auto saved = persistAccountState(cfg.StateDir, state::AccountIDOf(st), st, clock); !saved) {
      logger->warn("failed to persist IPv6 tunnel assignment", {{"error", saved.error()}});
    }
  }
  return apiCfg;
}

Result<std::shared_ptr<wg::Manager>> Runtime::buildRunManager(const config::Config& cfg, const state::AgentState& st,
                                                             const std::string& tunnelCIDR) {
  auto built = wg::NewManagerDualStack(cfg.WireGuard.Interface, st.WGPrivateKey, tunnelCIDR,
                                       tunnelIPv6CIDR(st.TunnelIPv6, st.TunnelIPv6CIDR),
                                       static_cast<int>(cfg.WireGuard.ListenPort), logger);
  if (!built) return fail(wrap("wg manager", built.error()));
  std::shared_ptr<wg::Manager> mgr = *built;
  // A stopped run publishes nothing: its stop has already taken whatever manager there was.
  if (!unlessRunStopped([&] { runRefs.setManager(mgr); })) {
    (void)mgr->Close();
    return fail(ErrEngineRunStopped);
  }
  if (auto cpIPs = killSwitch_.resolveControlPlaneIPsForManager(cfg); !cpIPs.empty()) {
    mgr->SetControlPlaneIPs(cpIPs);
    logger->info("seeded control plane IPs for bypass routing", {{"ips", text::listText(cpIPs)}});
  }
  return mgr;
}

Status Runtime::setUpTunnelInterface(const std::shared_ptr<wg::Manager>& mgr, const config::Config& cfg) {
  const TimePoint setupStart = clock.now();
  if (auto up = mgr->Setup(); !up) return fail(wrap("wg setup", up.error()));
  logger->info("wireguard setup complete", {{"elapsed", clock.since(setupStart)}});

  const std::string actual = mgr->InterfaceName();
  // The steering names the tunnel's link in the resolver settings, so it learns the name
  // whether or not the engine renamed the link.
  if (dnsManager) dnsManager->SetTunnelInterface(actual.empty() ? cfg.WireGuard.Interface : actual);
  if (!actual.empty() && actual != cfg.WireGuard.Interface) {
    board_.setInterface(actual);
    if (const auto& killSwitch = killSwitch_.handle()) killSwitch->SetTunnelInterface(actual);
  }
  return ok();
}

// ---- identity ----

Status Runtime::verifyIdentity(const Context& ctx, api::Client& client, state::AgentState& st,
                               const config::Config& cfg, const security::HTTPClient& authHTTP,
                               std::string& tunnelCIDR) {
  auto fetchIdentity = [&] {
    auto [ictx, cancel] = withTimeout(ctx, kIdentityTimeout);
    CancelGuard guard(cancel);
    return client.FetchAgentIdentity(ictx);
  };
  auto identity = fetchIdentity();
  if (!identity) {
    if (!isUnauthorizedIdentityError(identity.error())) {
      logger->warn("identity check failed with non-auth error", {{"error", identity.error()}});
      return fail(wrap("identity check failed", identity.error()));
    }
    logger->warn("identity check returned auth error, attempting token refresh", {{"error", identity.error()}});
    if (st.RefreshToken.empty()) {
      clearPersistedSessionState(cfg.StateDir, &st);
      noteSignInLost("login_required");
      return fail("login required: identity unauthorized and no refresh token");
    }
    auto refreshed = auth::RefreshDeviceAuth(cfg.ControlPlane.URL, st.RefreshToken, authHTTP);
    if (!refreshed) {
      if (isPermanentRefreshError(refreshed.error())) {
        clearPersistedSessionState(cfg.StateDir, &st);
        noteSignInLost("login_required");
        return fail(wrap("login required: refresh token rejected", refreshed.error()));
      }
      noteSignInLost("unauthorized");
      return fail(wrap("identity unauthorized: refresh failed", refreshed.error()));
    }
    if (auto saved = adoptRefreshedTokens(cfg.StateDir, st, *refreshed, &client, clock); !saved) {
      logger->warn("failed to persist refreshed tokens after identity auth error", {{"error", saved.error()}});
    }
    identity = fetchIdentity();
    if (!identity) {
      noteSignInLost("unauthorized");
      return fail(wrap("identity unauthorized after refresh", identity.error()));
    }
  }
  // A stored tunnel address wins over the one the identity reports.
  if (!identity->TunnelCIDR.empty() && tunnelCIDR.empty()) tunnelCIDR = identity->TunnelCIDR;
  if (!identity->TunnelIPv6.empty()) st.TunnelIPv6 = identity->TunnelIPv6;
  if (!identity->TunnelIPv6CIDR.empty()) st.TunnelIPv6CIDR = identity->TunnelIPv6CIDR;
  setAuthOK(true);
  return ok();
}

void Runtime::clearPersistedSessionState(const std::string& stateDir, state::AgentState* st) {
  if (st == nullptr) return;
  st->AccessToken.clear();
  st->RefreshToken.clear();
  st->AccessTokenExpiresAt.clear();
  st->AccessTokenIssuedAt.clear();
  st->OrgName.clear();
  st->UserEmail.clear();
  if (auto saved = persistAccountState(stateDir, state::AccountIDOf(*st), *st, clock); !saved) {
    logger->warn("failed to persist cleared session state", {{"error", saved.error()}});
  }
}

void Runtime::noteSignInLost(const std::string& code) {
  setAuthOK(false);
  board_.markSignInLost(code);
}

Status Runtime::verifyPublicKeyMatch(const api::ConfigResponse& cfg, const std::string& localKey) {
  const std::string& registered = cfg.RegisteredPublicKey;
  logger->debug("verifyPublicKeyMatch called", {{"registered_key", registered}, {"local_key", localKey}});
  if (registered.empty() || localKey.empty()) {
    logger->warn("skipping public key verification - key missing",
                 {{"registered_key_empty", registered.empty()}, {"local_key_empty", localKey.empty()}});
    return ok();
  }
  if (registered == localKey) {
    logger->debug("public key verified", {{"key_prefix", wg::shortKey(localKey, 16)}});
    return ok();
  }
  logger->error("PUBLIC KEY MISMATCH DETECTED", {{"local_key_prefix", wg::shortKey(localKey)},
                                                 {"registered_key_prefix", wg::shortKey(registered)},
                                                 {"action_required", "re-login to re-register with current key"}});
  board_.markSignInLost("key_mismatch");
  // The command-line tool is the one users have for signing in again.
  return fail(Error(api::ErrPublicKeyMismatch.message() + ": run 'kelvoctl login' to re-register",
                    api::ErrPublicKeyMismatch));
}

// ---- configuration fetch ----

Result<api::ConfigResponse> Runtime::fetchInitialConfig(const Context& ctx, api::Client& client,
                                                        const state::AgentState& st) {
  auto posture = posture_.collectConfigPosture(ctx);
  auto fetchOnce = [&](const std::string& version) {
    auto [fctx, cancel] = withTimeout(ctx, kConfigFetchTimeout);
    CancelGuard guard(cancel);
    return client.FetchConfigWithPosture(fctx, st.AgentID, version, posture);
  };
  auto fetched = fetchOnce(st.PolicyVersion);
  // "Not modified" answers the version we hold, but a new run needs the whole record.
  if (!fetched && errors::is(fetched.error(), api::ErrConfigNotModified)) return fetchOnce("");
  return fetched;
}

// ---- seeding the session ----

void Runtime::handleInitialConfig(const Context& ctx, const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                                  std::shared_ptr<api::ConfigResponse> cfg, state::AgentState& st,
                                  const config::Config& conf, loopState& ls) {
  (void)ctx;
  discoverInitialEndpoint(lg, mgr, *cfg, ls);

  auto applied = applyConfig(lg, mgr, cfg);
  if (!applied) {
    // The session's reloads apply the configuration again.
    lg->warn("apply config failed", {{"error", applied.error()}});
    return;
  }
  const std::shared_ptr<const api::ConfigResponse> acfg = *applied;

  if (farwayPolicyAvailable(acfg.get())) {
    lg->info(
        "control plane policy indicates Farway public PoPs are available for this tenant - participation is "
        "decided fail-closed per node (local config has no veto)");
  }
  fireConfigAppliedHook(st.TenantID, st.AgentID, [token = st.AccessToken] { return token; });

  ls.serviceCIDRMap.clear();
  for (const auto& route : acfg->ServiceRoutes) ls.serviceCIDRMap[route.ServiceID] = route.CIDR;
  exitRouting_.adoptExitPolicy(lg, mgr, *acfg, st);
  devicePolicy.applyDevicePolicy(acfg->DevicePolicy, st, conf);
  adoptAccountDetails(lg, *acfg, st, conf);
  loadSessionGateways(lg, *acfg, ls);
  setInitialStatus(*acfg, ls);

  // The punch manager is built once per process; the engine resets it before every run.
  std::shared_ptr<punchManager> punch = runRefs.punch();
  punch = runRefs.keepPathHelpers(punch ? nullptr : newPunchManager(lg, mgr),
                                  runRefs.rotator() ? nullptr : newRelayRotator(lg));
  punch->SetManager(mgr);
  punch->UpdatePeers(ls.peerConfigs);
  goTracked([punch] { punch->PunchAll(); });

  exitRouting_.pingGatewayTunnelIPs(lg, ls.peerConfigs);
}

void Runtime::discoverInitialEndpoint(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>&,
                                      api::ConfigResponse& cfg, loopState& ls) {
  cfg.STUNServers = PreResolveSTUNServers(cfg.STUNServers);
  lg->info("STUN servers from config",
           {{"count", static_cast<int64_t>(cfg.STUNServers.size())}, {"servers", text::listText(cfg.STUNServers)}});
  ls.stunServers = cfg.STUNServers;

  if (ls.stunServers.empty()) {
    lg->warn("no STUN servers in config; skipping NAT discovery");
    return;
  }
  // The probes bind to the source the system uses towards the first server, pinned for the run.
  const std::string source = ls.egressPin->SourceFor(ls.stunServers.front());
  if (auto found = discoverPublicEndpoint(ls.stunServers, ls.stunLocalPort, source); !found) {
    lg->warn("STUN discovery failed", {{"servers", text::listText(ls.stunServers)}, {"error", found.error()}});
  } else {
    const std::string& endpoint = found->endpoint;
    lg->info("STUN discovery succeeded",
             {{"endpoint", endpoint}, {"egress_source", source}, {"local_port", ls.stunLocalPort}});
    if (ls.endpointDamp->observe(endpoint, clock.now()).Accepted) {
      setPublicIPFromEndpoint(endpoint);
      if (auto cand = ParseEndpointToCandidate(endpoint)) ls.publicCandidate = *cand;
    }
    if (auto natType = DetectNATType(*found, ls.stunLocalPort, source)) {
      ls.natType = *natType;
      lg->info("NAT type detected", {{"type", *natType}});
    }
  }
}

void Runtime::adoptAccountDetails(const log::LoggerPtr& lg, const api::ConfigResponse& acfg, state::AgentState& st,
                                  const config::Config& conf) {
  lg->info("config account info received", {{"org_name", acfg.OrgName}, {"user_email", acfg.UserEmail}});

  bool stateChanged = false;
  auto copyInto = [&](const std::string& from, std::string& to) {
    if (!from.empty() && from != to) {
      to = from;
      stateChanged = true;
      return true;
    }
    return false;
  };
  copyInto(acfg.TunnelIPv6, st.TunnelIPv6);
  copyInto(acfg.TunnelIPv6CIDR, st.TunnelIPv6CIDR);
  copyInto(acfg.PolicyVersion, st.PolicyVersion);
  if (copyInto(acfg.OrgName, st.OrgName)) lg->info("updated org name in state", {{"org_name", acfg.OrgName}});
  if (copyInto(acfg.UserEmail, st.UserEmail)) {
    lg->info("updated user email in state", {{"user_email", acfg.UserEmail}});
  }
  if (stateChanged) {
    if (auto saved = persistAccountState(conf.StateDir, state::AccountIDOf(st), st, clock); !saved) {
      lg->warn("failed to persist state after config update", {{"error", saved.error()}});
    }
  }
}

void Runtime::loadSessionGateways(const log::LoggerPtr& lg, const api::ConfigResponse& acfg, loopState& ls) {
  ls.peerConfigs = sessionGateways(acfg);
  const TimePoint now = clock.now();
  for (const auto& p : ls.peerConfigs) {
    ls.peerGatewayMap[p.PublicKey] = p.ID;
    ls.peerRegionMap[p.PublicKey] = p.Region;
    ls.peerEndpointMap[p.PublicKey] = p.Endpoint;
    ls.peerConfiguredAt.emplace(p.PublicKey, now);
    lg->info("peer config loaded",
             {{"id", p.ID}, {"region", p.Region}, {"endpoint", p.Endpoint}, {"pubkey", wg::shortKey(p.PublicKey)}});
    if (p.Lat != 0 || p.Lon != 0) {
      ls.peerGeoCache[p.PublicKey] = peerGeo{p.Lat, p.Lon, p.Region};
      lg->info("gateway location from control plane", {{"id", p.ID}, {"lat", p.Lat}, {"lon", p.Lon}});
    }
  }

  if (const auto supervisor = runRefs.supervisor()) (void)supervisor->updatePeers(ls.peerConfigs, now);

  if (acfg.AgentLat != 0 || acfg.AgentLon != 0) {
    ls.agentLat = acfg.AgentLat;
    ls.agentLon = acfg.AgentLon;
    lg->info("agent geolocation from control plane", {{"lat", ls.agentLat}, {"lon", ls.agentLon}});
  }
}

void Runtime::setInitialStatus(const api::ConfigResponse& cfg, const loopState& ls) {
  (void)cfg;
  if (ls.peerConfigs.empty()) return;
  const api::PeerConfig& first = ls.peerConfigs.front();
  double lat = first.Lat, lon = first.Lon;
  std::string region = first.Region;
  if (lat == 0 && lon == 0 && !region.empty()) std::tie(lat, lon) = regionToCoords(region);
  if (lat == 0 && lon == 0) {
    if (auto it = ls.peerGeoCache.find(first.PublicKey); it != ls.peerGeoCache.end()) {
      lat = it->second.lat;
      lon = it->second.lon;
      if (region.empty()) region = it->second.place;
    }
  }
  auto peers = buildPeerInfoList(ls.peerConfigs, ls.peerGeoCache, {}, ls.peerConfiguredAt);
  if (!board_.showConnecting({static_cast<int64_t>(ls.peerConfigs.size()), first.ID, region, lat, lon, ls.agentLat,
                              ls.agentLon, std::move(peers)})) {
    return;
  }
  logger->info("initial gateway status set",
               {{"gateway", first.ID}, {"region", region}, {"lat", lat}, {"lon", lon}, {"state", "connecting"}});
  logger->info("agent location set", {{"lat", ls.agentLat}, {"lon", ls.agentLon}});
}

// ---- STUN refresh results ----

endpointDecision applySTUNRefresh(loopState& ls, TimePoint now, const stunRefresh& result) {
  if (result.generation != ls.stunGeneration || result.err) return {};
  endpointDecision decision = ls.endpointDamp->observe(result.endpoint, now);
  if (decision.Accepted) ls.publicCandidate = result.candidate;
  if (!result.natType.empty()) ls.natType = result.natType;
  return decision;
}

void Runtime::logEndpointFlap(const endpointDecision& d, const std::string& pinned) {
  if (d.Entered) {
    logger->warn("public endpoint is unstable, pinning it and suppressing reconciles",
                 {{"addresses", text::listText(d.Addresses)}, {"pinned", pinned}, {"hold", Duration(std::chrono::seconds(300))}});
  } else if (d.Exited) {
    logger->info("public endpoint settled, resuming normal change handling", {{"endpoint", pinned}});
  }
}

}  // namespace torvane::daemon
