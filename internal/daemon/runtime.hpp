// The Runtime: all connection state of the agent while it runs — the status record served to
// clients, the device policy, the engine's control fields, the sign-in control, the hooks into
// the Farway side and the services it drives in other subsystems.
//
// Lock order, outermost first: the login-transition lock; engineTransitionMu; engineMu; mu.
// loginMu, loginTransitionStateMu, lastPolicyConfigMu and each hook slot's lock are
// innermost: nothing else is taken while one of them is held, and no hook runs under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
#include "internal/base/func_slot.hpp"
#include "internal/base/mutex.hpp"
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

// The services a Runtime drives in other subsystems, given to NewRuntime. NewRuntime builds
// each absent one with this build's constructor, and Start builds an absent trust manager
// over the configured state folder: the agent passes an empty record, tests their fakes.
struct Services {
  std::shared_ptr<DNSManager> dnsManager;
  std::shared_ptr<DNSLeakGuard> dnsLeakGuard;
  std::shared_ptr<WebProxyManager> webProxyMgr;
  std::shared_ptr<KillSwitch> killSwitch;
  std::shared_ptr<PostureManager> postureManager;
  std::shared_ptr<TrustManager> tlsTrustMgr;
  // The IPv6 fail-closed block's start-up steps: where its marker lives, and the clean-up of
  // a block an earlier run left.
  std::function<void(const std::string&)> setFarwayIPv6StateDir;
  std::function<Status(const log::LoggerPtr&)> cleanupFarwayIPv6Leftovers;
  // Absent: NewEngine over the new Runtime.
  std::shared_ptr<Engine> engine;
};

class Daemon;
class IPCHandler;
namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

