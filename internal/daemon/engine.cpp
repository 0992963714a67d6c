// The engine's life: starting its task (also while a previous one drains), retrying failed
// runs with backoff, which failures end it for good, the fixed teardown, the user's connect
// and disconnect with their policy refusals, restarts, the rate-limited recovery restart, and
// the resets for a sign-out and an account switch.
#include <algorithm>
#include <array>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kEnforceOn = "enforce_on";
constexpr std::string_view kEnforceOff = "enforce_off";

// Case-insensitive markers of a failure that retrying cannot mend.
constexpr std::array<std::string_view, 7> kPermanentMarkers = {
    "not logged in",       "login required",     "revoked", "posture_violation",
    "posture_quarantine", "key_mismatch", "public key does not match",
};

// Codes a failed run leaves in last_error that clients act on: a permanent stop keeps them
// rather than replacing them with the error's text.
bool isSessionErrorCode(const std::string& e) {
  return e == "key_mismatch" || e == "login_required" || e == "unauthorized" || e == "revoked";
}

// A run that ends because nobody has signed in yet: the engine waits for a sign-in, which is
// the normal state of a fresh install and no fault.
bool isSignedOutError(const Error& err) { return errors::is(err, ErrNotLoggedIn); }

// The engine a Runtime gives its start-up, sampler and shutdown.
}  // namespace

class RuntimeEngine final : public Engine {
 public:
  explicit RuntimeEngine(Runtime& rt) : rt_(rt) {}
  void StartEngine() override { rt_.StartEngine(); }
  void stopEngineInternal() override { rt_.stopEngineInternal(); }
  void evaluateExitHealth() override { rt_.evaluateExitHealth(rt_.logger); }
  // The automatic exit failover belongs to path resilience, which is not part of this build.
  void evaluateExitFailover(TimePoint) override {}

 private:
  Runtime& rt_;
};

std::shared_ptr<Engine> NewEngine(Runtime& rt) { return std::make_shared<RuntimeEngine>(rt); }

