#include "internal/daemon/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime_wiring.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/security/transport.hpp"

namespace torvane::daemon {

namespace {

using state::kEnforceOn;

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

std::shared_ptr<api::DevicePolicy> cachedDevicePolicy(const state::AgentState& st) {
  if (!st.DevicePolicy) return nullptr;
  auto p = std::make_shared<api::DevicePolicy>();
  p->AutoConnect = st.DevicePolicy->AutoConnect;
  p->DisableDisconnect = st.DevicePolicy->DisableDisconnect;
  p->TamperProtection = st.DevicePolicy->TamperProtection;
  p->KillSwitch = st.DevicePolicy->KillSwitch;
  return p;
}

// Whether Start will raise the kill switch from the cached device policy: read as Start
// reads it, so that false means Start enforces nothing either.
bool cachedPolicyEnforcesKillSwitch(const std::string& cfgPath) {
  auto cfg = config::Load(cfgPath);
  if (!cfg) return false;
  auto st = state::LoadState(cfg->StateDir);
  return st && st->DevicePolicy && st->DevicePolicy->KillSwitch == kEnforceOn;
}

bool farwayPolicyAvailable(const api::ConfigResponse* cfg) {
  if (cfg == nullptr || !cfg->Exit) return false;
  if (!cfg->Exit->AllowedPublicPopIDs.empty()) return true;
  const std::string pref = text::toLower(text::trimSpace(cfg->Exit->PublicPathPreference));
  return pref == "public_only" || pref == "prefer_public";
}

// ---- construction ----

Runtime::Runtime(Private, std::string cfgPathArg, log::LoggerPtr loggerArg, std::shared_ptr<LatestValue<bool>> tamper,
                 Services services, Clock& clockArg)
    : cfgPath(std::move(cfgPathArg)),
      logger(loggerArg ? std::move(loggerArg) : log::New("info")),
      clock(clockArg),
      dnsManager(std::move(services.dnsManager)),
      tamperCh(std::move(tamper)),
      setFarwayIPv6StateDir(std::move(services.setFarwayIPv6StateDir)),
      cleanupFarwayIPv6Leftovers(std::move(services.cleanupFarwayIPv6Leftovers)),
      engine(services.engine ? std::move(services.engine) : NewEngine(*this)),
      sessionLoop(services.session ? std::move(services.session) : NewSessionLoop(*this)),
      managerStats(std::move(services.managerStats)),
      rebindWGSocket(std::move(services.rebindWGSocket)),
      discoverPublicEndpoint(std::move(services.discoverPublicEndpoint)),
      startThread(std::move(services.startThread)),
      consoleUsers(std::move(services.consoleUsers)),
      hostServices(withRealHostServices(std::move(services.host))),
      dns({.logger = logger,
           .dnsManager = dnsManager,
           .leakGuard = std::move(services.dnsLeakGuard),
           .newProxy = std::move(services.newDNSProxy),
           .newBlockPage = std::move(services.newBlockPageServer),
           .clock = clock,
           .runRefs = runRefs,
           .poolUnavailable = [this](const api::DNSResolverPolicy* p) { return board_.resolverPoolUnavailable(p); },
           .tunnelIface = [this] { return tunnelIfaceName(); },
           .egressIface = [this] { return killSwitch_.egressInterface(); }}),
      dnsWatch({.logger = logger,
                .clock = clock,
                .dnsManager = dnsManager,
                .steering = dns,
                .runRefs = runRefs,
                .applyMu = applyMu,
                .engineRunning = [this] { return board_.engineRunning(); },
                .reassertNetwork =
                    [this](const std::shared_ptr<wg::Manager>& mgr) { recovery_.reassertNetworkConfig(logger, mgr); }}),
      webProxy({.clock = clock,
                .logger = logger,
                .proxies = std::move(services.webProxyMgr),
                .trust = std::move(services.tlsTrustMgr),
                .probe = std::move(services.webProxyProbe),
                .handshakes = std::move(services.webProxyHandshakes),
                .runRefs = runRefs}),
      posture_({.clock = clock,
                .logger = logger,
                .manager = std::move(services.postureManager),
                .board = board_,
                .stopEngineIfRunning = [this] { return stopEngineIfRunning(); }}),
      exitRouting_(RuntimeWiring::exitRouting(*this)),
      pathHealth(RuntimeWiring::pathHealth(*this)),
      verifier(RuntimeWiring::verifier(*this, services.killSwitch)),
      devicePolicy(RuntimeWiring::devicePolicy(*this, services.killSwitch)),
      killSwitch_({.logger = logger,
                   .clock = clock,
                   .killSwitch = std::move(services.killSwitch),
                   .policyEnforces = [this] { return board_.killSwitchEnforced(); },
                   .goTracked = [this](std::function<void()> fn) { goTracked(std::move(fn)); }}),
      recovery_(RuntimeWiring::recovery(*this)) {
  // A task started before Start (a sign-in through the pipe) still ends with the Runtime.
  engineCtl.setParent(life.first);
}

Runtime::~Runtime() {
  life.second();
  if (endStarted) endStarted();
  if (!tasks.waitFor(kTaskStopLimit)) {
    logger->error("tasks still running after the runtime cancelled them, waiting for them",
                  {{"running", tasks.running()}});
    tasks.wait();
  }
  // The tasks a test's start ran elsewhere.
  wg.wait();
}

std::shared_ptr<Runtime> NewRuntime(const std::string& cfgPath, log::LoggerPtr logger,
                                    std::shared_ptr<LatestValue<bool>> tamperCh, Services services, Clock& clock) {
  if (!logger) logger = log::New("info");
  // The order matters: each real service removes what an earlier run left as it is built.
  if (!services.dnsManager) services.dnsManager = NewDNSManager(logger);
  if (!services.dnsLeakGuard) services.dnsLeakGuard = NewDNSLeakGuard();
  if (!services.webProxyMgr) services.webProxyMgr = NewWebProxyManager(logger);
  if (!services.killSwitch) {
    // After a crash with the switch enforced, its rules are still in force, and Start raises
    // it again at once: deleted here, they would leave the computer open until then.
    services.killSwitch = NewKillSwitch(
        logger, cachedPolicyEnforcesKillSwitch(cfgPath) ? Leftovers::keepUntilEnable : Leftovers::remove);
  }
  if (!services.postureManager) services.postureManager = NewPostureManager(logger);
  if (!services.setFarwayIPv6StateDir) services.setFarwayIPv6StateDir = SetFarwayIPv6FailClosedStateDir;
  if (!services.cleanupFarwayIPv6Leftovers) services.cleanupFarwayIPv6Leftovers = CleanupFarwayIPv6Leftovers;
  if (!services.newDNSProxy) {
    services.newDNSProxy = [logger](const std::string& upstream) { return NewDNSProxy(upstream, logger); };
  }
  if (!services.newBlockPageServer) services.newBlockPageServer = [logger] { return NewBlockPageServer(logger); };
  if (!services.managerStats) services.managerStats = [](wg::Manager& m) { return m.GetStats(); };
  if (!services.rebindWGSocket) services.rebindWGSocket = [](wg::Manager& m) { return m.RebindSocket(); };
  if (!services.discoverPublicEndpoint) services.discoverPublicEndpoint = DiscoverPublicEndpointListFrom;
  if (!services.consoleUsers && !platform::kConsoleChangesReported) {
    services.consoleUsers = platform::systemConsoleUsers();
  }
  return std::make_shared<Runtime>(Runtime::Private{}, cfgPath, std::move(logger), std::move(tamperCh),
                                   std::move(services), clock);
}

// ---- start-up ----

void Runtime::Start(const Context& parent) {
  // ctx ends with parent, or with this Runtime when it goes first.
  auto [ctx, endCtx] = withCancel(parent);
  endStarted = std::move(endCtx);
  engineCtl.setParent(ctx);
  dns.clearStaleDNSOnStartup();
  webProxy.recoverStale();

  auto loaded = config::Load(cfgPath);
  if (!loaded) {
    // Clients then read an empty status until an engine run writes one; a later connect
    // request still starts the engine, whose run loads the configuration again. The periodic
    // tasks need no configuration, and the sampler restores the cached policy once a load
    // succeeds.
    logger->warn("load config for runtime snapshot failed", {{"error", loaded.error()}});
    // Without this the agent runs on as if nothing were wrong and nobody learns why.
    board_.setLastError(wrap(kLoadConfigContext, loaded.error()).message());
    startRestorePending = true;
    startPeriodicTasks(ctx);
    return;
  }
  const config::Config& cfg = *loaded;

  if (!webProxy.hasTrustManager()) webProxy.adoptTrustManager(NewTrustManager(cfg.StateDir, logger));
  (void)webProxy.clearManagedTrust("startup residue");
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

  const std::shared_ptr<api::DevicePolicy> cached = cachedDevicePolicy(st);
  board_.seed(std::move(seeded), cfg.WireGuard.Interface, st.UpdatedAt, cached);
  if (cached) devicePolicy.announceCachedPolicy(*cached);

  dns.refreshConflicts();
  // Before the engine: the connect's configuration fetch carries the posture, and shares
  // this first collection, the slowest part of a connect, rather than starting its own.
  startPeriodicTasks(ctx);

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

  killSwitch_.restoreKillSwitch(cfg, cached.get());
}

void Runtime::startPeriodicTasks(const Context& ctx) {
  goTracked([this, ctx] { runSampler(ctx); });
  goTracked([this, ctx] { killSwitch_.runRetries(ctx); });
  goTracked([this, ctx] { posture_.runPostureTask(ctx); });
  if (consoleUsers) goTracked([this, ctx] { watchConsoleUser(ctx); });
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
  const std::shared_ptr<api::DevicePolicy> cached =
      board_.restoreAfterConfigLoad(cfg.WireGuard.Interface, cachedDevicePolicy(st));
  if (cached) devicePolicy.announceCachedPolicy(*cached);
  killSwitch_.restoreKillSwitch(cfg, cached.get());
}

void runEvery(Clock& clock, const Context& ctx, Duration interval, const std::function<void()>& fn) {
  Ticker ticker = clock.newTicker(interval);
  for (;;) {
    bool tick = false;
    Select sel;
    sel.recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint>) { tick = true; });
    sel.done(ctx, [] {});
    (void)sel.wait();
    if (!tick || ctx.isDone()) break;
    fn();
  }
  ticker.stop();
}

