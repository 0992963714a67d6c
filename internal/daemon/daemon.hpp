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
#include "internal/daemon/signin.hpp"
#include "internal/farway/routing.hpp"
#include "internal/base/latest_value.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"
#include "internal/auth/exchanges.hpp"
#include "internal/config/config.hpp"
#include "internal/security/http.hpp"
#include "internal/selfupdate/selfupdate.hpp"
#include "internal/state/accounts.hpp"
#include "internal/state/state.hpp"

namespace torvane::daemon {

// Answers of the pipe's update methods.
inline const Error ErrSelfUpdateUnsupported{"self-update is only supported on macOS"};
inline const Error ErrNoUpdateAvailable{"no update available"};

inline const Error ErrRuntimeNotInitialized{"runtime not initialized"};
inline const Error ErrExitNodeBusy{"exit node operation already in progress"};
inline const Error ErrOIDCTenantRequired{
    "tenant ID is required for OIDC enrollment (use --tenant flag or set TORVANE_TENANT_ID)"};

// The budget of every wait of a sign-out, and of an account switch or removal.
inline constexpr Duration kLogoutBudget = std::chrono::seconds(15);
inline constexpr Duration kAccountChangeBudget = std::chrono::seconds(15);
// The device sign-in's poll period when the control plane gives none that is usable.
inline constexpr Duration kFallbackDevicePoll = std::chrono::seconds(5);

// Builds the services of the Runtime that RunWithIPC creates (see Services); an empty
// function gives this build's own.
using ServicesFactory = std::function<Services()>;

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  struct Private {};
  Daemon(Private, std::string cfgPath, log::LoggerPtr logger, ServicesFactory services, Clock& clock,
         std::function<bool()> usableNetwork);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's main: builds the Runtime, installs its hooks, starts the IPC server with
  // this Daemon as handler (when startIPC is given), starts the Runtime and runs until ctx
  // ends; then stops the IPC server, tears the engine down and waits for the Runtime's tasks.
  // An error means the IPC server could not start and the Runtime never started. serving,
  // when set, is called once the IPC server listens (at once without one), before the
  // Runtime starts.
  Status RunWithIPC(const Context& ctx, StartIPCFunc startIPC, std::function<void()> serving = nullptr);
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
  // The agent ends so that a newer program takes its place: RunWithIPC's end leaves a kill
  // switch that the device policy enforces raised (as a crash leaves it), so that nothing
  // leaves outside the tunnel until the newer program replaces its rules. Any other switch
  // comes down as ever.
  void KeepEnforcedKillSwitchAtEnd() { keepEnforcedKillSwitch.store(true); }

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
  // Joins the Farway tasks still running, after cancelling an enrolment in flight.
  ~Daemon();
  void SetFarwayTunnel(std::shared_ptr<TunnelController> controller);
  std::shared_ptr<TunnelController> farwayController() const;
  // The posture source of the Farway credentials requests; none: a posture manager of its own.
  void SetFarwayPostureManager(std::shared_ptr<PostureManager> mgr);
  // Builds and attaches the Farway runtime; ErrFarwayAlreadyEnabled while one is attached.
  Status EnableFarway(farway::RuntimeConfig cfg);
  // EnableFarway from agent.yaml and the identity; success when Farway runs already.
  Status MaybeStartFarway(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  void SetFarwayIdentity(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  // The exit policy's decision applied: start and enrol, renew, or stand down. Each returns
  // the policy state ("active", "required", "available", "not_required"); the identity form
  // returns empty text when no identity is remembered.
  std::string ReconcileFarwayFromIdentity();
  std::string ReconcileFarwayWithCurrentPolicy(const std::string& tenantID, const std::string& agentID,
                                               TokenFunc tokenFn);
  std::string ReconcileFarwayFromConfig(const api::ConfigResponse* cfg, const std::string& tenantID,
                                        const std::string& agentID, TokenFunc tokenFn);
  bool farwayRunning() const;
  // Takes the attached Farway runtime away (cancelling an enrolment in flight); none when
  // none was attached.
  std::shared_ptr<farwayState> detachFarwayRuntime();
  // The user's disconnect: detach and revoke in a task of its own, without waiting for it.
  void standDownFarwayInBackground();
  bool farwayRegionIsRulePinned() const { return farwayRouting.pinned(); }
  // The pipe's Farway methods.
  ipc::FarwayStatusResult FarwayStatus(const Context& ctx);
  Status FarwayEnroll(const Context& ctx);
  Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger);
  Status FarwayRevoke(const Context& ctx, const std::string& reason);
  void ReconnectFarway();
  void RestoreFarwayRoutes();
  // Whether the status tick's restore has anything to do: a controller holding a tunnel.
  bool farwayRestoreWanted() const;
  void handleFarwayRoutingChanged(const Context& ctx, std::shared_ptr<api::Client> client);
  FarwayPlacement farwayPlacementStatus();
  // Lays the Farway policy state over a status answer.
  void applyFarwayStatusOverlay(ipc::StatusResult& status);

  void ClearFarwayIdentity();
  // Takes the Farway runtime away and revokes its credentials; never fails.
  void DisableFarway(const Context& ctx);

  // Stores the exit-node preference in the active account's state when it changed.
  void persistExitPrefs(bool enabled, const std::string& selectedID, bool autoSelected);

  // ---- sign-in (login.cpp, login_entra.cpp, login_token.cpp) ----
  Result<ipc::LoginStartResult> StartLogin(const Context& ctx);
  Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx);
  Result<ipc::LoginStartResult> StartTokenLogin(const Context& ctx, const std::string& token);
  Result<ipc::LoginStartResult> StartOIDCLogin(const Context& ctx, const std::string& token,
                                               const std::string& tenantID);
  // ---- sign-out (logout.cpp) ----
  Status Logout(const Context& ctx);
  // ---- accounts (accounts.cpp) ----
  Result<ipc::AccountsListResult> ListAccounts(const Context& ctx);
  Status SwitchAccount(const Context& ctx, const std::string& accountID);
  Status RemoveAccount(const Context& ctx, const std::string& accountID);
  // ---- exit node (exit_node_handlers.cpp) ----
  Status SetExitNodeEnabled(const Context& ctx, bool enabled);
  Status SelectExitNode(const Context& ctx, const std::string& exitNodeID);

