#include "internal/daemon/daemon.hpp"

#include "internal/config/config.hpp"
#include "internal/netmon/netmon.hpp"
#include "internal/state/state.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::daemon {

Daemon::Daemon(Private, std::string cfgPathArg, log::LoggerPtr loggerArg, ServicesFactory servicesArg,
               Clock& clockArg, std::function<bool()> usableNetwork)
    : cfgPath(std::move(cfgPathArg)),
      logger(loggerArg ? std::move(loggerArg) : log::New("info")),
      tamperCh(std::make_shared<LatestValue<bool>>()),
      services(std::move(servicesArg)),
      clock(clockArg),
      hasUsableNetwork(usableNetwork ? std::move(usableNetwork) : netmon::HasUsableNetwork) {}

std::shared_ptr<Daemon> New(const std::string& cfgPath, log::LoggerPtr logger, ServicesFactory services,
                            Clock& clock, std::function<bool()> usableNetwork) {
  return std::make_shared<Daemon>(Daemon::Private{}, cfgPath, std::move(logger), std::move(services), clock,
                                  std::move(usableNetwork));
}

std::shared_ptr<Runtime> Daemon::runtime() const {
  MutexLock lock(rtMu);
  return rt;
}

void Daemon::SetLogFilePath(const std::string& path) {
  MutexLock lock(logFileMu);
  logFile = path;
}

std::string Daemon::logFilePath() const {
  MutexLock lock(logFileMu);
  return logFile;
}

bool Daemon::ManagedMode() {
  auto cfg = config::Load(cfgPath);
  return cfg && cfg->Security.ManagedMode;
}

void Daemon::SetIPCStatus(bool available, const std::string& reason) {
  if (auto r = runtime()) r->SetIPCStatus(available, reason);
}

void Daemon::ReconcileInteractiveUser() {
  if (auto r = runtime()) r->ReconcileInteractiveUser();
}

ipc::StatusResult Daemon::GetStatus() {
  auto r = runtime();
  ipc::StatusResult status = r ? r->Snapshot() : ipc::StatusResult{};
  applyFarwayStatusOverlay(status);
  applyUpdateStatus(status);
  return status;
}

void Daemon::installHooks(Runtime& r) {
  // The hooks may run after the Daemon is gone (tasks of the network-change hook are not
  // waited for); they then do nothing.
  std::weak_ptr<Daemon> weak = weak_from_this();
  auto identityHook = [weak](const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
    if (auto d = weak.lock()) {
      d->SetFarwayIdentity(tenantID, agentID, std::move(tokenFn));
      (void)d->ReconcileFarwayFromIdentity();
    }
  };
  r.SetAuthCompleteHook(identityHook);
  r.SetConfigAppliedHook(identityHook);
  r.SetNetworkChangeHook([weak] {
    if (auto d = weak.lock()) d->ReconnectFarway();
  });
  r.SetFarwayRestoreHook([weak] {
    if (auto d = weak.lock()) d->RestoreFarwayRoutes();
  });
  r.SetFarwayRestoreWanted([weak] {
    auto d = weak.lock();
    return d && d->farwayRestoreWanted();
  });
  r.exitRouting().state().setHooks(
      [weak](bool enabled, const std::string& selectedID, bool autoSelected) {
        if (auto d = weak.lock()) d->persistExitPrefs(enabled, selectedID, autoSelected);
      },
      [weak](const std::string& from, const std::string& to, const std::string& reason) {
        if (auto d = weak.lock()) {
          d->logger->info("exit failover side effects", {{"from", from}, {"to", to}, {"reason", reason}});
          (void)d->ReconcileFarwayFromIdentity();
        }
      });
  r.SetFarwayRoutingChangedHook([weak](const Context& ctx, std::shared_ptr<api::Client> client) {
    if (auto d = weak.lock()) d->handleFarwayRoutingChanged(ctx, std::move(client));
  });
  r.SetFarwayStatusProvider([weak]() -> FarwayPlacement {
    if (auto d = weak.lock()) return d->farwayPlacementStatus();
    return {};
  });
}

