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

// Case-insensitive markers of a failure that retrying cannot mend.
constexpr std::array<std::string_view, 7> kPermanentMarkers = {
    "not logged in",       "login required",     "revoked", "posture_violation",
    "posture_quarantine", "key_mismatch", "public key does not match",
};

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
  void evaluateExitHealth() override { rt_.exitRouting_.evaluateExitHealth(rt_.logger); }
  void evaluateExitFailover(TimePoint now) override { rt_.exitRouting_.evaluateExitFailover(rt_.logger, now); }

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
  if (board_.connectBlockedByPolicy()) {
    logger->warn("connect blocked by device policy (auto_connect=enforce_off)");
    return fail(ErrConnectBlocked);
  }
  // A broken agent.yaml would fail the run at once: the user learns it from the connect itself,
  // not from an engine that quietly waits for the file to change.
  if (auto loaded = config::Load(cfgPath); !loaded) {
    Error err = wrap(kLoadConfigContext, loaded.error());
    logger->warn("connect refused: configuration cannot be loaded", {{"error", err}});
    board_.setLastError(err.message());
    return fail(std::move(err));
  }
  posture_.clearPostureViolationForUserRetry();
  board_.noteUserConnect();
  startEngine();
  return ok();
}

Status Runtime::StopEngine(bool userInitiated) {
  MutexLock transition(engineCtl.transitionMutex());
  if (userInitiated && !board_.noteUserDisconnect()) {
    logger->warn("disconnect blocked by device policy (disable_disconnect=enforce_on)");
    return fail(ErrDisconnectBlocked);
  }
  stopEngineForTransition();
  // The user chose to be offline: a kill switch the policy enforces would otherwise leave
  // the computer without any network. A lowering that leaves rules does not undo the
  // disconnect: the status says so and the lowering is tried again.
  if (userInitiated) (void)killSwitch_.lowerKillSwitch("disabling kill switch on user disconnect");
  return ok();
}

void Runtime::RestartEngine() {
  MutexLock transition(engineCtl.transitionMutex());
  board_.clearUserDisconnected();
  stopEngineForTransition();
  startEngine();
}

void Runtime::restartEngineForRecovery(const std::string& reason) {
  MutexLock transition(engineCtl.transitionMutex());
  if (!board_.engineRunningForUser()) {
    logger->info("post-network-change: engine restart skipped, engine no longer running", {{"reason", reason}});
    return;
  }
  stopEngineForTransition();
  startEngine();
}

bool Runtime::requestRecoveryRestart(const std::string& reason) {
  const TimePoint now = clock.now();
  if (const std::optional<TimePoint> suppressedBy = board_.claimRecoveryRestart(now, recoveryRestartCooldown)) {
    logger->info("post-network-change: engine restart suppressed by cooldown",
                 {{"reason", reason}, {"last_restart", text::formatRFC3339(*suppressedBy)}});
    return false;
  }
  logger->warn("post-network-change: escalating to engine restart", {{"reason", reason}, {"routes", "[]"}});
  // In a task of its own: the caller is the engine task that the restart stops. Wait joins it;
  // the shutdown holds no transition lock while it waits.
  goTracked([this, reason] { restartEngineForRecovery(reason); });
  return true;
}

bool Runtime::DisconnectBlockedByPolicy() const { return board_.disconnectBlockedByPolicy(); }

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
  if (posture_.postureAccessBlocked()) {
    logger->warn("engine start blocked by posture enforcement");
    return;
  }
  // Any engine start, now or queued, ends a trusted-network pause.
  devicePolicy.endTrustedNetworkWatch();
  if (engineCtl.runActiveLocked()) {
    logger->debug("startEngineLocked: engine already running, skipping");
    return;
  }
  if (engineCtl.drainingLocked()) {
    engineCtl.queueStartLocked();
    logger->info("startEngineLocked: previous engine still draining, start queued");
    board_.markConnecting();
    return;
  }
  const Context parent = engineCtl.parentLocked();
  if (parent.isDone()) {
    logger->warn("startEngineLocked: daemon shutting down, not starting engine");
    return;
  }
  prepareFreshEngineAttempt();
  logger->info("starting engine task");
  board_.markEngineStarted();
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
  board_.markReconnecting(reconnectingNote(failures + 1));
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
  board_.markReconnecting(err.message());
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
  board_.markStoppedByError(err.message());
  if (CancelFunc cancel = engineCtl.takeCancel()) cancel();
}