// Every field is private and names the lock that guards it, so clang checks each access.
// Upper-case operations are the interface; lower-case ones are private too, reached by the
// Daemon (the IPC handlers) and the engine as members or friends, and by tests only through
// RuntimeTestAccess.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Private {};
  Runtime(Private, std::string cfgPath, log::LoggerPtr logger, std::shared_ptr<LatestValue<bool>> tamperCh,
          Services services, Clock& clock);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- life ----
  // Seeds the status, restores the cached device policy and tamper state, decides on
  // automatic connection and starts the sampler and posture tasks, which end with ctx.
  void Start(const Context& ctx) EXCLUDES(engineMu, mu);
  // Waits until every tracked task has ended.
  void Wait();

  // Re-checks the per-user web-proxy steering after a console-session change.
  void ReconcileInteractiveUser() EXCLUDES(mu);

  // ---- last applied control-plane configuration ----
  void SetLastConfig(std::shared_ptr<const api::ConfigResponse> cfg) EXCLUDES(lastPolicyConfigMu);
  std::shared_ptr<const api::ConfigResponse> GetLastConfig() const EXCLUDES(lastPolicyConfigMu);

  // ---- hooks (each in a slot of its own, called after the slot's lock is released) ----
  void SetAuthCompleteHook(IdentityHook fn);
  void SetConfigAppliedHook(IdentityHook fn);
  void SetNetworkChangeHook(std::function<void()> fn);
  void SetFarwayRestoreHook(std::function<void()> fn);
  void SetFarwayRoutingChangedHook(RoutingChangedHook fn);
  void SetFarwayStatusProvider(FarwayStatusProvider fn);

  bool UserDisconnected() const EXCLUDES(mu);

  // ======== engine operations (temporary definitions in engine_ops_pending.cpp) ========
  Status StopEngine(bool userInitiated) EXCLUDES(engineTransitionMu, engineMu, mu);
  void RestartEngine() EXCLUDES(engineTransitionMu, engineMu, mu);
  bool DisconnectBlockedByPolicy() const EXCLUDES(mu);
  Status WaitForEngineStop(const Context& ctx) EXCLUDES(engineMu);
  void ResetForLogout() EXCLUDES(mu, lastPolicyConfigMu);
  Status ReloadFromActiveState() EXCLUDES(mu);
  Status ReapplyExitConfig() EXCLUDES(mu);
  std::string AutoPickExitNodeID() EXCLUDES(mu);

 private:
  void startEngine() EXCLUDES(engineMu, mu);
  void stopEngineInternal() EXCLUDES(engineMu, mu);
  void setExitNodeStatus(const std::string& s) EXCLUDES(mu);
  std::shared_ptr<const api::ConfigResponse> lastConfigResponse() const EXCLUDES(mu);
  void clearExitSwitchNotice() EXCLUDES(mu);

 public:
  // ======== end of engine operations ========

  // ---- status (status.cpp) ----
  ipc::StatusResult Snapshot() const EXCLUDES(mu);
  void SetIPCStatus(bool available, const std::string& reason) EXCLUDES(mu);
  bool AuthOK() const EXCLUDES(mu);
  void SetTrustPolicyStatus(const config::SecurityConfig& sec) EXCLUDES(mu);

 private:
  friend class Daemon;
  // The pipe's handlers are the Daemon's, kept in an adapter of their own.
  friend class IPCHandler;
  friend struct testing::RuntimeTestAccess;
  friend std::shared_ptr<Engine> NewEngine(Runtime& rt);

  // ---- life ----
  // Runs fn in a new task that Wait waits for.
  void goTracked(std::function<void()> fn);
  void runSampler(const Context& ctx);
  void runPostureTask(const Context& ctx);

  // ---- hooks ----
  void fireAuthCompleteHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  void fireConfigAppliedHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  void fireNetworkChangeHook();
  void fireFarwayRestoreHook();
  void fireFarwayRoutingChangedHook(const Context& ctx, std::shared_ptr<api::Client> client);
  FarwayPlacement farwayStatus();

  void noteNetworkChangeWhileStopped() EXCLUDES(mu);
  bool consumeNetworkChangeWhileStopped() EXCLUDES(mu);

  // ---- login-transition lock ----
  Status lockLoginTransition(const Context& ctx);
  // Releases a hold taken with lockLoginTransition or lockLoginTransitionForLogout.
  void unlockLoginTransition();
  // Takes the lock for a sign-in start: a new generation and a context that a sign-out
  // cancels. Released with finishLoginTransition.
  Result<std::pair<Context, uint64_t>> beginLoginTransition(const Context& ctx) EXCLUDES(loginTransitionStateMu);
  void finishLoginTransition(uint64_t generation) EXCLUDES(loginTransitionStateMu);
  void cancelLoginTransition() EXCLUDES(loginTransitionStateMu);
  // Like lockLoginTransition, but cancels the holding sign-in start before every wait.
  Status lockLoginTransitionForLogout(const Context& ctx);
  // Cancels a running device sign-in and waits for its polling task (or ctx).
  Status cancelLoginAndWait(const Context& ctx) EXCLUDES(loginMu);
  bool tryLockLoginTransition();

  std::string tunnelIfaceName() const EXCLUDES(mu);

  // ---- status (status.cpp) ----
  void reconcileInterfacePresenceLocked(ipc::StatusResult& snap) const REQUIRES_SHARED(mu);
  void setAuthOK(bool v) EXCLUDES(mu);
  // The status fields a completed sign-in sets: its policy version and tunnel address.
  void noteSignedInStatus(const state::AgentState& st) EXCLUDES(mu);
  void refreshDNSConflicts() EXCLUDES(mu);
  void sampleWG(const std::string& iface) EXCLUDES(mu);
  void collectPosture(const Context& ctx) EXCLUDES(mu);
  void applyPostureSnapshot(const PostureSnapshot* snap) EXCLUDES(mu);
  std::shared_ptr<api::PostureSnapshot> heartbeatPostureSnapshot(const Context& ctx) EXCLUDES(mu);

  // ---- unattended enrolment (autoenroll.cpp) ----
  // The connect run's sign-in step: loads the active account's state and, while it has no
  // agent identity, enrols with the enrolment token and then the OIDC token. Returns the
  // state as it is afterwards (still without identity when neither worked).
  Result<state::AgentState> tryUnattendedEnrollment(const Context& ctx, const config::Config& cfg) EXCLUDES(mu);
  Status tokenAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& token) EXCLUDES(mu);
  Status oidcAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& token) EXCLUDES(mu);
  Status completeAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& agentID,
                            const std::string& tenantID, bool ephemeral, const std::string& authToken,
                            const std::string& expiresAt, const std::string& enrollmentMethod) EXCLUDES(mu);

  // ---- Farway support ----
  // The address literals that must keep a route via the physical gateway.
  std::vector<std::string> farwayBypassDestinations() const EXCLUDES(mu, lastPolicyConfigMu);

  // ---- start-up clean-ups ----
  void clearStaleDNSOnStartup() EXCLUDES(mu);
  void clearStaleFarwayIPv6OnStartup(const std::string& stateDir);
  void recoverStaleWebProxyOnStartup();
  Status clearManagedTLSTrust(const std::string& reason) EXCLUDES(mu);

  // ======== state, grouped by the lock that guards it ========
  // Lock order, outermost first: the login-transition lock; engineTransitionMu; engineMu;
  // mu. loginMu, loginTransitionStateMu, lastPolicyConfigMu and the hook slots are
  // innermost.

  // Construction: set before any task can read them and never changed.
  const std::string cfgPath;
  const log::LoggerPtr logger;
  Clock& clock;
  const std::shared_ptr<DNSManager> dnsManager;
  const std::shared_ptr<WebProxyManager> webProxyMgr;
  const std::shared_ptr<KillSwitch> killSwitch;
  const std::shared_ptr<DNSLeakGuard> dnsLeakGuard;
  const std::shared_ptr<LatestValue<bool>> tamperCh;
  // Not const only so that a test can take it away.
  std::shared_ptr<PostureManager> postureManager;
  const std::function<void(const std::string&)> setFarwayIPv6StateDir;
  const std::function<Status(const log::LoggerPtr&)> cleanupFarwayIPv6Leftovers;
  // The connection engine's later operations (engine_seam.hpp).
  const std::shared_ptr<Engine> engine;
  // Fixed after Start: Start builds it (when Services gave none) before it starts any task.
  std::shared_ptr<TrustManager> tlsTrustMgr;

  // [mu] Status and flags.
  mutable SharedMutex mu;
  ipc::StatusResult status GUARDED_BY(mu);
  bool authOK GUARDED_BY(mu) = false;
  TimePoint authTime GUARDED_BY(mu){};
  bool engineRunning GUARDED_BY(mu) = false;
  bool userDisconnected GUARDED_BY(mu) = false;
  bool networkChangeWhileStopped GUARDED_BY(mu) = false;
  std::string iface GUARDED_BY(mu);
  std::shared_ptr<api::DevicePolicy> devicePolicy GUARDED_BY(mu);
  std::string lastPolicySync GUARDED_BY(mu);
  TimePoint lastRecoveryRestart GUARDED_BY(mu){};
  // Whether the IPC server reported its decision before Start seeded the status.
  bool ipcStatusReported GUARDED_BY(mu) = false;

  // [mu] Exit-node selection.
  std::string exitNodeMode GUARDED_BY(mu);
  bool exitNodeEnabled GUARDED_BY(mu) = false;
  std::string selectedExitNodeID GUARDED_BY(mu);
  bool exitSelectionAuto GUARDED_BY(mu) = false;
  exitFailoverState exitFailover GUARDED_BY(mu);

  // [mu] Per-engine-run references.
  std::shared_ptr<wg::Manager> wgMgr GUARDED_BY(mu);
  std::shared_ptr<failoverSupervisor> failover GUARDED_BY(mu);
  std::shared_ptr<punchManager> punchMgr GUARDED_BY(mu);
  std::shared_ptr<daemon::relayRotator> relayRotator GUARDED_BY(mu);
  std::optional<config::Config> lastConfig GUARDED_BY(mu);
  std::shared_ptr<const api::ConfigResponse> lastAPIConfig GUARDED_BY(mu);
  std::map<std::string, api::PeerConfig> exitGatewayMap GUARDED_BY(mu);
  std::string publicIP GUARDED_BY(mu);
  TimePoint lastStaleReload GUARDED_BY(mu){};
  std::shared_ptr<exitHealthCounters> exitHealth GUARDED_BY(mu);
  std::string lastVerifyKey GUARDED_BY(mu);
  bool failClosedEngaged GUARDED_BY(mu) = false;

  // [mu] DNS, web proxy, trust and block page.
  std::shared_ptr<DNSProxy> dnsProxy GUARDED_BY(mu);
  std::shared_ptr<api::DNSResolverPolicy> dnsResolverPolicy GUARDED_BY(mu);
  std::string exitDNSServer GUARDED_BY(mu);
  std::string appliedDNSServer GUARDED_BY(mu);
  std::string dnsRedirectErr GUARDED_BY(mu);
  bool dnsDriftActive GUARDED_BY(mu) = false;
  int64_t dnsDriftCount GUARDED_BY(mu) = 0;
  std::string dnsFailureMode GUARDED_BY(mu);
  std::string appliedWebProxyURL GUARDED_BY(mu);
  std::string appliedWebProxyTrust GUARDED_BY(mu);
  std::string pendingWebProxyTrustRevert GUARDED_BY(mu);
  std::string webProxyTrustState GUARDED_BY(mu);
  std::string webProxyTrustFingerprint GUARDED_BY(mu);
  int64_t webProxyTrustGeneration GUARDED_BY(mu) = 0;
  std::string webProxyActiveTrustFingerprint GUARDED_BY(mu);
  int64_t webProxyActiveTrustGeneration GUARDED_BY(mu) = 0;
  std::string webProxyPendingTrustFingerprint GUARDED_BY(mu);
  int64_t webProxyPendingTrustGeneration GUARDED_BY(mu) = 0;
  std::string webProxyTrustError GUARDED_BY(mu);
  int64_t appliedWebProxyTrustGeneration GUARDED_BY(mu) = 0;
  std::shared_ptr<BlockPageServer> blockPageServer GUARDED_BY(mu);
  BlockPageSettings blockPageConfig GUARDED_BY(mu);

  // [mu] Posture.
  bool postureVerdictApplied GUARDED_BY(mu) = false;
  std::string lastPostureVerdictLog GUARDED_BY(mu);

  // [lastPolicyConfigMu] Last applied control-plane configuration.
  mutable SharedMutex lastPolicyConfigMu;
  std::shared_ptr<const api::ConfigResponse> lastPolicyConfig GUARDED_BY(lastPolicyConfigMu);

  // [engineMu] Engine control; engineTransitionMu serialises whole transitions.
  Mutex engineTransitionMu ACQUIRED_BEFORE(engineMu);
  Mutex engineMu ACQUIRED_BEFORE(mu);
  std::optional<Context> parentCtx GUARDED_BY(engineMu);
  CancelFunc engineCancel GUARDED_BY(engineMu);
  std::optional<Chan<std::monostate>> engineDone GUARDED_BY(engineMu);
  bool pendingStart GUARDED_BY(engineMu) = false;

  // [loginMu] The running device sign-in.
  Mutex loginMu;
  std::shared_ptr<daemon::loginSession> loginSession GUARDED_BY(loginMu);
  // The login-transition lock is a flag rather than a mutex: a waiter polls it, and the
  // holder that releases it need not be the thread that took it.
  std::atomic<bool> loginTransitionHeld{false};
  // [loginTransitionStateMu] The holding sign-in start's cancel function and generation.
  Mutex loginTransitionStateMu;
  CancelFunc loginTransitionCancel GUARDED_BY(loginTransitionStateMu);
  uint64_t loginTransitionGeneration GUARDED_BY(loginTransitionStateMu) = 0;

  // Exit-node operations: a try-lock of the exit-node handlers; the two functions are fixed,
  // set by RunWithIPC before the Runtime starts.
  Mutex exitNodeOpMu;
  PersistExitPrefsFunc persistExitPrefsFn;
  ExitFailoverFunc onExitFailover;

  // Hooks, each in a slot with a lock of its own.
  FuncSlot<void(const std::string&, const std::string&, TokenFunc)> authCompleteHook;
  FuncSlot<void(const std::string&, const std::string&, TokenFunc)> configAppliedHook;
  FuncSlot<void()> networkChangeHook;
  FuncSlot<void()> farwayRestoreHook;
  FuncSlot<void(const Context&, std::shared_ptr<api::Client>)> farwayRoutingChangedHook;
  FuncSlot<FarwayPlacement()> farwayStatusFn;

  // Atomic flags and values (no lock).
  std::atomic<bool> captivePortalPaused{false};
  std::atomic<bool> captivePortalRunning{false};
  std::atomic<int64_t> killSwitchUnreachableSince{0};  // Unix nanoseconds; 0: reachable
  std::atomic<bool> safetyValveRunning{false};

  // Counts the tasks started through goTracked.
  WaitGroup wg;

  // Start-up restores (runtime.cpp).
  void startPeriodicTasks(const Context& ctx);
  static std::shared_ptr<api::DevicePolicy> cachedPolicyOf(const state::AgentState& st);
  // Logs the cached policy and offers its tamper state to the service host.
  void announceCachedPolicy(const api::DevicePolicy& cached);
  // Gives the kill switch its configuration and enables it when the cached policy says so.
  void restoreKillSwitch(const config::Config& cfg, const api::DevicePolicy* cached);
  // When Start could not load the configuration: loads it again and, once that succeeds,
  // restores the cached device policy (tamper state, kill switch) as Start would have. Does
  // nothing after that; the sampler calls it on every tick.
  void retryStartupRestore() EXCLUDES(mu);
  // Start could not load the configuration, so the cached policy is still to be restored.
  std::atomic<bool> startRestorePending{false};
};