Status Daemon::RunWithIPC(const Context& ctx, StartIPCFunc start, std::function<void()> serving) {
  // The state package's own warnings (a damaged legacy state file moved aside) belong in the
  // agent's log, where the log command and the diagnostics archive show them.
  const state::ScopedLogger stateLog(logger);
  logger->info("daemon starting", {{"config", cfgPath}});
  offerCachedTamperProtection();

  auto r = NewRuntime(cfgPath, logger, tamperCh, services ? services() : Services{}, clock);
  {
    MutexLock lock(rtMu);
    rt = r;
  }
  installHooks(*r);

  if (start) {
    // Held while the server starts: a RestartIPC in that time waits and then replaces it.
    MutexLock lock(ipcMu);
    startIPC = start;
    logger->info("starting IPC server");
    auto stop = start(logger, *this);
    if (!stop) {
      logger->error("IPC server failed to start", {{"error", stop.error()}});
      // The agent ends here too; what its kill switch kept from an earlier run goes with it.
      r->killSwitchControl().lowerKillSwitchOnShutdown();
      return fail(stop.error());
    }
    logger->info("IPC server started successfully");
    stopIPC = std::move(*stop);
  }
  // The listening socket takes connections from here on; its clients (a "systemctl start"
  // that returns on readiness, then "kelvoctl status") must not find it missing.
  if (serving) serving();

  logger->info("daemon running");
  r->Start(ctx);

  ctx.wait();
  auto reason = ctx.err();
  logger->info("daemon stopping", {{"reason", reason ? reason->message() : std::string()}});

  // The pipe closes before the engine is torn down, and requests still running (a sign-in
  // that changes the account) finish before it too.
  stopIPCServer();
  // A device sign-in that completed now would restart the engine after its teardown.
  (void)r->cancelLoginAndWait(Context::background());
  r->engine->stopEngineInternal();
  r->Wait();
  // Only the engine's own stops keep an enforced switch raised, so that nothing leaves
  // outside the tunnel while it comes back. Kept raised past the agent's end, it would leave
  // the computer without a network until the agent runs again, or for good once the package
  // is removed. Lowered after every task has ended, so that none raises it again. An agent
  // ended for its replacement leaves it to the new program, which takes it over.
  if (keepEnforcedKillSwitch.load()) {
    r->killSwitchControl().lowerKillSwitchUnlessEnforced("disabling kill switch on agent shutdown");
  } else {
    r->killSwitchControl().lowerKillSwitchOnShutdown();
  }
  // A server that RestartIPC started during the teardown.
  stopIPCServer();
  return ok();
}

void Daemon::offerCachedTamperProtection() {
  // Without a configuration or a state the Runtime's start (or its later restore) decides.
  auto cfg = config::Load(cfgPath);
  if (!cfg) return;
  auto st = state::LoadState(cfg->StateDir);
  if (!st || !st->DevicePolicy) return;
  if (st->DevicePolicy->TamperProtection == state::kEnforceOn) tamperCh->offer(true);
}

void Daemon::stopIPCServer() {
  // Released after ipcMu: the server's requests that outlived its stop still run, and
  // letting go of the server waits for them.
  StopIPCFunc stopped;
  MutexLock lock(ipcMu);
  if (stopIPC) {
    stopped = std::exchange(stopIPC, nullptr);
    (void)stopped();
  }
}

void Daemon::RestartIPC() {
  StopIPCFunc stopped;  // as in stopIPCServer: let go of after ipcMu
  MutexLock lock(ipcMu);
  if (!startIPC) return;
  if (stopIPC) {
    logger->info("stopping IPC server for restart");
    stopped = std::exchange(stopIPC, nullptr);
    (void)stopped();
  }
  logger->info("restarting IPC server");
  auto stop = startIPC(logger, *this);
  if (!stop) {
    // The next restart tries again; until then the daemon runs without a pipe.
    logger->error("IPC server restart failed", {{"error", stop.error()}});
    return;
  }
  stopIPC = std::move(*stop);
  logger->info("IPC server restarted successfully");
}

void Daemon::persistExitPrefs(bool enabled, const std::string& selectedID, bool autoSelected) {
  auto cfg = config::Load(cfgPath);
  if (!cfg) {
    logger->warn("failed to load config for exit pref persistence", {{"error", cfg.error()}});
    return;
  }
  auto st = state::LoadState(cfg->StateDir);
  if (!st) {
    logger->warn("failed to load state for exit pref persistence", {{"error", st.error()}});
    return;
  }
  if (st->ExitNodeEnabled == enabled && st->SelectedExitNodeID == selectedID && st->ExitSelectionAuto == autoSelected) {
    return;
  }
  st->ExitNodeEnabled = enabled;
  st->SelectedExitNodeID = selectedID;
  st->ExitSelectionAuto = autoSelected;
  if (auto w = state::PersistState(cfg->StateDir, *st, clock); !w) {
    logger->warn("failed to persist exit node preference", {{"error", w.error()}});
    return;
  }
  logger->info("exit node preference persisted",
               {{"enabled", enabled}, {"selected_id", selectedID}, {"auto", autoSelected}});
}

}  // namespace torvane::daemon