  const std::string cfgPath;
  const log::LoggerPtr logger;

 private:
  // Logout's work; Logout adds the log line of a failure.
  Status logoutSteps(const Context& ctx);
  void installHooks(Runtime& rt);
  // Offers the tamper protection the active account's cached policy enforces, as the Runtime's
  // start does later: the service host reports which controls it accepts once the pipe serves.
  void offerCachedTamperProtection();
  // Stops the running IPC server, if any, and waits for the requests it still runs.
  void stopIPCServer() EXCLUDES(ipcMu);

  // ---- sign-in ----
  // Runs a sign-in start inside a login transition of its own: body gets the transition
  // context, which a sign-out cancels; the transition ends when body returns.
  using loginStart = std::function<Result<ipc::LoginStartResult>(Runtime&, const Context& tctx)>;
  Result<ipc::LoginStartResult> inLoginTransition(const Context& ctx, const loginStart& body);
  Result<ipc::LoginStartResult> startDeviceLogin(Runtime& r, const Context& tctx);
  // The device sign-in's polling task; closes the session's done signal last.
  void pollLogin(const Context& pollCtx, const config::Config& cfg, const security::HTTPClient& client,
                 const std::shared_ptr<loginSession>& session);
  // The device flow's completion once the control plane authorized the device.
  void completeDeviceLogin(const Context& pollCtx, const config::Config& cfg,
                           const std::shared_ptr<loginSession>& session, const auth::DeviceAuthPollResponse& answer);
  Status persistLoginStateIfActive(const Context& ctx, const config::Config& cfg,
                                   const std::shared_ptr<loginSession>& session, state::AgentState& st);
  // Records a failure of the session's task, unless the session was superseded.
  void recordLoginFailure(const std::shared_ptr<loginSession>& session, const std::string& text);
  Result<auth::EntraAuthResponse> tryEntraAutoLogin(const Context& ctx, const config::Config& cfg,
                                                    const security::HTTPClient& client);
  Result<auth::EntraAuthResponse> completeEntraLogin(const Context& ctx, const config::Config& cfg,
                                                     const auth::EntraAuthResponse& answer);
  Status completeEnrollmentLogin(const Context& ctx, const config::Config& cfg, const auth::TokenAuthResponse& answer,
                                 const std::string& method);
  // The completion the Entra and enrolment sign-ins share, up to the engine restart; the
  // stored record, or the failing step's error.
  Result<state::AgentState> completeInteractiveLogin(const Context& ctx, const config::Config& cfg,
                                                     const signInAnswer& answer,
                                                     const std::function<void(state::AgentState&)>& decorate,
                                                     const std::string& registeredLine,
                                                     const std::string& successLine);
  // ---- exit node ----
  // Sets "disconnecting" again and starts the task that settles it to "disabled".
  void settleAfterExitDisable(Runtime& r);
  // Starts an exit-node task as one of the Runtime's, so that its Wait waits for it; a
  // failed start is logged and the handler goes on.
  void startExitTask(Runtime& r, std::function<void()> fn);
  // The handshake kick task: datagrams towards the exit gateway's tunnel address, then a
  // report of the exit peer's handshake. Changes no state.
  static void kickExitHandshake(Runtime& rt, const log::LoggerPtr& logger, const std::string& tunnelIP,
                                const std::string& exitNodeID);
  // Runs an account switch or removal: refuses an empty ID, then takes the login-transition
  // lock and the engine-transition lock for the body, all waits within a 15 s budget.
  Status withAccountChange(const Context& ctx, const std::string& accountID,
                           const std::function<Status(Runtime&, const Context&)>& body);
  // The configuration and the accounts index, when the index holds the account.
  Result<std::pair<config::Config, state::AccountsIndex>> accountsHolding(const std::string& accountID);
  // Takes down what belonged to the account that stops being active: the engine (waited for
  // within ctx), the trust it installed, its credentials and Farway identity, a sign-in in
  // progress. Called with the login-transition and engine-transition locks held.
  Status leaveActiveAccount(Runtime& r, const Context& ctx, const std::string& trustReason);
  // Exchanges the token (within the transition context) for the sign-in answer.
  using enrollmentExchange = std::function<Result<auth::TokenAuthResponse>(
      const Context& tctx, const config::Config& cfg, const security::HTTPClient& client)>;
  // "StartTokenLogin" and "StartOIDCLogin": the transition, the end of a pending device
  // sign-in, the exchange and the enrolment completion.
  Result<ipc::LoginStartResult> enrollmentLogin(const Context& ctx, const std::string& method,
                                                std::string_view attemptLine, std::string_view successLine,
                                                const enrollmentExchange& exchange);

