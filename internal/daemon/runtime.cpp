#include "internal/daemon/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "internal/base/text.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/security/transport.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kEnforceOn = "enforce_on";

}  // namespace

ipc::StatusResult statusTemplate() {
  ipc::StatusResult s;
  s.AgentStatus = "online";
  s.ConnectionState = "disconnected";
  s.UserIPCAvailable = true;
  return s;
}

std::string extractIP(std::string_view addressCIDR) {
  if (addressCIDR.empty()) return "";
  if (auto p = platform::Prefix::parse(addressCIDR)) return p->addr().str();
  if (auto a = platform::Addr::parse(addressCIDR)) return a->str();
  return "";
}

bool farwayPolicyAvailable(const api::ConfigResponse* cfg) {
  if (cfg == nullptr || !cfg->Exit) return false;
  if (!cfg->Exit->AllowedPublicPopIDs.empty()) return true;
  const std::string pref = text::toLower(text::trimSpace(cfg->Exit->PublicPathPreference));
  return pref == "public_only" || pref == "prefer_public";
}

// ---- construction ----

Runtime::Runtime(Private, std::string cfgPathArg, log::LoggerPtr loggerArg, std::shared_ptr<LatestValue<bool>> tamper,
                 Clock& clockArg)
    : cfgPath(std::move(cfgPathArg)),
      logger(loggerArg ? std::move(loggerArg) : log::New("info")),
      clock(clockArg),
      tamperCh(std::move(tamper)) {}

Runtime::~Runtime() = default;

std::shared_ptr<Runtime> NewRuntime(const std::string& cfgPath, log::LoggerPtr logger,
                                    std::shared_ptr<LatestValue<bool>> tamperCh, Clock& clock) {
  auto rt = std::make_shared<Runtime>(Runtime::Private{}, cfgPath, std::move(logger), std::move(tamperCh), clock);
  // The order matters: each real service removes what an earlier run left as it is built.
  rt->dnsManager = newDNSManagerHook(rt->logger);
  rt->dnsLeakGuard = newDNSLeakGuardHook();
  rt->webProxyMgr = newWebProxyManagerHook(rt->logger);
  rt->killSwitch = newKillSwitchHook();
  rt->postureManager = newPostureManagerHook(rt->logger);
  rt->engine = NewEngine(*rt);
  return rt;
}

// ---- start-up ----

void Runtime::Start(const Context& ctx) {
  {
    std::lock_guard lock(engineMu);
    parentCtx = ctx;
  }
  clearStaleDNSOnStartup();
  recoverStaleWebProxyOnStartup();

  auto loaded = config::Load(cfgPath);
  if (!loaded) {
    // Clients then read an empty status until an engine run writes one; a later connect
    // request still starts the engine, whose run loads the configuration again. The periodic
    // tasks need no configuration, and the sampler restores the cached policy once a load
    // succeeds.
    logger->warn("load config for runtime snapshot failed", {{"error", loaded.error()}});
    startRestorePending = true;
    startPeriodicTasks(ctx);
    return;
  }
  const config::Config& cfg = *loaded;

  if (!tlsTrustMgr) tlsTrustMgr = newTrustManagerHook(cfg.StateDir, logger);
  (void)clearManagedTLSTrust("startup residue");
  clearStaleFarwayIPv6OnStartup(cfg.StateDir);

  state::AgentState st;
  if (auto s = state::LoadState(cfg.StateDir)) {
    st = std::move(*s);
  } else {
    logger->warn("state load failed, using empty state", {{"error", s.error()}});
  }

  const bool managed = cfg.Security.ManagedMode;
  const bool compliant = !cfg.Security.TLSPinsRequired() || !cfg.Security.TLSPins.empty();
  ipc::StatusResult seeded = statusTemplate();
  seeded.PolicyVersion = st.PolicyVersion;
  seeded.TunnelIP = extractIP(st.TunnelCIDR);
  seeded.TrustPolicyMode = managed ? "managed" : "standard";
  seeded.TrustPolicyCompliant = compliant;
  if (!compliant) seeded.LastError = "tls_pins_required";

  std::shared_ptr<api::DevicePolicy> cached = cachedPolicyOf(st);
  {
    std::unique_lock lock(mu);
    if (ipcStatusReported) {
      seeded.UserIPCAvailable = status.UserIPCAvailable;
      seeded.UserIPCReason = status.UserIPCReason;
    }
    status = std::move(seeded);
    iface = cfg.WireGuard.Interface;
    if (!st.UpdatedAt.empty()) lastPolicySync = st.UpdatedAt;
    if (cached) devicePolicy = cached;
  }
  if (cached) announceCachedPolicy(*cached);

  refreshDNSConflicts();

  const bool policyAutoConnect = cached && cached->AutoConnect == kEnforceOn;
  if (!cfg.Preferences.AutoConnect && policyAutoConnect) {
    logger->info("cached device policy requires auto_connect, overriding local preference");
  }
  if (cfg.Preferences.AutoConnect || policyAutoConnect) {
    // A cached "enforce_off" does not stop the local preference: the policy applies again
    // when the first configuration arrives.
    logger->info("auto-connect enabled, starting engine automatically");
    engine->StartEngine();
  } else {
    logger->info("daemon ready, waiting for Connect command");
  }

  restoreKillSwitch(cfg, cached.get());
  startPeriodicTasks(ctx);
}

