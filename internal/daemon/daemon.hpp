// The Daemon: the process-level object the service host builds. It owns the configuration
// path, the logger, the Runtime, the IPC server's start and stop functions, the update state
// and the Farway state, and it is the IPC server's request handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/services_farway.hpp"
#include "internal/daemon/services_ipc.hpp"
#include "internal/base/latest_value.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace torvane::daemon {

// Answers of the pipe's update methods.
inline const Error ErrSelfUpdateUnsupported{"self-update is only supported on macOS"};
inline const Error ErrNoUpdateAvailable{"no update available"};

// Builds the services of the Runtime that RunWithIPC creates (see Services); an empty
// function gives this build's own.
using ServicesFactory = std::function<Services()>;

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  struct Private {};
  Daemon(Private, std::string cfgPath, log::LoggerPtr logger, ServicesFactory services, Clock& clock);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's main: builds the Runtime, installs its hooks, starts the IPC server with
  // this Daemon as handler (when startIPC is given), starts the Runtime and runs until ctx
  // ends; then stops the IPC server, tears the engine down and waits for the Runtime's tasks.
  // An error means the IPC server could not start and the Runtime never started.
  Status RunWithIPC(const Context& ctx, StartIPCFunc startIPC);
  // Stops the IPC server and starts it again with the stored start function, so that the
  // pipe's access follows the newly logged-on user. Safe at any time.
  void RestartIPC();

  // Queries the IPC server makes while it starts.
  bool ManagedMode();
  void SetIPCStatus(bool available, const std::string& reason);

  // Forwards a console-session change to the Runtime; nothing before it exists.
  void ReconcileInteractiveUser();
  // The slot through which the Runtime reports tamper protection to the service host.
  LatestValue<bool>& TamperProtectionChan() { return *tamperCh; }
  void SetLogFilePath(const std::string& path);
  std::string logFilePath() const;

  // The Runtime, or null before RunWithIPC built it; safe from any thread.
  std::shared_ptr<Runtime> runtime() const;

  // "GetStatus": the Runtime's snapshot with the Farway and update overlays.
  ipc::StatusResult GetStatus();

  // ---- updates (update.cpp): this agent never updates itself ----
  Status CheckForUpdate(const Context& ctx);
  Status InstallUpdate(const Context& ctx);
  Status CancelUpdate(const Context& ctx);
  void applyUpdateStatus(ipc::StatusResult& status);

  // ---- Farway side (farway.cpp) ----
  void SetFarwayTunnel(std::shared_ptr<TunnelController> controller);
  std::shared_ptr<TunnelController> farwayController() const;
  void MaybeStartFarway();
  void SetFarwayIdentity(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  std::string ReconcileFarwayFromIdentity();
  void ReconnectFarway();
  void RestoreFarwayRoutes();
  void handleFarwayRoutingChanged(const Context& ctx, std::shared_ptr<api::Client> client);
  FarwayPlacement farwayPlacementStatus();
  // Lays the Farway policy state over a status answer.
  void applyFarwayStatusOverlay(ipc::StatusResult& status);

  // Stores the exit-node preference in the active account's state when it changed.
  void persistExitPrefs(bool enabled, const std::string& selectedID, bool autoSelected);

  const std::string cfgPath;
  const log::LoggerPtr logger;

 private:
  void installHooks(Runtime& rt);

  // The service host reads rt from its own threads.
  mutable Mutex rtMu;
  std::shared_ptr<Runtime> rt GUARDED_BY(rtMu);
  mutable Mutex logFileMu;
  std::string logFile GUARDED_BY(logFileMu);
  const std::shared_ptr<LatestValue<bool>> tamperCh;
  const ServicesFactory services;
  Clock& clock;

  Mutex ipcMu ACQUIRED_BEFORE(rtMu);
  StartIPCFunc startIPC GUARDED_BY(ipcMu);
  StopIPCFunc stopIPC GUARDED_BY(ipcMu);

  selfupdate::updateState updates;

  mutable Mutex farwayMu;
  std::shared_ptr<TunnelController> farwayTunnel GUARDED_BY(farwayMu);
  Mutex farwayIdentMu;
  std::string farwayTenantID GUARDED_BY(farwayIdentMu);
  std::string farwayAgentID GUARDED_BY(farwayIdentMu);
  TokenFunc farwayTokenFn GUARDED_BY(farwayIdentMu);
  // Serialises reconciliations; guards no field.
  Mutex farwayReconcileMu;
};

// Builds a Daemon with a new tamper-protection slot; a null logger gets an "info" logger. Its
// Runtime gets the services the factory builds and the clock.
std::shared_ptr<Daemon> New(const std::string& cfgPath, log::LoggerPtr logger, ServicesFactory services = nullptr,
                            Clock& clock = systemClock());

}  // namespace torvane::daemon