// Builds the Runtime over services, first building the absent ones in this order: resolver
// steering, DNS-leak guard, web-proxy steering, kill switch, posture manager. The status is
// all empty until Start.
std::shared_ptr<Runtime> NewRuntime(const std::string& cfgPath, log::LoggerPtr logger,
                                    std::shared_ptr<LatestValue<bool>> tamperCh, Services services = {},
                                    Clock& clock = systemClock());

// Starts fn on a detached thread; throws std::system_error, as std::thread does, when the
// system has no thread to give. Tests replace it.
inline std::function<void(std::function<void()>)> startThreadHook = [](std::function<void()> fn) {
  std::thread(std::move(fn)).detach();
};

// The WireGuard manager's statistics as the sampler reads them; tests replace it.
// ======== engine operations (temporary definitions in engine_ops_pending.cpp) ========
void settleExitDisable(const std::function<void(const std::string&)>& setStatus, const std::function<bool()>& probe,
                       Clock& clock = systemClock());
bool defaultExitProbe();
inline std::function<bool()> exitProbeFn = defaultExitProbe;
// ======== end of engine operations ========

inline std::function<Result<wg::Stats>(wg::Manager&)> managerStatsHook = [](wg::Manager& m) { return m.GetStats(); };

}  // namespace torvane::daemon
