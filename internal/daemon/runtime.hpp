// The Runtime: all connection state of the agent while it runs — the status record served to
// clients, the device policy, the engine's control fields, the sign-in control, the hooks into
// the Farway side and the services it drives in other subsystems.
//
// Lock order, outermost first: the login-transition lock; engineTransitionMu; engineMu; mu.
// loginMu, loginTransitionStateMu, lastPolicyConfigMu and each hook's mutex are innermost:
// nothing else is taken while one of them is held, and no hook runs under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "internal/api/client.hpp"
#include "internal/api/records_config.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/task.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/engine_seam.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/services_ipc.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/base/latest_value.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"
#include "internal/state/state.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

inline const Error ErrAgentRevoked{"agent revoked"};
inline const Error ErrDisconnectBlocked{"disconnect blocked by device policy"};
inline const Error ErrConnectBlocked{"connect blocked by device policy"};
inline const Error errNoGateways{"no gateways available"};

// The default tunnel interface name while the configuration names none.
inline constexpr std::string_view kDefaultTunnelIface = "tvn0";
// How often the sampler and the posture task run, and how often a waiter for the
// login-transition lock tries again.
inline constexpr Duration kSamplerInterval = std::chrono::seconds(5);
inline constexpr Duration kPostureInterval = std::chrono::seconds(60);
inline constexpr Duration kLoginTransitionPoll = std::chrono::milliseconds(10);
// A posture collection older than this is stale: it no longer makes the device compliant.
inline constexpr Duration kPostureMaxAge = std::chrono::seconds(120);

// Returns the current access token.
using TokenFunc = std::function<std::string()>;
// (tenant id, agent id, access-token function).
using IdentityHook = std::function<void(const std::string&, const std::string&, TokenFunc)>;
using RoutingChangedHook = std::function<void(const Context&, std::shared_ptr<api::Client>)>;
struct FarwayPlacement {
  std::string region;
  bool rulePinned = false;
  bool present = false;
};
using FarwayStatusProvider = std::function<FarwayPlacement()>;
// (exit enabled, selected exit node id, automatic selection).
using PersistExitPrefsFunc = std::function<void(bool, const std::string&, bool)>;
// (from gateway id, to gateway id, reason).
using ExitFailoverFunc = std::function<void(const std::string&, const std::string&, const std::string&)>;

// Bookkeeping of automatic exit-node switches.
struct exitFailoverState {
  TimePoint lastSwitch{};
  int streak = 0;
  bool pinnedNotice = false;
  std::string notice;
  int64_t noticeAt = 0;  // Unix seconds
};

// Exit-node health counters of one engine run; defined with the exit-health evaluation.
struct exitHealthCounters;

// The status record every client first sees: everything empty except an online agent that is
// disconnected and whose pipe is available to the user.
ipc::StatusResult statusTemplate();

// The address of a CIDR text, or of a bare address, in canonical text form; empty when the
// input is empty or neither parses.
std::string extractIP(std::string_view addressCIDR);

// Whether the exit policy offers public points of presence.
bool farwayPolicyAvailable(const api::ConfigResponse* cfg);

// The first entry of the device policy's comma-separated dns_servers that is an IP address.
std::string pickPolicyDNS(const api::DevicePolicy* policy);