void Runtime::startPeriodicTasks(const Context& ctx) {
  goTracked([this, ctx] { runSampler(ctx); });
  goTracked([this, ctx] { runPostureTask(ctx); });
}

std::shared_ptr<api::DevicePolicy> Runtime::cachedPolicyOf(const state::AgentState& st) {
  if (!st.DevicePolicy) return nullptr;
  auto cached = std::make_shared<api::DevicePolicy>();
  cached->AutoConnect = st.DevicePolicy->AutoConnect;
  cached->DisableDisconnect = st.DevicePolicy->DisableDisconnect;
  cached->TamperProtection = st.DevicePolicy->TamperProtection;
  cached->KillSwitch = st.DevicePolicy->KillSwitch;
  return cached;
}

void Runtime::announceCachedPolicy(const api::DevicePolicy& cached) {
  logger->info("cached device policy loaded", {{"auto_connect", cached.AutoConnect},
                                                {"disable_disconnect", cached.DisableDisconnect},
                                                {"tamper_protection", cached.TamperProtection},
                                                {"kill_switch", cached.KillSwitch}});
  if (cached.TamperProtection == kEnforceOn && tamperCh) tamperCh->offer(true);
}

void Runtime::restoreKillSwitch(const config::Config& cfg, const api::DevicePolicy* cached) {
  if (!killSwitch) return;
  killSwitch->SetTunnelInterface(cfg.WireGuard.Interface);
  if (!cfg.ControlPlane.URL.empty()) killSwitch->SetControlPlaneHost(cfg.ControlPlane.URL);
  if (cached == nullptr || cached->KillSwitch != kEnforceOn) return;
  logger->info("restoring kill switch from cached device policy");
  if (auto en = killSwitch->Enable(); !en) {
    if (errors::is(en.error(), ErrControlPlaneUnresolved)) {
      logger->warn("kill switch enabled but control plane unresolved, maintenance ticker will retry");
    } else {
      logger->error("failed to restore kill switch from cached policy", {{"error", en.error()}});
    }
  }
}

void Runtime::retryStartupRestore() {
  if (!startRestorePending.load()) return;
  auto loaded = config::Load(cfgPath);
  if (!loaded) return;
  bool pending = true;
  if (!startRestorePending.compare_exchange_strong(pending, false)) return;  // another caller did it
  const config::Config& cfg = *loaded;
  logger->info("configuration loaded after start-up, restoring the cached device policy");
  state::AgentState st;
  if (auto s = state::LoadState(cfg.StateDir)) {
    st = std::move(*s);
  } else {
    logger->warn("state load failed, using empty state", {{"error", s.error()}});
  }
  std::shared_ptr<api::DevicePolicy> cached = cachedPolicyOf(st);
  {
    std::unique_lock lock(mu);
    if (iface.empty()) iface = cfg.WireGuard.Interface;
    // A policy applied since Start is newer than the cache, and its enforcement has done
    // what the restore would.
    if (devicePolicy) {
      cached = nullptr;
    } else if (cached) {
      devicePolicy = cached;
    }
  }
  if (cached) announceCachedPolicy(*cached);
  restoreKillSwitch(cfg, cached.get());
}