void Runtime::runSampler(const Context& ctx) {
  runEvery(clock, ctx, kSamplerInterval, [this] {
    retryStartupRestore();
    sampleWG(tunnelIfaceName());
    engine->evaluateExitHealth();
    engine->evaluateExitFailover(clock.now());
  });
}

void Runtime::watchConsoleUser(const Context& ctx) {
  // The user at the screen when the agent started was reconciled with by the start-up.
  auto now = consoleUsers->activeUser();
  std::string seen = now ? now->idText() : std::string();
  runEvery(clock, ctx, kConsoleUserCheck, [this, &seen] { checkConsoleUser(seen); });
}

void Runtime::checkConsoleUser(std::string& seen) {
  auto now = consoleUsers->activeUser();
  std::string id = now ? now->idText() : std::string();
  if (id == seen) return;
  seen = std::move(id);
  // Nobody at the screen any more changes nothing: the steering waits for who comes next.
  if (seen.empty()) return;
  logger->info("console session switch detected, reconciling per-user SWG state");
  ReconcileInteractiveUser();
}

void Runtime::Wait() { wg.wait(); }

void Runtime::goTracked(std::function<void()> fn) {
  if (auto started = tryGoTracked(std::move(fn)); !started) {
    logger->error("failed to start task", {{"error", started.error().message()}});
  }
}