bool Runtime::backOffAfterTransientError(const Context& ctx, const Error& err, Duration delay, int failures) {
  logger->warn("runMain failed with transient error, will retry",
               {{"error", err}, {"backoff", delay}, {"failures", failures + 1}});
  board_.markReconnecting(retryingNote(delay));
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
  board_.markEngineEnded();
  if (CancelFunc cancel = engineCtl.takeCancel()) cancel();
}

void Runtime::prepareFreshEngineAttempt() {
  if (const auto punch = runRefs.punch()) punch->ResetSession();
  board_.resetForNewRun();
  recovery_.forgetStaleAction();
  if (dnsManager) dnsManager->FlushCache();
  wg::ResetDefaultGatewayCache();
  logger->info("engine network session reset before connect attempt");
}

bool Runtime::unlessRunStopped(const std::function<void()>& effect) {
  MutexLock lock(engineCtl.runMutex());
  if (engineCtl.runStoppedLocked()) return false;
  effect();
  return true;
}

Status Runtime::raiseKillSwitchForRun() {
  Status raised = fail(ErrEngineRunStopped);
  (void)unlessRunStopped([&] { raised = killSwitch_.raiseKillSwitch(); });
  return raised;
}

// ---- teardown ----

void Runtime::stopEngineForTransition() {
  CancelFunc cancel;
  {
    MutexLock lock(engineCtl.runMutex());
    cancel = engineCtl.disownRunLocked();
  }
  tearDownEngine(std::move(cancel));
}

void Runtime::stopEngineInternal() { tearDownEngine(std::nullopt); }

void Runtime::tearDownEngine(std::optional<CancelFunc> taken) {
  const bool hadExitDNS = board_.markEngineStopped();
  if (hadExitDNS && dnsManager) {
    if (auto st = dnsManager->ClearExitDNS(); !st) {
      logger->warn("failed to clear DNS on engine stop", {{"error", st.error()}});
    }
  }
  webProxy.revertOnTeardown();
  dns.stopProxy();
  dns.cleanupLeakGuard();
  killSwitch_.lowerKillSwitchUnlessEnforced("disabling kill switch on engine stop");

  // A transition took the cancel when it disowned the run; the run still sees it only now.
  if (CancelFunc cancel = taken ? std::move(*taken) : engineCtl.takeCancelForTeardown()) cancel();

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


// ---- account resets ----

void Runtime::ResetForLogout() {
  board_.forgetSignedOutAccount();
  SetLastConfig(nullptr);
  setAuthOK(false);
  // The signed-out account's policy no longer holds the computer offline.
  (void)killSwitch_.lowerKillSwitch("disabling kill switch on sign-out");
}

Status Runtime::ReloadFromActiveState() {
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(wrap("load config", cfg.error()));
  auto st = state::LoadState(cfg->StateDir);
  if (!st) return fail(wrap("load state", st.error()));

  const std::shared_ptr<api::DevicePolicy> cached = cachedDevicePolicy(*st);
  board_.adoptActiveAccount(st->PolicyVersion, extractIP(st->TunnelCIDR), st->ExitNodeEnabled, st->SelectedExitNodeID,
                            st->UpdatedAt, cached);
  // The configuration applied last was the previous account's: what the status derives from
  // it (the Farway policy state) holds for no account now in force.
  SetLastConfig(nullptr);
  if (tamperCh) tamperCh->offer(cached && cached->TamperProtection == kEnforceOn);
  setAuthOK(!st->AgentID.empty() && !st->AccessToken.empty());
  // The kill switch follows the account now in force. An earlier account's enforcement ends
  // here: its policy is gone, and only a policy that enforced the switch would lower it, so
  // the next account's policies (or an account that never connects) would leave it raised.
  killSwitch_.restoreKillSwitch(*cfg, cached.get());
  if (!cached || cached->KillSwitch != kEnforceOn) devicePolicy.lowerKillSwitchNoLongerEnforced();
  return ok();
}

}  // namespace torvane::daemon