void Runtime::runSampler(const Context& ctx) {
  Ticker ticker = clock.newTicker(kSamplerInterval);
  for (;;) {
    bool tick = false;
    Select sel;
    sel.recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint>) { tick = true; });
    sel.done(ctx, [] {});
    (void)sel.wait();
    if (!tick || ctx.isDone()) break;
    retryStartupRestore();
    sampleWG(tunnelIfaceName());
    engine->evaluateExitHealth();
    engine->evaluateExitFailover(clock.now());
  }
  ticker.stop();
}

void Runtime::runPostureTask(const Context& ctx) {
  collectPosture(ctx);
  Ticker ticker = clock.newTicker(kPostureInterval);
  for (;;) {
    bool tick = false;
    Select sel;
    sel.recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint>) { tick = true; });
    sel.done(ctx, [] {});
    (void)sel.wait();
    if (!tick || ctx.isDone()) break;
    collectPosture(ctx);
  }
  ticker.stop();
}

void Runtime::Wait() { wg.wait(); }

void Runtime::goTracked(std::function<void()> fn) {
  // Counted before it starts, so that Wait cannot miss it; a task that never started is
  // counted out again, or Wait would never return.
  wg.add(1);
  try {
    // The task keeps the Runtime alive until it has counted itself out.
    startThreadHook([self = shared_from_this(), fn = std::move(fn)] {
      fn();
      self->wg.done();
    });
  } catch (const std::system_error& e) {
    wg.done();
    logger->error("failed to start task", {{"error", std::string(e.what())}});
  }
}

// ---- start-up clean-ups ----

void Runtime::clearStaleDNSOnStartup() {
  if (!dnsManager) return;
  if (auto st = dnsManager->ClearExitDNS(); !st) {
    logger->debug("clear stale DNS on startup", {{"error", st.error()}});
  }
  std::unique_lock lock(mu);
  appliedDNSServer.clear();
}

void Runtime::clearStaleFarwayIPv6OnStartup(const std::string& stateDir) {
  setFarwayIPv6StateDirHook(stateDir);
  if (auto st = cleanupFarwayIPv6LeftoversHook(logger); !st) {
    logger->error("farway: IPv6 fail-closed routes could not be reconciled at startup", {{"error", st.error()}});
  }
}

void Runtime::recoverStaleWebProxyOnStartup() {
  // An empty applied proxy reverts every user's steering left by an earlier run.
  if (auto* reconciler = dynamic_cast<interactiveUserReconciler*>(webProxyMgr.get())) {
    (void)reconciler->ReconcileInteractiveUser("");
  }
}

Status Runtime::clearManagedTLSTrust(const std::string& reason) {
  if (!tlsTrustMgr) return ok();
  if (auto st = tlsTrustMgr->Clear(); !st) {
    {
      std::unique_lock lock(mu);
      webProxyTrustState = "error";
      webProxyTrustError = st.error().message();
      status.TLSInspectionTrustState = "error";
      status.TLSInspectionTrustError = st.error().message();
    }
    logger->warn("failed to remove SWG TLS inspection trust; will retry", {{"reason", reason}, {"error", st.error()}});
    return st;
  }
  bool hadTrust = false;
  {
    std::unique_lock lock(mu);
    hadTrust = !appliedWebProxyTrust.empty() || !webProxyActiveTrustFingerprint.empty();
    appliedWebProxyTrust.clear();
    appliedWebProxyTrustGeneration = 0;
    webProxyActiveTrustFingerprint.clear();
    webProxyActiveTrustGeneration = 0;
    webProxyPendingTrustFingerprint.clear();
    webProxyPendingTrustGeneration = 0;
    if (!webProxyTrustState.empty()) {
      webProxyTrustState = "disabled";
      webProxyTrustError.clear();
      status.TLSInspectionTrustState = "disabled";
      status.TLSInspectionTrustError.clear();
    }
  }
  if (hadTrust) logger->info("SWG TLS inspection trust removed", {{"reason", reason}});
  return ok();
}