Status Runtime::tryGoTracked(std::function<void()> fn) {
  return startTracked(std::move(fn), [this](std::function<void()> t) { tasks.go(std::move(t)); });
}

Status Runtime::startTracked(std::function<void()> fn, const std::function<void(std::function<void()>)>& start) {
  // Counted before it starts, so that Wait cannot miss it; a task that never started is
  // counted out again, or Wait would never return.
  wg.add(1);
  // The Runtime outlives the task (its destructor joins it), so the task holds it by address.
  auto task = [this, fn = std::move(fn)]() mutable {
    fn();
    // What the task captured goes before Wait can return, so that its owner's last reference
    // is never dropped on this thread after the owner thinks every task has ended.
    fn = nullptr;
    wg.done();
  };
  try {
    if (startThread) {
      startThread(std::move(task), start);
    } else {
      start(std::move(task));
    }
  } catch (const std::system_error& e) {
    wg.done();
    return fail(e.what());
  }
  return ok();
}

// ---- start-up clean-ups ----

void Runtime::clearStaleFarwayIPv6OnStartup(const std::string& stateDir) {
  setFarwayIPv6StateDir(stateDir);
  if (auto st = cleanupFarwayIPv6Leftovers(logger); !st) {
    logger->error("farway: IPv6 fail-closed routes could not be reconciled at startup", {{"error", st.error()}});
  }
}