// The heartbeat's form of a posture collection; absent for an absent one.
std::shared_ptr<api::PostureSnapshot> apiPostureSnapshot(const PostureSnapshot* snap);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Private {};
  Runtime(Private, std::string cfgPath, log::LoggerPtr logger, std::shared_ptr<LatestValue<bool>> tamperCh, Clock& clock);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- life ----
  // Seeds the status, restores the cached device policy and tamper state, decides on
  // automatic connection and starts the sampler and posture tasks, which end with ctx.
  void Start(const Context& ctx);
  // Waits until every tracked task has ended.
  void Wait();
  // Runs fn in a new task that Wait waits for.
  void goTracked(std::function<void()> fn);
  // When Start could not load the configuration: loads it again and, once that succeeds,
  // restores the cached device policy (tamper state, kill switch) as Start would have. Does
  // nothing after that; the sampler calls it on every tick.
  void retryStartupRestore();

  // Re-checks the per-user web-proxy steering after a console-session change.
  void ReconcileInteractiveUser();

  // ---- last applied control-plane configuration ----
  void SetLastConfig(std::shared_ptr<const api::ConfigResponse> cfg);
  std::shared_ptr<const api::ConfigResponse> GetLastConfig() const;

  // ---- hooks (each stored under its own mutex, called after it is released) ----
  void SetAuthCompleteHook(IdentityHook fn);
  void fireAuthCompleteHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  void SetConfigAppliedHook(IdentityHook fn);
  void fireConfigAppliedHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  void SetNetworkChangeHook(std::function<void()> fn);
  void fireNetworkChangeHook();
  void SetFarwayRestoreHook(std::function<void()> fn);
  void fireFarwayRestoreHook();
  void SetFarwayRoutingChangedHook(RoutingChangedHook fn);
  void fireFarwayRoutingChangedHook(const Context& ctx, std::shared_ptr<api::Client> client);
  void SetFarwayStatusProvider(FarwayStatusProvider fn);
  FarwayPlacement farwayStatus();

  void noteNetworkChangeWhileStopped();
  bool consumeNetworkChangeWhileStopped();

  // ---- login-transition lock ----
  Status lockLoginTransition(const Context& ctx);
  // Releases a hold taken with lockLoginTransition or lockLoginTransitionForLogout.
  void unlockLoginTransition();
  // Takes the lock for a sign-in start: a new generation and a context that a sign-out
  // cancels. Released with finishLoginTransition.
  Result<std::pair<Context, uint64_t>> beginLoginTransition(const Context& ctx);
  void finishLoginTransition(uint64_t generation);
  void cancelLoginTransition();
  // Like lockLoginTransition, but cancels the holding sign-in start before every wait.
  Status lockLoginTransitionForLogout(const Context& ctx);
  // Cancels a running device sign-in and waits for its polling task (or ctx).
  Status cancelLoginAndWait(const Context& ctx);

  std::string tunnelIfaceName() const;
  bool UserDisconnected() const;

  // ---- status (status.cpp) ----
  ipc::StatusResult Snapshot() const;
  void reconcileInterfacePresenceLocked(ipc::StatusResult& snap) const;
  void SetIPCStatus(bool available, const std::string& reason);
  void setAuthOK(bool v);
  bool AuthOK() const;
  void SetTrustPolicyStatus(const config::SecurityConfig& sec);
  void refreshDNSConflicts();
  void sampleWG(const std::string& iface);
  void collectPosture(const Context& ctx);
  void applyPostureSnapshot(const PostureSnapshot* snap);
  std::shared_ptr<api::PostureSnapshot> heartbeatPostureSnapshot(const Context& ctx);

  // ---- unattended enrolment (autoenroll.cpp) ----
  // The connect run's sign-in step: loads the active account's state and, while it has no
  // agent identity, enrols with the enrolment token and then the OIDC token. Returns the
  // state as it is afterwards (still without identity when neither worked).
  Result<state::AgentState> tryUnattendedEnrollment(const Context& ctx, const config::Config& cfg);
  Status tokenAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& token);
  Status oidcAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& token);
  Status completeAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& agentID,
                            const std::string& tenantID, bool ephemeral, const std::string& authToken,
                            const std::string& expiresAt, const std::string& enrollmentMethod);

  // ---- Farway support ----
  // The address literals that must keep a route via the physical gateway.
  std::vector<std::string> farwayBypassDestinations() const;

  // ---- start-up clean-ups ----
  void clearStaleDNSOnStartup();
  void clearStaleFarwayIPv6OnStartup(const std::string& stateDir);
  void recoverStaleWebProxyOnStartup();
  Status clearManagedTLSTrust(const std::string& reason);

  // ======== state; the lock each field needs is in brackets ========

  // Construction (fixed).
  const std::string cfgPath;
  const log::LoggerPtr logger;
  Clock& clock;
  std::shared_ptr<DNSManager> dnsManager;
  std::shared_ptr<WebProxyManager> webProxyMgr;
  std::shared_ptr<KillSwitch> killSwitch;
  std::shared_ptr<DNSLeakGuard> dnsLeakGuard;
  const std::shared_ptr<LatestValue<bool>> tamperCh;
  std::shared_ptr<PostureManager> postureManager;
  // The connection engine's later operations (engine_seam.hpp).
  std::shared_ptr<Engine> engine;
  // Fixed after Start.
  std::shared_ptr<TrustManager> tlsTrustMgr;

  // Status and flags [mu].
  mutable std::shared_mutex mu;
  ipc::StatusResult status;
  bool authOK = false;
  TimePoint authTime{};
  bool engineRunning = false;
  bool userDisconnected = false;
  bool networkChangeWhileStopped = false;
  std::string iface;
  std::shared_ptr<api::DevicePolicy> devicePolicy;
  std::string lastPolicySync;
  TimePoint lastRecoveryRestart{};

  // Exit-node selection [mu].
  std::string exitNodeMode;
  bool exitNodeEnabled = false;
  std::string selectedExitNodeID;
  bool exitSelectionAuto = false;
  exitFailoverState exitFailover;

  // Per-engine-run references [mu].
  std::shared_ptr<wg::Manager> wgMgr;
  std::shared_ptr<failoverSupervisor> failover;
  std::shared_ptr<punchManager> punchMgr;
  std::shared_ptr<daemon::relayRotator> relayRotator;
  std::optional<config::Config> lastConfig;
  std::shared_ptr<const api::ConfigResponse> lastAPIConfig;
  std::map<std::string, api::PeerConfig> exitGatewayMap;
  std::string publicIP;
  TimePoint lastStaleReload{};
  std::shared_ptr<exitHealthCounters> exitHealth;
  std::string lastVerifyKey;
  bool failClosedEngaged = false;

  // DNS, web proxy, trust and block page [mu].
  std::shared_ptr<DNSProxy> dnsProxy;
  std::shared_ptr<api::DNSResolverPolicy> dnsResolverPolicy;
  std::string exitDNSServer;
  std::string appliedDNSServer;
  std::string dnsRedirectErr;
  bool dnsDriftActive = false;
  int64_t dnsDriftCount = 0;
  std::string dnsFailureMode;
  std::string appliedWebProxyURL;
  std::string appliedWebProxyTrust;
  std::string pendingWebProxyTrustRevert;
  std::string webProxyTrustState;
  std::string webProxyTrustFingerprint;
  int64_t webProxyTrustGeneration = 0;
  std::string webProxyActiveTrustFingerprint;
  int64_t webProxyActiveTrustGeneration = 0;
  std::string webProxyPendingTrustFingerprint;
  int64_t webProxyPendingTrustGeneration = 0;
  std::string webProxyTrustError;
  int64_t appliedWebProxyTrustGeneration = 0;
  std::shared_ptr<BlockPageServer> blockPageServer;
  BlockPageSettings blockPageConfig;

  // Posture [mu].
  bool postureVerdictApplied = false;
  std::string lastPostureVerdictLog;

  // Last applied control-plane configuration [lastPolicyConfigMu].
  mutable std::shared_mutex lastPolicyConfigMu;
  std::shared_ptr<const api::ConfigResponse> lastPolicyConfig;

  // Engine control [engineMu]; engineTransitionMu serialises whole transitions.
  std::mutex engineMu;
  std::optional<Context> parentCtx;
  CancelFunc engineCancel;
  std::optional<Chan<std::monostate>> engineDone;
  bool pendingStart = false;
  std::mutex engineTransitionMu;

  // Sign-in control. The login-transition lock is a flag rather than a mutex: a waiter polls
  // it, and the holder that releases it need not be the thread that took it.
  std::mutex loginMu;
  std::shared_ptr<daemon::loginSession> loginSession;
  std::atomic<bool> loginTransitionHeld{false};
  std::mutex loginTransitionStateMu;
  CancelFunc loginTransitionCancel;
  uint64_t loginTransitionGeneration = 0;

  // Exit-node operations: a try-lock of the exit-node handlers; the two functions are set
  // by RunWithIPC before the Runtime starts.
  std::mutex exitNodeOpMu;
  PersistExitPrefsFunc persistExitPrefsFn;
  ExitFailoverFunc onExitFailover;

  // Hooks.
  std::mutex authCompleteHookMu;
  IdentityHook authCompleteHook;
  std::mutex configAppliedHookMu;
  IdentityHook configAppliedHook;
  std::mutex networkChangeHookMu;
  std::function<void()> networkChangeHook;
  std::mutex farwayRestoreHookMu;
  std::function<void()> farwayRestoreHook;
  std::mutex farwayRoutingChangedHookMu;
  RoutingChangedHook farwayRoutingChangedHook;
  std::mutex farwayStatusFnMu;
  FarwayStatusProvider farwayStatusFn;

  // Atomic flags and values.
  std::atomic<bool> captivePortalPaused{false};
  std::atomic<bool> captivePortalRunning{false};
  std::atomic<int64_t> killSwitchUnreachableSince{0};  // Unix nanoseconds; 0: reachable
  std::atomic<bool> safetyValveRunning{false};

  // Counts the tasks started through goTracked.
  WaitGroup wg;

 private:
  void runSampler(const Context& ctx);
  void runPostureTask(const Context& ctx);
  void startPeriodicTasks(const Context& ctx);
  static std::shared_ptr<api::DevicePolicy> cachedPolicyOf(const state::AgentState& st);
  // Logs the cached policy and offers its tamper state to the service host.
  void announceCachedPolicy(const api::DevicePolicy& cached);
  // Gives the kill switch its configuration and enables it when the cached policy says so.
  void restoreKillSwitch(const config::Config& cfg, const api::DevicePolicy* cached);
  bool tryLockLoginTransition();

  // Whether the IPC server reported its decision before Start seeded the status [mu].
  bool ipcStatusReported = false;
  // Start could not load the configuration, so the cached policy is still to be restored.
  std::atomic<bool> startRestorePending{false};
};

// Builds the Runtime with its services, in this order: resolver steering, DNS-leak guard,
// web-proxy steering, kill switch, posture manager. The status is all empty until Start.
std::shared_ptr<Runtime> NewRuntime(const std::string& cfgPath, log::LoggerPtr logger,
                                    std::shared_ptr<LatestValue<bool>> tamperCh, Clock& clock = systemClock());

// Starts fn on a detached thread; throws std::system_error, as std::thread does, when the
// system has no thread to give. Tests replace it.
inline std::function<void(std::function<void()>)> startThreadHook = [](std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
};

// The WireGuard manager's statistics as the sampler reads them; tests replace it.
inline std::function<Result<wg::Stats>(wg::Manager&)> managerStatsHook = [](wg::Manager& m) { return m.GetStats(); };

}  // namespace torvane::daemon