void Runtime::ReconcileInteractiveUser() {
  std::string applied;
  {
    std::shared_lock lock(mu);
    applied = appliedWebProxyURL;
  }
  bool steered = false;
  if (auto* reconciler = dynamic_cast<interactiveUserReconciler*>(webProxyMgr.get())) {
    steered = reconciler->ReconcileInteractiveUser(applied);
  }
  // The next configuration apply then steers the new user and re-applies the trust.
  std::unique_lock lock(mu);
  if (!steered || appliedWebProxyURL != applied) appliedWebProxyURL.clear();
  appliedWebProxyTrust.clear();
}

// ---- last configuration ----

void Runtime::SetLastConfig(std::shared_ptr<const api::ConfigResponse> cfg) {
  std::unique_lock lock(lastPolicyConfigMu);
  lastPolicyConfig = std::move(cfg);
}

std::shared_ptr<const api::ConfigResponse> Runtime::GetLastConfig() const {
  std::shared_lock lock(lastPolicyConfigMu);
  return lastPolicyConfig;
}

// ---- hooks ----

namespace {
template <class F>
F loadHook(std::mutex& mu, const F& hook) {
  std::lock_guard lock(mu);
  return hook;
}
template <class F>
void storeHook(std::mutex& mu, F& hook, F fn) {
  std::lock_guard lock(mu);
  hook = std::move(fn);
}
}  // namespace

void Runtime::SetAuthCompleteHook(IdentityHook fn) { storeHook(authCompleteHookMu, authCompleteHook, std::move(fn)); }

void Runtime::fireAuthCompleteHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
  if (auto fn = loadHook(authCompleteHookMu, authCompleteHook)) fn(tenantID, agentID, std::move(tokenFn));
}

void Runtime::SetConfigAppliedHook(IdentityHook fn) {
  storeHook(configAppliedHookMu, configAppliedHook, std::move(fn));
}

void Runtime::fireConfigAppliedHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
  if (tenantID.empty() || agentID.empty() || !tokenFn) return;
  if (auto fn = loadHook(configAppliedHookMu, configAppliedHook)) fn(tenantID, agentID, std::move(tokenFn));
}

void Runtime::SetNetworkChangeHook(std::function<void()> fn) {
  storeHook(networkChangeHookMu, networkChangeHook, std::move(fn));
}

void Runtime::fireNetworkChangeHook() {
  if (auto fn = loadHook(networkChangeHookMu, networkChangeHook)) std::thread(std::move(fn)).detach();
}

void Runtime::SetFarwayRestoreHook(std::function<void()> fn) {
  storeHook(farwayRestoreHookMu, farwayRestoreHook, std::move(fn));
}

void Runtime::fireFarwayRestoreHook() {
  if (auto fn = loadHook(farwayRestoreHookMu, farwayRestoreHook)) fn();
}

void Runtime::SetFarwayRoutingChangedHook(RoutingChangedHook fn) {
  storeHook(farwayRoutingChangedHookMu, farwayRoutingChangedHook, std::move(fn));
}

void Runtime::fireFarwayRoutingChangedHook(const Context& ctx, std::shared_ptr<api::Client> client) {
  if (auto fn = loadHook(farwayRoutingChangedHookMu, farwayRoutingChangedHook)) {
    std::thread([fn = std::move(fn), ctx, client = std::move(client)] { fn(ctx, client); }).detach();
  }
}

void Runtime::SetFarwayStatusProvider(FarwayStatusProvider fn) {
  storeHook(farwayStatusFnMu, farwayStatusFn, std::move(fn));
}