bool isPermanentError(const std::optional<Error>& err) {
  if (!err) return false;
  if (errors::is(*err, ErrAgentRevoked)) return true;
  const std::string lower = text::toLower(err->message());
  for (auto marker : kPermanentMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return lower.find("access token expired") != std::string::npos &&
         lower.find("no refresh token") != std::string::npos;
}

// ---- transitions ----

void Runtime::StartEngine() {
  MutexLock transition(engineCtl.transitionMutex());
  startEngine();
}

Status Runtime::StartEngineUser() {
  MutexLock transition(engineCtl.transitionMutex());
  {
    ReaderLock lock(mu);
    if (devicePolicy && devicePolicy->AutoConnect == kEnforceOff) {
      logger->warn("connect blocked by device policy (auto_connect=enforce_off)");
      return fail(ErrConnectBlocked);
    }
  }
  // A broken agent.yaml would fail the run at once: the user learns it from the connect itself,
  // not from an engine that quietly waits for the file to change.
  if (auto loaded = config::Load(cfgPath); !loaded) {
    Error err = wrap(kLoadConfigContext, loaded.error());
    logger->warn("connect refused: configuration cannot be loaded", {{"error", err}});
    WriterLock lock(mu);
    status.LastError = err.message();
    return fail(std::move(err));
  }
  clearPostureViolationForUserRetry();
  {
    WriterLock lock(mu);
    userDisconnected = false;
    noteSessionAuthenticatedLocked();
  }
  startEngine();
  return ok();
}

Status Runtime::StopEngine(bool userInitiated) {
  MutexLock transition(engineCtl.transitionMutex());
  if (userInitiated) {
    WriterLock lock(mu);
    if (devicePolicy && devicePolicy->DisableDisconnect == kEnforceOn) {
      logger->warn("disconnect blocked by device policy (disable_disconnect=enforce_on)");
      return fail(ErrDisconnectBlocked);
    }
    userDisconnected = true;
  }
  stopEngineInternal();
  // The user chose to be offline: a kill switch the policy enforces would otherwise leave
  // the computer without any network.
  if (userInitiated) lowerKillSwitch("disabling kill switch on user disconnect");
  return ok();
}

void Runtime::RestartEngine() {
  MutexLock transition(engineCtl.transitionMutex());
  {
    WriterLock lock(mu);
    userDisconnected = false;
  }
  stopEngineInternal();
  startEngine();
}

void Runtime::restartEngineForRecovery(const std::string& reason) {
  MutexLock transition(engineCtl.transitionMutex());
  {
    ReaderLock lock(mu);
    if (userDisconnected || !engineRunning) {
      logger->info("post-network-change: engine restart skipped, engine no longer running", {{"reason", reason}});
      return;
    }
  }
  stopEngineInternal();
  startEngine();
}

bool Runtime::requestRecoveryRestart(const std::string& reason) {
  const TimePoint now = clock.now();
  TimePoint suppressedBy{};
  {
    WriterLock lock(mu);
    if (lastRecoveryRestart != TimePoint{} && now - lastRecoveryRestart < recoveryRestartCooldown) {
      suppressedBy = lastRecoveryRestart;
    } else {
      lastRecoveryRestart = now;
    }
  }
  if (suppressedBy != TimePoint{}) {
    logger->info("post-network-change: engine restart suppressed by cooldown",
                 {{"reason", reason}, {"last_restart", text::formatRFC3339(suppressedBy)}});
    return false;
  }
  logger->warn("post-network-change: escalating to engine restart", {{"reason", reason}, {"routes", "[]"}});
  // In a task of its own: the caller is the engine task that the restart stops. Wait joins it;
  // the shutdown holds no transition lock while it waits.
  goTracked([this, reason] { restartEngineForRecovery(reason); });
  return true;
}

bool Runtime::DisconnectBlockedByPolicy() const {
  ReaderLock lock(mu);
  return devicePolicy && devicePolicy->DisableDisconnect == kEnforceOn;
}

Status Runtime::WaitForEngineStop(const Context& ctx) {
  std::optional<Chan<std::monostate>> done = engineCtl.runDone();
  if (!done) return ok();
  if (auto r = done->recv(ctx); !r) return fail(r.error());
  return ok();
}

// ---- starting ----

void Runtime::startEngine() {
  MutexLock lock(engineCtl.runMutex());
  startEngineLocked();
}

void Runtime::startEngineLocked() {
  if (postureAccessBlocked()) {
    logger->warn("engine start blocked by posture enforcement");
    return;
  }
  // Any engine start, now or queued, ends a trusted-network pause.
  endTrustedNetworkWatch();
  if (engineCtl.runActiveLocked()) {
    logger->debug("startEngineLocked: engine already running, skipping");
    return;
  }
  if (engineCtl.drainingLocked()) {
    engineCtl.queueStartLocked();
    logger->info("startEngineLocked: previous engine still draining, start queued");
    WriterLock lock(mu);
    status.ConnectionState = "connecting";
    status.LastError.clear();
    return;
  }
  const Context parent = engineCtl.parentLocked();
  if (parent.isDone()) {
    logger->warn("startEngineLocked: daemon shutting down, not starting engine");
    return;
  }
  prepareFreshEngineAttempt();
  logger->info("starting engine task");
  {
    WriterLock lock(mu);
    engineRunning = true;
    status.ConnectionState = "connecting";
    status.LastError.clear();
  }
  auto [ctx, cancel] = withCancel(parent);
  Chan<std::monostate> done(0);
  engineCtl.beginRunLocked(std::move(cancel), done);
  goTracked([this, ctx, done] {
    runEngineWithReconnect(ctx);
    finishEngineRun(done);
  });
}

void Runtime::finishEngineRun(const Chan<std::monostate>& done) {
  {
    MutexLock lock(engineCtl.runMutex());
    if (engineCtl.endRunLocked(done)) {
      logger->info("finishEngineRun: starting queued engine run");
      startEngineLocked();
    }
  }
  // Only now: a waiter wakes after the queued run, if any, has been started.
  done.close();
}

// ---- the engine task ----

void Runtime::runEngineWithReconnect(const Context& ctx) {
  Duration delay = kInitialReconnectDelay;
  int failures = 0;
  for (;;) {
    if (ctx.isDone()) {
      logger->info("engine context canceled, stopping reconnect loop");
      cleanupAfterEngineStop();
      return;
    }
    noteEngineAttempt(failures);
    const Status result = runMain(ctx);
    if (engineRunFinished(ctx, result)) return;
    const Error& err = result.error();
    if (errors::is(err, config::ErrConfigParse)) {
      if (!waitOutUnparsableConfig(ctx, err)) return;
      // An edited file starts afresh rather than inheriting the backoff of earlier faults.
      delay = kInitialReconnectDelay;
      ++failures;
      continue;
    }
    if (isPermanentError(err)) {
      stopOnPermanentError(err);
      return;
    }
    if (!backOffAfterTransientError(ctx, err, delay, failures)) return;
    delay = std::min(delay * 2, kReconnectDelayCap);
    ++failures;
  }
}

void Runtime::noteEngineAttempt(int failures) {
  logger->info("runMain starting", {{"attempt", failures + 1}});
  if (failures == 0) return;
  WriterLock lock(mu);
  status.ConnectionState = "reconnecting";
  status.LastError = fmt::format("reconnecting (attempt {})", failures + 1);
}

bool Runtime::engineRunFinished(const Context& ctx, const Status& result) {
  if (ctx.isDone()) {
    logger->info("engine stopped by user request");
  } else if (result) {
    logger->info("runMain exited cleanly");
  } else {
    return false;
  }
  cleanupAfterEngineStop();
  return true;
}

bool Runtime::waitOutUnparsableConfig(const Context& ctx, const Error& err) {
  logger->warn("configuration cannot be parsed, waiting for the file to change", {{"error", err}});
  {
    WriterLock lock(mu);
    status.ConnectionState = "reconnecting";
    status.LastError = err.message();
  }
  prepareFreshEngineAttempt();
  if (waitForConfigChange(ctx)) return true;
  logger->info("engine canceled while waiting for the configuration");
  cleanupAfterEngineStop();
  return false;
}

void Runtime::stopOnPermanentError(const Error& err) {
  if (isSignedOutError(err)) {
    logger->info("runMain failed with permanent error, not retrying", {{"error", err}});
  } else {
    logger->warn("runMain failed with permanent error, not retrying", {{"error", err}});
  }
  {
    WriterLock lock(mu);
    engineRunning = false;
    status.ConnectionState = "disconnected";
    if (!isSessionErrorCode(status.LastError)) status.LastError = err.message();
  }
  if (CancelFunc cancel = engineCtl.takeCancel()) cancel();
}

bool Runtime::backOffAfterTransientError(const Context& ctx, const Error& err, Duration delay, int failures) {
  logger->warn("runMain failed with transient error, will retry",
               {{"error", err}, {"backoff", delay}, {"failures", failures + 1}});
  {
    WriterLock lock(mu);
    status.ConnectionState = "reconnecting";
    status.LastError = "connection lost, retrying in " + text::formatDuration(delay);
  }
  prepareFreshEngineAttempt();
  if (clock.sleep(ctx, delay)) return true;
  logger->info("engine canceled during backoff");
  cleanupAfterEngineStop();
  return false;
}

// A broken agent.yaml fails every run the same way until someone edits it; retrying it on the
// backoff only fills the log. Its content is watched instead.
bool Runtime::waitForConfigChange(const Context& ctx) {
  const auto contentOf = [this]() -> std::optional<std::string> {
    auto data = files::readFile(cfgPath);
    return data ? std::optional<std::string>(std::move(*data)) : std::nullopt;
  };
  const std::optional<std::string> failed = contentOf();
  // Mended between the failed load and this read: what is there now is not what failed.
  if (failed && config::parse(*failed)) return true;
  for (;;) {
    if (!clock.sleep(ctx, kConfigChangePoll)) return false;
    if (contentOf() != failed) return true;
  }
}

void Runtime::cleanupAfterEngineStop() {
  {
    WriterLock lock(mu);
    if (engineRunning) {
      engineRunning = false;
      status.ConnectionState = "disconnected";
    }
  }
  if (CancelFunc cancel = engineCtl.takeCancel()) cancel();
}

void Runtime::prepareFreshEngineAttempt() {
  if (const auto punch = runRefs.punch()) punch->ResetSession();
  {
    WriterLock lock(mu);
    // Forgotten, not closed: the previous run closed its manager when it ended.
    runRefs.resetForNewRun();
    exits.forgetRun();
    clearSessionFiguresLocked();
  }
  if (dnsManager) dnsManager->FlushCache();
  wg::ResetDefaultGatewayCache();
  logger->info("engine network session reset before connect attempt");
}

// ---- teardown ----

void Runtime::stopEngineInternal() {
  bool hadExitDNS = false;
  {
    WriterLock lock(mu);
    engineRunning = false;
    status.AgentStatus = "online";
    status.ConnectionState = "disconnected";
    status.Connected = false;
    status.GatewaysTotal = 0;
    status.GatewaysConnected = 0;
    clearGatewayStatusLocked();
    clearSessionFiguresLocked();
    exits.clearMode();

    hadExitDNS = dnsState.forgetSteering();
    status.DNSRedirectError.clear();
  }
  if (hadExitDNS && dnsManager) {
    if (auto st = dnsManager->ClearExitDNS(); !st) {
      logger->warn("failed to clear DNS on engine stop", {{"error", st.error()}});
    }
  }
  revertWebProxyOnTeardown();
  {
    WriterLock lock(mu);
    stopSWGServicesLocked();
  }
  cleanupDNSLeakGuard();
  lowerKillSwitchUnlessEnforced("disabling kill switch on engine stop");

  if (CancelFunc cancel = engineCtl.takeCancelForTeardown()) cancel();

  std::shared_ptr<wg::Manager> mgr = runRefs.takeManager();
  if (mgr) {
    logger->info("tearing down WireGuard interface");
    // A hanging close must not hold the teardown: it goes on in its task past the limit, and
    // only Wait waits for it.
    Chan<std::monostate> closed(1);
    goTracked([mgr, closed] {
      (void)mgr->Close();
      closed.close();
    });
    Timer limit = clock.newTimer(kWireGuardCloseLimit);
    bool done = false;
    Select sel;
    sel.recv<std::monostate>(closed, [&](std::optional<std::monostate>) { done = true; });
    sel.recv<TimePoint>(limit.c(), [](std::optional<TimePoint>) {});
    (void)sel.wait();
    limit.stop();
    if (done) {
      logger->info("WireGuard interface torn down");
    } else {
      logger->warn("WireGuard close timed out after 5s, proceeding anyway");
    }
  }
  logger->info("engine stopped, status set to disconnected");
}

void Runtime::clearAppliedDNSOnTeardown() {
  if (auto st = clearExitDNSAndForget(); !st) {
    logger->warn("failed to clear exit DNS on teardown", {{"error", st.error()}});
  }
}

bool Runtime::killSwitchEnforced() const {
  ReaderLock lock(mu);
  return devicePolicy && devicePolicy->KillSwitch == kEnforceOn;
}

void Runtime::lowerKillSwitchUnlessEnforced(std::string_view logLine) {
  if (!killSwitch || !killSwitch->IsEnabled()) return;
  // Restarts and reconnects pass through here: an enforced switch stays up across them so
  // that no traffic leaves outside the tunnel in between.
  if (killSwitchEnforced()) {
    logger->info("kill switch kept raised: device policy enforces it");
    return;
  }
  lowerKillSwitch(logLine);
}

void Runtime::lowerKillSwitch(std::string_view logLine) {
  if (!killSwitch || !killSwitch->IsEnabled()) return;
  logger->info(logLine);
  (void)killSwitch->Disable();
}

bool Runtime::postureAccessBlocked() const {
  ReaderLock lock(mu);
  return status.AccessDenied && status.AccessDenial &&
         (status.AccessDenial->Reason == "posture_violation" || status.AccessDenial->Reason == "posture_quarantine");
}

// ---- account resets ----

void Runtime::clearGatewayStatusLocked() {
  status.Peers.clear();
  status.GatewayID.clear();
  status.GatewayRegion.clear();
  status.GatewayLat = 0;
  status.GatewayLon = 0;
  status.ExitNodeID.clear();
  status.ExitNodeRegion.clear();
  status.ExitNodeStatus.clear();
}

// Figures of a tunnel that is down would read as live ones: a stopped engine shows none.
void Runtime::clearSessionFiguresLocked() {
  status.RXBytes = 0;
  status.TXBytes = 0;
  status.LatencyMs = 0;
  status.SessionStartTime = 0;
  status.SessionDuration.clear();
}

void Runtime::forgetSessionOfAccountLocked() {
  status.LastError.clear();
  clearGatewayStatusLocked();
  status.ExitEgressIP.clear();
  status.AccessDenied = false;
  status.AccessDenial.reset();
  status.PostureCompliant = false;
  status.PosturePolicyEnabled.reset();
  status.PostureChecks.clear();
  exits.forgetPolicy();
  userDisconnected = false;
  lastPostureVerdictLog.clear();
  postureVerdictApplied = false;
  runRefs.forgetConfig();
  dnsState.clearExitServer();
  authTime = TimePoint{};
  sessionAuthTime = TimePoint{};
}

void Runtime::ResetForLogout() {
  {
    WriterLock lock(mu);
    forgetSessionOfAccountLocked();
    status.TunnelIP.clear();
    status.PolicyVersion.clear();
    exits.forgetChoice();
    lastPolicySync.clear();
    devicePolicy = nullptr;
  }
  SetLastConfig(nullptr);
  setAuthOK(false);
  // The signed-out account's policy no longer holds the computer offline.
  lowerKillSwitch("disabling kill switch on sign-out");
}

Status Runtime::ReloadFromActiveState() {
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(wrap("load config", cfg.error()));
  auto st = state::LoadState(cfg->StateDir);
  if (!st) return fail(wrap("load state", st.error()));

  const std::shared_ptr<api::DevicePolicy> cached = cachedDevicePolicy(*st);
  {
    WriterLock lock(mu);
    forgetSessionOfAccountLocked();
    status.PolicyVersion = st->PolicyVersion;
    status.TunnelIP = extractIP(st->TunnelCIDR);
    status.AgentLat = 0;
    status.AgentLon = 0;
    exits.restoreChoice(st->ExitNodeEnabled, st->SelectedExitNodeID);
    lastPolicySync = st->UpdatedAt;
    devicePolicy = cached;
  }
  if (tamperCh) tamperCh->offer(cached && cached->TamperProtection == kEnforceOn);
  setAuthOK(!st->AgentID.empty() && !st->AccessToken.empty());
  // The kill switch follows the account now in force. An earlier account's enforcement ends
  // here: its policy is gone, and only a policy that enforced the switch would lower it, so
  // the next account's policies (or an account that never connects) would leave it raised.
  restoreKillSwitch(*cfg, cached.get());
  if (!cached || cached->KillSwitch != kEnforceOn) lowerKillSwitchNoLongerEnforced();
  return ok();
}

}  // namespace torvane::daemon