void Runtime::ReconcileInteractiveUser() { webProxy.reconcileInteractiveUser(); }

// ---- last configuration ----

void Runtime::SetLastConfig(std::shared_ptr<const api::ConfigResponse> cfg) { runRefs.setPolicyConfig(std::move(cfg)); }

std::shared_ptr<const api::ConfigResponse> Runtime::GetLastConfig() const { return runRefs.policyConfig(); }

// ---- hooks ----

void Runtime::SetAuthCompleteHook(IdentityHook fn) { authCompleteHook.set(std::move(fn)); }

void Runtime::fireAuthCompleteHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
  (void)authCompleteHook.fire(tenantID, agentID, std::move(tokenFn));
}

void Runtime::SetConfigAppliedHook(IdentityHook fn) { configAppliedHook.set(std::move(fn)); }

void Runtime::fireConfigAppliedHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
  if (tenantID.empty() || agentID.empty() || !tokenFn) return;
  (void)configAppliedHook.fire(tenantID, agentID, std::move(tokenFn));
}

void Runtime::SetNetworkChangeHook(std::function<void()> fn) { networkChangeHook.set(std::move(fn)); }

void Runtime::fireNetworkChangeHook() {
  if (auto fn = networkChangeHook.get()) goTracked(std::move(fn));
}

void Runtime::SetFarwayRestoreHook(std::function<void()> fn) { farwayRestoreHook.set(std::move(fn)); }

void Runtime::SetFarwayRestoreWanted(std::function<bool()> fn) { farwayRestoreWanted.set(std::move(fn)); }

void Runtime::fireFarwayRestoreHook() { (void)farwayRestoreHook.fire(); }

void Runtime::SetFarwayRoutingChangedHook(RoutingChangedHook fn) { farwayRoutingChangedHook.set(std::move(fn)); }

void Runtime::fireFarwayRoutingChangedHook(const Context& ctx, std::shared_ptr<api::Client> client) {
  if (auto fn = farwayRoutingChangedHook.get()) {
    goTracked([fn = std::move(fn), ctx, client = std::move(client)] { fn(ctx, client); });
  }
}

void Runtime::SetFarwayStatusProvider(FarwayStatusProvider fn) { farwayStatusFn.set(std::move(fn)); }

FarwayPlacement Runtime::farwayStatus() { return farwayStatusFn.fire().value_or(FarwayPlacement{}); }

// ---- small accessors ----

std::string Runtime::tunnelIfaceName() const {
  std::string name = board_.iface();
  return name.empty() ? std::string(kDefaultTunnelIface) : name;
}

void Runtime::noteDisconnectedAfterAccountChange() { board_.markDisconnectedAfterAccountChange(); }

std::shared_ptr<failoverSupervisor> Runtime::activeFailoverSupervisor() const { return runRefs.supervisor(); }

std::shared_ptr<const api::ConfigResponse> Runtime::lastAppliedAPIConfig() const { return runRefs.config(); }

bool Runtime::UserDisconnected() const { return board_.userDisconnected(); }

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
    if (auto hp = platform::splitHostPort(hostPort)) return hp->first;
    return hostPort;
  };
  if (auto cfg = GetLastConfig()) {
    for (const auto& server : cfg->STUNServers) add(hostOf(server));
    for (const auto& peer : cfg->Peers) {
      if (!peer.Endpoint.empty()) add(hostOf(peer.Endpoint));
      for (const auto& cand : peer.Candidates) add(cand.IP);
    }
  }
  if (const std::shared_ptr<wg::Manager> mgr = runRefs.manager()) {
    for (const auto& ip : mgr->GetControlPlaneIPs()) add(ip);
  }
  return out;
}

}  // namespace torvane::daemon