  // The service host reads rt from its own threads.
  mutable Mutex rtMu;
  std::shared_ptr<Runtime> rt GUARDED_BY(rtMu);
  mutable Mutex logFileMu;
  std::string logFile GUARDED_BY(logFileMu);
  const std::shared_ptr<LatestValue<bool>> tamperCh;
  const ServicesFactory services;
  Clock& clock;
  // Whether the computer has a network the Farway default route can use.
  const std::function<bool()> hasUsableNetwork;

  Mutex ipcMu ACQUIRED_BEFORE(rtMu);
  StartIPCFunc startIPC GUARDED_BY(ipcMu);
  StopIPCFunc stopIPC GUARDED_BY(ipcMu);

  selfupdate::updateState updates;

  mutable Mutex farwayMu;
  std::shared_ptr<TunnelController> farwayTunnel GUARDED_BY(farwayMu);
  // The default route was left to an active exit node and is re-asserted when it goes.
  bool farwayYieldedDefault GUARDED_BY(farwayMu) = false;
  Mutex farwayIdentMu;
  std::string farwayTenantID GUARDED_BY(farwayIdentMu);
  std::string farwayAgentID GUARDED_BY(farwayIdentMu);
  TokenFunc farwayTokenFn GUARDED_BY(farwayIdentMu);
  // Serialises reconciliations; guards no field.
  Mutex farwayReconcileMu;
  std::shared_ptr<farwayState> farway GUARDED_BY(farwayMu);
  std::shared_ptr<PostureManager> farwayPosture GUARDED_BY(farwayMu);
  // The enrolment or renewal in flight: its cancel function, and the number that tells a
  // finished operation from a newer one.
  CancelFunc farwayEnrollCancel GUARDED_BY(farwayMu);
  uint64_t farwayEnrollGeneration GUARDED_BY(farwayMu) = 0;
  std::atomic<bool> farwayEnrolling{false};
  std::atomic<bool> keepEnforcedKillSwitch{false};
  // The region re-evaluation against the control plane's routing rules; holds the rule pin.
  farway::RoutingReconciler farwayRouting{logger, clock};

  // Farway steps that run outside the caller's task.
  struct farwayOperation {
    Context ctx;
    CancelFunc cancel;
    uint64_t generation = 0;
  };
  std::optional<farwayOperation> beginFarwayOperation(const std::shared_ptr<farwayState>& state)
      EXCLUDES(farwayMu);
  void endFarwayOperation(uint64_t generation) EXCLUDES(farwayMu);
  void ensureFarwayEnrolled() EXCLUDES(farwayMu);
  // The endpoint of the credentials held, or empty.
  std::string farwayLastEndpoint() const EXCLUDES(farwayMu);
  std::string policyFarwayRegionHint(const config::Config& cfg, const TokenFunc& tokenFn);
  bool exitNodeActive() const;
  void standDownFarway(const std::string& line);
  std::shared_ptr<farwayState> attachedFarway() const EXCLUDES(farwayMu);

  // Declared last, so that it is joined before the fields its tasks use go away.
  TaskGroup farwayTasks;
};

// Builds a Daemon with a new tamper-protection slot; a null logger gets an "info" logger. Its
// Runtime gets the services the factory builds and the clock. An empty usableNetwork is the
// network monitor's own reading.
std::shared_ptr<Daemon> New(const std::string& cfgPath, log::LoggerPtr logger, ServicesFactory services = nullptr,
                            Clock& clock = systemClock(), std::function<bool()> usableNetwork = nullptr);

}  // namespace torvane::daemon