FarwayPlacement Runtime::farwayStatus() {
  if (auto fn = loadHook(farwayStatusFnMu, farwayStatusFn)) return fn();
  return {};
}

void Runtime::noteNetworkChangeWhileStopped() {
  std::unique_lock lock(mu);
  networkChangeWhileStopped = true;
}

bool Runtime::consumeNetworkChangeWhileStopped() {
  std::unique_lock lock(mu);
  return std::exchange(networkChangeWhileStopped, false);
}

// ---- login-transition lock ----

bool Runtime::tryLockLoginTransition() {
  bool expected = false;
  return loginTransitionHeld.compare_exchange_strong(expected, true);
}

void Runtime::unlockLoginTransition() { loginTransitionHeld.store(false); }

Status Runtime::lockLoginTransition(const Context& ctx) {
  while (!tryLockLoginTransition()) {
    if (auto st = clock.sleep(ctx, kLoginTransitionPoll); !st) return st;
  }
  return ok();
}

Result<std::pair<Context, uint64_t>> Runtime::beginLoginTransition(const Context& ctx) {
  if (auto st = lockLoginTransition(ctx); !st) return fail(st.error());
  auto [tctx, cancel] = withCancel(ctx);
  std::lock_guard lock(loginTransitionStateMu);
  loginTransitionCancel = std::move(cancel);
  return std::pair{tctx, ++loginTransitionGeneration};
}

void Runtime::finishLoginTransition(uint64_t generation) {
  CancelFunc cancel;
  {
    std::lock_guard lock(loginTransitionStateMu);
    // A superseded transition must not cancel the context of the one that followed it.
    if (generation == loginTransitionGeneration) cancel = std::exchange(loginTransitionCancel, nullptr);
  }
  if (cancel) cancel();
  unlockLoginTransition();
}

void Runtime::cancelLoginTransition() {
  CancelFunc cancel;
  {
    std::lock_guard lock(loginTransitionStateMu);
    cancel = loginTransitionCancel;
  }
  if (cancel) cancel();
}

Status Runtime::lockLoginTransitionForLogout(const Context& ctx) {
  while (!tryLockLoginTransition()) {
    cancelLoginTransition();
    if (auto st = clock.sleep(ctx, kLoginTransitionPoll); !st) return st;
  }
  return ok();
}

Status Runtime::cancelLoginAndWait(const Context& ctx) {
  std::shared_ptr<daemon::loginSession> session;
  {
    std::lock_guard lock(loginMu);
    session = std::exchange(loginSession, nullptr);
    if (session && session->cancel) session->cancel();
  }
  if (!session) return ok();
  auto done = session->done.recv(ctx);
  if (!done) return fail(done.error());
  return ok();
}

// ---- small accessors ----

std::string Runtime::tunnelIfaceName() const {
  std::shared_lock lock(mu);
  return iface.empty() ? std::string(kDefaultTunnelIface) : iface;
}

bool Runtime::UserDisconnected() const {
  std::shared_lock lock(mu);
  return userDisconnected;
}

// ---- Farway support ----

std::vector<std::string> Runtime::farwayBypassDestinations() const {
  std::vector<std::string> out;
  auto add = [&out](std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto addr = platform::Addr::parse(host);
    if (!addr) return;
    std::string text = addr->str();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  auto hostOf = [](const std::string& hostPort) -> std::string {
    if (auto hp = security::splitHostPort(hostPort)) return hp->first;
    return hostPort;
  };
  if (auto cfg = GetLastConfig()) {
    for (const auto& server : cfg->STUNServers) add(hostOf(server));
    for (const auto& peer : cfg->Peers) {
      if (!peer.Endpoint.empty()) add(hostOf(peer.Endpoint));
      for (const auto& cand : peer.Candidates) add(cand.IP);
    }
  }
  std::shared_ptr<wg::Manager> mgr;
  {
    std::shared_lock lock(mu);
    mgr = wgMgr;
  }
  if (mgr) {
    for (const auto& ip : mgr->GetControlPlaneIPs()) add(ip);
  }
  return out;
}

}  // namespace torvane::daemon
