// The Runtime: all connection state of the agent while it runs — the status board served to
// clients, the engine's control fields, the sign-in control, the hooks into the Farway side
// and the services it drives in other subsystems.
//
// Lock order, outermost first: the login-transition lock; the exit-node operation lock
// (exit_routing.hpp's state, a try-lock); applyMu (whole configuration applies: an apply may lead to an
// engine transition, no transition applies a configuration); the engine's transition lock,
// then its run lock (engine_control.hpp); the DNS steering's choice and services locks
// (dns_steering.hpp); the status board's lock (status_board.hpp), under which the
// board itself takes only the leaf locks of the objects whose changes go with the status's.
// Innermost, each a leaf that may be taken under any of those and under which nothing else is
// taken and no hook runs: the sign-in control's locks (signin_control.hpp), the engine-run
// references' lock (engine_run_refs.hpp), the network recovery's stale-action lock
// (network_recovery.hpp), the exit, DNS, web-proxy, posture and verification states' field
// locks, the device-policy status's lock and pause watch's lock (device_policy_enforcer.hpp)
// and each hook slot's lock.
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
#include "internal/base/worker_pool.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/connection_verifier.hpp"
#include "internal/daemon/device_policy_enforcer.hpp"
#include "internal/daemon/dns_steering.hpp"
#include "internal/daemon/dns_watch.hpp"
#include "internal/daemon/engine_control.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/engine_seam.hpp"
#include "internal/daemon/exit_routing.hpp"
#include "internal/daemon/kill_switch_control.hpp"
#include "internal/daemon/loop_state.hpp"
#include "internal/daemon/network_recovery.hpp"
#include "internal/daemon/path_health.hpp"
#include "internal/daemon/posture_enforcement.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/daemon/services_host.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/services_ipc.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/daemon/services_session.hpp"
#include "internal/daemon/web_proxy_steering.hpp"
#include "internal/daemon/signin_control.hpp"
#include "internal/daemon/status_board.hpp"
#include "internal/daemon/loop_state.hpp"
#include "internal/failover/supervisor.hpp"
#include "internal/base/latest_value.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/ipc/types.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/security/http.hpp"
#include "internal/log/log.hpp"
#include "internal/netmon/netmon.hpp"
#include "internal/state/state.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

inline const Error ErrAgentRevoked{"agent revoked"};
inline const Error ErrDisconnectBlocked{"disconnect blocked by device policy"};
inline const Error ErrConnectBlocked{"connect blocked by device policy"};
// What a run that has been stopped does not do any more (a step of its connect, a raise of
// the kill switch its policy enforces).
inline const Error ErrEngineRunStopped{"engine run stopped"};
// A run without a stored identity: the engine waits for a sign-in.
inline const Error ErrNotLoggedIn{"not logged in: please complete login before connecting"};
inline const Error errNoGateways = failover::ErrNoGateways;
inline const Error errNoCachedConfig{"no config cached"};

// The default tunnel interface name while the configuration names none.
inline constexpr std::string_view kDefaultTunnelIface = "tvn0";
// How often the sampler runs.
inline constexpr Duration kSamplerInterval = std::chrono::seconds(5);
// How often the console user is looked at where no session events come (see Services).
inline constexpr Duration kConsoleUserCheck = std::chrono::seconds(5);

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
// Where the status's and the heartbeat's gateway figures come from: the observed peers,
// whether one has a fresh handshake, and the gateway named as carrying the traffic with its
// region and position (heartbeat.cpp).
struct gatewayView {
  std::vector<wg::Peer> observed;
  bool connected = false;
  std::string gatewayID;
  std::string region;
  double lat = 0;
  double lon = 0;
};
gatewayView viewGateway(const std::vector<wg::Peer>& observed, failoverSupervisor* supervisor, const loopState& ls,
                        TimePoint now);
// The latency of the gateway a view names, as the supervisor measured it; 0 without either.
int64_t carrierLatency(const gatewayView& view, failoverSupervisor* supervisor);

// ---- status peers, exit-node health and region tables (status_peers.cpp) ----

// A gateway's tunnel addresses live in this IPv4 range.
using failover::kGatewayTunnelRange;
// A handshake this old means the path to the gateway is lost.
inline constexpr Duration kHandshakeStale = std::chrono::seconds(180);
// A gateway that has had no handshake this long after it was configured is unreachable.
inline constexpr Duration kGatewayConnectGrace = std::chrono::seconds(15);

// One status entry per configured gateway, in configuration order, at `now`.
std::vector<ipc::PeerInfo> buildPeerInfoList(const std::vector<api::PeerConfig>& peerConfigs,
                                             const std::map<std::string, peerGeo>& peerGeoCache,
                                             const std::vector<wg::Peer>& wgPeers,
                                             const std::map<std::string, TimePoint>& peerConfiguredAt,
                                             TimePoint now = systemClock().now());
// Gives each entry the latency the supervisor measured for it ("12ms"), the same figure the
// status's latency_ms carries for the active gateway, so that no view shows another.
void fillPeerLatency(std::vector<ipc::PeerInfo>& peers, failoverSupervisor* supervisor);
// A gateway whose liveness probes fail (declared dead, or a standby that stopped answering)
// shows "unreachable", whatever its last handshake says: WireGuard keeps a handshake fresh for
// minutes after the path behind it went dark, and a standby is never declared dead.
void showGatewaysFailingProbes(std::vector<ipc::PeerInfo>& peers, failoverSupervisor* supervisor);
// The last_error a session shows while its heartbeats go unanswered.
inline constexpr std::string_view kControlPlaneUnreachable = "control plane unreachable";
// "just now", "42s", "5m", "3h": whole units, never rounded up.
std::string formatDuration(Duration d);
// The gateway's tunnel address among its allowed IPs; empty when none.
std::string extractTunnelIP(const std::vector<std::string>& allowedIPs);
using failover::isGatewayTunnelCIDR;
// The host routes of a gateway's own tunnel addresses.
std::string gatewayTunnelCIDR(const api::PeerConfig& peer);
std::vector<std::string> gatewayTunnelCIDRs(const api::PeerConfig& peer);
// The agent's or a gateway's IPv6 host prefix: the CIDR when given, else the address as /128.
std::string tunnelIPv6CIDR(std::string_view address, std::string_view cidr);

struct exitHealthVerdict {
  std::string status;  // empty: no change
  int64_t txDelta = 0;
  int64_t rxDelta = 0;
};
// One classification step over the exit peer's counters; updates `state`.
exitHealthVerdict classifyExitHealth(exitHealthState& state, const std::string& peerKey, int64_t tx, int64_t rx,
                                     TimePoint handshake, const std::function<bool()>& probe,
                                     const std::string& current, TimePoint now);
// After an exit was switched off: wait (bounded) until the internet answers without the
// exit, then report "disabled" whatever the outcome.
void settleExitDisable(const std::function<void(const std::string&)>& setStatus, const std::function<bool()>& probe,
                       Clock& clock = systemClock());

// (latitude, longitude) of a region identifier; (0, 0) when unknown.
std::pair<double, double> regionToCoords(std::string_view region);
// The display name of a region followed by " Gateway".
std::string formatRegionName(std::string_view region);

// Names the internet probe's target as "IP:port" in the service's environment, for a site
// that blocks the public resolver or a closed network with a host of its own.
inline constexpr const char* kInternetProbeEnv = "TORVANE_INTERNET_PROBE";
// The probe's target: the variable's value (blank counts as unset), else a public anycast
// resolver on 443. A value that is not an IP address with a port is an error, never the
// public default: whoever set it meant that address not to be used.
Result<std::pair<std::string, uint16_t>> exitProbeTarget(const char* fromEnv);
// Whether the internet is reachable: a TCP connection to exitProbeTarget of the variable.
bool defaultExitProbe();
inline std::function<bool()> exitProbeFn = defaultExitProbe;
// One datagram towards port 1 of a gateway's tunnel address, to make traffic flow to it.
Status defaultSendGatewayPing(const std::string& tunnelIP);
inline std::function<Status(const std::string&)> sendGatewayPingHook = defaultSendGatewayPing;
struct tunnelDialResult {
  bool answered = false;
  int64_t ms = 0;
};
// A TCP connection to a gateway's tunnel address: accepted and refused both answer.
tunnelDialResult defaultDialGatewayTunnel(const std::string& tunnelIP, int port, Duration limit);
inline std::function<tunnelDialResult(const std::string&, int, Duration)> dialGatewayTunnel =
    defaultDialGatewayTunnel;

// The status record every client first sees: everything empty except an online agent that is
// disconnected and whose pipe is available to the user.
ipc::StatusResult statusTemplate();

// The device-policy switches a client is shown, copied into the status or the settings
// record (both carry the same Enforced* fields). The uninstall-token hash never leaves the agent.
template <class Record>
void copyEnforcedPolicy(const api::DevicePolicy& p, Record& out) {
  out.EnforcedAutoConnect = p.AutoConnect;
  out.EnforcedLaunchOnStartup = p.LaunchOnStartup;
  out.EnforcedKillSwitch = p.KillSwitch;
  out.EnforcedDisableDisconnect = p.DisableDisconnect;
  out.EnforcedMinAgentVersion = p.MinAgentVersion;
  out.EnforcedSessionTimeoutHours = p.SessionTimeoutHours;
  out.EnforcedTamperProtection = p.TamperProtection;
  out.EnforcedTrustedNetworks = p.TrustedNetworks;
  out.EnforcedCaptivePortalDetection = p.CaptivePortalDetection;
  out.EnforcedDNSServers = p.DNSServers;
  out.EnforcedLogLevelOverride = p.LogLevelOverride;
}

// The address of a CIDR text, or of a bare address, in canonical text form; empty when the
// input is empty or neither parses.
std::string extractIP(std::string_view addressCIDR);

// The device-policy switches an account state keeps, as the policy in force until the
// control plane sends one; absent without a cached policy.
std::shared_ptr<api::DevicePolicy> cachedDevicePolicy(const state::AgentState& st);

// Runs fn on every tick of interval until ctx ends.
void runEvery(Clock& clock, const Context& ctx, Duration interval, const std::function<void()>& fn);

// Whether the exit policy offers public points of presence.
bool farwayPolicyAvailable(const api::ConfigResponse* cfg);

// The first entry of the device policy's comma-separated dns_servers that is an IP address,
// parsed: the resolver steering takes it as it is.
std::optional<resolver::ServerAddress> pickPolicyDNS(const api::DevicePolicy* policy);

// ---- DNS server choice (dns_choice.cpp) ----

// The local DNS proxy's address: the computer's resolver while the proxy fronts the gateways.
inline constexpr std::string_view kLocalDNSProxyAddress = "127.0.0.1";
// How often the session loop re-fetches a required resolver policy whose pool is empty.
inline constexpr Duration kEmptyResolverPoolRefresh = std::chrono::seconds(5);

// A gateway's resolver: the address of its tunnel IPv6 address, else of its tunnel address.
std::string gatewayResolverAddress(const api::PeerConfig& gw);
// The policy restricted to addresses that are tunnel addresses of the gateways; none stays none.
std::shared_ptr<api::DNSResolverPolicy> resolverPolicyForPeers(const api::DNSResolverPolicy* policy,
                                                               const std::vector<api::PeerConfig>& gateways);
// A reason as the status and the heartbeat carry it: one line of printable UTF-8, single
// spaces, at most 256 bytes, cut at a character boundary (dns_services.cpp).
std::string cleanReason(std::string_view reason);

// ---- exit-node routing (exit_routing.cpp) and exit candidates (exit_candidates.cpp) ----

// The gateways an exit policy offers as exit nodes, in order: the exit section's gateways
// (except those marked exit-capable but not exit-enabled), then the configuration's peers
// marked both. A gateway listed in both places is listed twice.
std::vector<api::PeerConfig> eligibleExitCandidates(const api::ConfigResponse& cfg);
// Whether the exit policy offers a gateway of its exit section (all but those marked
// exit-capable and not exit-enabled), or a peer of the configuration (only those marked both).
bool offeredInExitSection(const api::PeerConfig& gw);
bool offeredAmongPeers(const api::PeerConfig& gw);
// The gateway with this identity in list, or null.
const api::PeerConfig* findGatewayByID(const std::vector<api::PeerConfig>& list, const std::string& id);
// The candidate with a live handshake and the lowest latency (the first on a tie), else the
// first that never had a handshake, else empty; never excludeID or a gateway held dead.
std::string pickExitFailoverTarget(const std::vector<api::PeerConfig>& candidates, const std::string& excludeID,
                                   const std::map<std::string, TimePoint>& handshakes,
                                   const std::function<int64_t(const std::string&)>& latency,
                                   const std::function<bool(const std::string&)>& forcedDead, TimePoint now);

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
  // Absent: NewDNSProxy and NewBlockPageServer with the Runtime's logger.
  std::function<std::shared_ptr<DNSProxy>(const std::string& upstream)> newDNSProxy;
  std::function<std::shared_ptr<BlockPageServer>()> newBlockPageServer;
  // Absent: NewEngine over the new Runtime.
  std::shared_ptr<Engine> engine;
  // Absent: NewSessionLoop over the new Runtime.
  std::shared_ptr<SessionLoop> session;
  // The web proxy's listener probe (address, time-out: accepted) and the gateways' last
  // handshakes by public key; absent, a TCP connect and the WireGuard manager's peers.
  std::function<bool(const std::string&, Duration)> webProxyProbe;
  std::function<std::optional<std::map<std::string, TimePoint>>()> webProxyHandshakes;
  // Seams over other components; absent, each is the real operation.
  // The WireGuard manager's statistics as the sampler and the heartbeat read them.
  std::function<Result<wg::Stats>(wg::Manager&)> managerStats;
  // The WireGuard socket rebind of every recovery path.
  std::function<Status(wg::Manager&)> rebindWGSocket;
  // The STUN re-discovery of the session loop's probes (servers, local port, local source
  // address → public endpoint).
  std::function<Result<stunDiscovery>(const std::vector<std::string>&, int, const std::string&)>
      discoverPublicEndpoint;
  // Absent: a tracked task runs on a thread the Runtime owns, joined when it is destroyed.
  // Present: gets each task with that start, and runs the task itself, hands it on to the
  // start, or throws std::system_error as std::thread does when the system has no thread to
  // give. Wait waits for the task either way.
  std::function<void(std::function<void()> task, const std::function<void(std::function<void()>)>& start)>
      startThread;
  // The console user, watched for changes where the service host is not told of them;
  // absent, the system's there and none where the host is told.
  std::shared_ptr<platform::ConsoleUsers> consoleUsers;
  // The network readings and host settings; each absent one is the real operation.
  HostServices host;
};

// ---- engine lifecycle ----

// The reconnect delays: the first wait after a failed attempt, doubled after each further
// failure of the same engine task, never above the cap.
inline constexpr Duration kInitialReconnectDelay = std::chrono::seconds(2);
inline constexpr Duration kReconnectDelayCap = std::chrono::seconds(60);
// How often an engine held by a broken agent.yaml looks whether the file has changed.
inline constexpr Duration kConfigChangePoll = std::chrono::seconds(2);
// What a failed load of agent.yaml is wrapped in, in errors and in the status's last_error.
inline constexpr std::string_view kLoadConfigContext = "load config";
// At most one recovery restart in this span.
inline constexpr Duration recoveryRestartCooldown = std::chrono::minutes(10);
// How long a teardown waits for the WireGuard device to close.
inline constexpr Duration kWireGuardCloseLimit = std::chrono::seconds(5);
// How long a Runtime being destroyed waits for its cancelled tasks before it says which
// are late (it still joins them: no task outlives it).
inline constexpr Duration kTaskStopLimit = std::chrono::seconds(10);

// Whether a run's failure ends the engine for good rather than being retried.
bool isPermanentError(const std::optional<Error>& err);

// ---- connect run ----

bool isPermanentRefreshError(const std::optional<Error>& err);
bool isUnauthorizedIdentityError(const std::optional<Error>& err);

// A background STUN probe's result, as the session loop receives it.
struct stunRefresh {
  std::optional<Error> err;
  uint64_t generation = 0;
  std::string endpoint;
  api::Candidate candidate;
  std::string natType;
};

// The session loop's handling of a STUN probe result: ignored when it is stale or failed,
// otherwise offered to the dampener; returns the dampener's decision.
endpointDecision applySTUNRefresh(loopState& ls, TimePoint now, const stunRefresh& result);

// ---- applying the control plane's configuration ----

// A copy whose gateway records (peers and exit gateways) the apply may change without
// touching the original's; the other sections are shared and never changed.
std::shared_ptr<api::ConfigResponse> cloneForApply(const api::ConfigResponse& cfg);

void applyLANEndpointOverrides(const log::LoggerPtr& logger, std::vector<api::PeerConfig>& gateways,
                               const std::string& selfPublicIP, const std::vector<platform::Prefix>& localNets);
std::string desiredGatewayEndpoint(const std::string& selfPublicIP, const std::vector<platform::Prefix>& localNets,
                                   const api::PeerConfig& gw);
std::string directPublicEndpoint(const api::PeerConfig& gw);
std::string lanCandidateEndpoint(const std::vector<platform::Prefix>& localNets, const api::PeerConfig& gw);
bool isHostCandidateEndpoint(const std::string& endpoint, const api::PeerConfig& gw);
bool isDirectGatewayEndpoint(const std::string& endpoint, const api::PeerConfig& gw);
void logFinalPeerState(const log::LoggerPtr& logger, const std::map<std::string, wg::PeerConfig>& desired);

// ---- session loop: records and seams ----

// The session loop's gateway roll-up: how many gateways of the status list are connected,
// active (connected, connecting or unreachable) and unreachable, the connection state they
// give, and the first connected gateway. The heartbeat writes the same state.
struct gatewayRollUp {
  int64_t connected = 0;
  int64_t active = 0;
  int64_t unreachable = 0;
  std::string state;
};
gatewayRollUp rollUpGateways(const std::vector<ipc::PeerInfo>& peers);

struct sessionRun;
struct sessionWake;

// A failover by name asked for over the pipe, handed to the session loop, which owns the
// engine run's state. Exactly one side decides its fate: the loop takes it (and then carries
// it out and answers with what happened) or the asker gives it up first (and the loop leaves
// it alone), so an answer never contradicts what the loop did.
struct failoverByNameRequest {
  enum class phase { waiting, taken, abandoned };
  std::string gatewayID;
  Chan<Status> answer{1};
  std::shared_ptr<std::atomic<phase>> state = std::make_shared<std::atomic<phase>>(phase::waiting);
  // The loop's claim; false when the asker gave the request up before.
  bool take() const { return claim(phase::taken); }
  // The asker's; false when the loop took the request before.
  bool abandon() const { return claim(phase::abandoned); }

 private:
  bool claim(phase to) const {
    phase expected = phase::waiting;
    return state->compare_exchange_strong(expected, to);
  }
};
// Who asked for a failover by name, as its log line says.
inline constexpr std::string_view kRequestedByPipe = "pipe";
inline constexpr std::string_view kRequestedByControlPlane = "control_plane";
inline const Error ErrFailoverNotServed{"failover: the connection engine did not answer in time"};
inline const Error ErrFailoverUnfinished{
    "failover: the connection engine took the request but did not finish it in time; the status shows where the "
    "routes are"};

// Opens one TCP connection to ip:port within limit and closes it at once: how recovery
// finds out whether the control plane answers. Tests replace it.
Status defaultDialControlPlane(const std::string& ip, uint16_t port, Duration limit);
inline std::function<Status(const std::string&, uint16_t, Duration)> dialControlPlane = defaultDialControlPlane;


// ---- heartbeat, commands and configuration reload ----

// The gateways of a session: the configuration's peers, then each exit gateway whose public
// key is not among them yet.
std::vector<api::PeerConfig> sessionGateways(const api::ConfigResponse& cfg);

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
  // Cancels every task's context and joins the tasks (see kTaskStopLimit): a task never
  // outlives the members it runs on. Never run on one of the Runtime's own tasks.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // ---- life ----
  // Seeds the status, restores the cached device policy and tamper state, decides on
  // automatic connection and starts the sampler and posture tasks, which end with ctx.
  void Start(const Context& ctx) EXCLUDES(engineCtl.runMutex());
  // Waits until every tracked task has ended.
  void Wait();

  // Re-checks the per-user web-proxy steering after a console-session change.
  void ReconcileInteractiveUser();
  // One look at the console user: a user other than `seen` (the one seen last, empty for
  // none) is reconciled with, and becomes `seen`.
  void checkConsoleUser(std::string& seen);

  // ---- last applied control-plane configuration ----
  void SetLastConfig(std::shared_ptr<const api::ConfigResponse> cfg);
  std::shared_ptr<const api::ConfigResponse> GetLastConfig() const;

  // ---- hooks (each in a slot of its own, called after the slot's lock is released) ----
  void SetAuthCompleteHook(IdentityHook fn);
  void SetConfigAppliedHook(IdentityHook fn);
  void SetNetworkChangeHook(std::function<void()> fn);
  void SetFarwayRestoreHook(std::function<void()> fn);
  // Asked on each status tick before a restore task starts: false skips the tick's restore.
  void SetFarwayRestoreWanted(std::function<bool()> fn);
  void SetFarwayRoutingChangedHook(RoutingChangedHook fn);
  void SetFarwayStatusProvider(FarwayStatusProvider fn);

  bool UserDisconnected() const;

  // ---- engine lifecycle (engine.cpp) ----
  // Starts an engine run without any policy check (start-up, device policy).
  void StartEngine() EXCLUDES(engineCtl.transitionMutex(), engineCtl.runMutex());
  // The user's connect; ErrConnectBlocked when the device policy forbids it.
  Status StartEngineUser() EXCLUDES(engineCtl.transitionMutex(), engineCtl.runMutex());
  // A disconnect; ErrDisconnectBlocked when a user's disconnect is forbidden by policy. A
  // user's disconnect also lowers a kill switch that policy enforces.
  Status StopEngine(bool userInitiated) EXCLUDES(engineCtl.transitionMutex(), engineCtl.runMutex());
  // A failover to the named gateway asked for over the pipe: served by the running session
  // (failoverToGatewayByName) and answered with its outcome. ErrFailoverNotServed when no
  // session took it within ipc::kFailoverTakeLimit (it is then never carried out);
  // ErrFailoverUnfinished when one took it but has not finished within
  // ipc::kFailoverServeLimit after that.
  Status FailoverToGateway(const std::string& gatewayID);
  void RestartEngine() EXCLUDES(engineCtl.transitionMutex(), engineCtl.runMutex());
  bool DisconnectBlockedByPolicy() const;
  // Waits until the draining engine task has finished (a queued run has then been started).
  Status WaitForEngineStop(const Context& ctx) EXCLUDES(engineCtl.runMutex());
  // Forgets everything of the signed-out account and lowers the kill switch.
  void ResetForLogout();
  // Takes over the now-active account's state after an account switch or removal.
  Status ReloadFromActiveState();

  // ---- exit-node routing (exit_routing.hpp) ----
  ExitRouting& exitRouting() { return exitRouting_; }

  // ---- status (status.cpp) ----
  ipc::StatusResult Snapshot() const;
  void SetIPCStatus(bool available, const std::string& reason);
  bool AuthOK() const;
  void SetTrustPolicyStatus(const config::SecurityConfig& sec);

 private:
  friend class Daemon;
  // The pipe's handlers are the Daemon's, kept in an adapter of their own.
  friend class IPCHandler;
  friend struct testing::RuntimeTestAccess;
  friend std::shared_ptr<Engine> NewEngine(Runtime& rt);
  friend class RuntimeEngine;
  friend class RuntimeSessionLoop;
  // Builds the components' dependencies on the Runtime and on one another (runtime_wiring.hpp).
  friend struct RuntimeWiring;

  // ---- life ----
  // Runs fn in a new task that Wait waits for.
  void goTracked(std::function<void()> fn);
  // goTracked for a caller with failure handling of its own: the start's error, not logged.
  Status tryGoTracked(std::function<void()> fn);
  // tryGoTracked onto the given start (a new thread of tasks, or a pool's thread), which
  // throws std::system_error when it has no thread to give.
  Status startTracked(std::function<void()> fn, const std::function<void(std::function<void()>)>& start);
  void runSampler(const Context& ctx);
  void watchConsoleUser(const Context& ctx);

  // ---- hooks ----
  void fireAuthCompleteHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  void fireConfigAppliedHook(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn);
  void fireNetworkChangeHook();
  void fireFarwayRestoreHook();
  void fireFarwayRoutingChangedHook(const Context& ctx, std::shared_ptr<api::Client> client);
  FarwayPlacement farwayStatus();

  // ---- kill switch (kill_switch_control.hpp) ----
  KillSwitchControl& killSwitchControl() { return killSwitch_; }

  // ---- sign-in control (signin_control.hpp) ----
  SignInControl& signIn() { return signInControl; }
  // The login-transition operations the Daemon's handlers take by name.
  Status lockLoginTransition(const Context& ctx) { return signInControl.lockLoginTransition(ctx); }
  void unlockLoginTransition() { signInControl.unlockLoginTransition(); }
  Result<std::pair<Context, uint64_t>> beginLoginTransition(const Context& ctx) {
    return signInControl.beginLoginTransition(ctx);
  }
  void finishLoginTransition(uint64_t generation) { signInControl.finishLoginTransition(generation); }
  Status lockLoginTransitionForLogout(const Context& ctx) { return signInControl.lockLoginTransitionForLogout(ctx); }
  Status cancelLoginAndWait(const Context& ctx) { return signInControl.cancelLoginAndWait(ctx); }

  std::string tunnelIfaceName() const;
  // An account change left no account to run: the status shows the agent disconnected.
  void noteDisconnectedAfterAccountChange();
  // The engine run's failover supervisor; null while no run has one.
  std::shared_ptr<failoverSupervisor> activeFailoverSupervisor() const;
  // The control plane's configuration as the engine run last applied it; null before that.
  std::shared_ptr<const api::ConfigResponse> lastAppliedAPIConfig() const;

  // ---- status (status.cpp) ----
  // A running engine whose interface is gone shows disconnected, whatever the board says.
  void reconcileInterfacePresence(StatusBoard::snapshotView& view) const;
  void setAuthOK(bool v);
  // The status fields a completed sign-in sets: its policy version and tunnel address.
  void noteSignedInStatus(const state::AgentState& st);
  // The same for a device sign-in, only while session is still the running one and ctx has
  // not ended; false otherwise.
  bool noteSignedInStatusIfCurrent(const std::shared_ptr<loginSession>& session, const Context& ctx,
                                   const state::AgentState& st);
  void sampleWG(const std::string& iface);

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

  // ---- engine lifecycle (engine.cpp) ----
  void startEngine() EXCLUDES(engineCtl.runMutex());
  void startEngineLocked() REQUIRES(engineCtl.runMutex());
  void runEngineWithReconnect(const Context& ctx) EXCLUDES(engineCtl.runMutex());
  // The steps of one pass of the engine task's loop.
  void noteEngineAttempt(int failures);
  // True when the run ended the engine task: cancelled, or a clean exit.
  bool engineRunFinished(const Context& ctx, const Status& result) EXCLUDES(engineCtl.runMutex());
  // False when the engine was cancelled while it waited.
  bool waitOutUnparsableConfig(const Context& ctx, const Error& err) EXCLUDES(engineCtl.runMutex());
  void stopOnPermanentError(const Error& err) EXCLUDES(engineCtl.runMutex());
  // False when the engine was cancelled during the backoff.
  bool backOffAfterTransientError(const Context& ctx, const Error& err, Duration delay, int failures)
      EXCLUDES(engineCtl.runMutex());
  // False when ctx ended first.
  bool waitForConfigChange(const Context& ctx);
  void finishEngineRun(const Chan<std::monostate>& done) EXCLUDES(engineCtl.runMutex());
  void cleanupAfterEngineStop() EXCLUDES(engineCtl.runMutex());
  void prepareFreshEngineAttempt();
  // The one fixed engine teardown. A kill switch that the device policy enforces stays
  // raised; the callers that may lower it (a user's disconnect, a sign-out) do so.
  void stopEngineInternal() EXCLUDES(engineCtl.runMutex());
  // The teardown of a transition, which also disowns the run it stops (unlessRunStopped).
  void stopEngineForTransition() EXCLUDES(engineCtl.runMutex());
  // The teardown itself; `cancel` is the run's, already taken by a transition, or none to
  // have the teardown take it in its place.
  void tearDownEngine(std::optional<CancelFunc> cancel) EXCLUDES(engineCtl.runMutex());
  // Makes effect unless a transition has stopped the engine run in progress; false, without
  // making it, then. The transition disowns the run under the same lock before its teardown,
  // so an effect of a run comes either before the stop, which then undoes it, or not at all.
  bool unlessRunStopped(const std::function<void()>& effect) EXCLUDES(engineCtl.runMutex());
  // A raise of the kill switch as an effect of the engine run (the device policy's, the
  // verification's); ErrEngineRunStopped, raising nothing, for a run that has been stopped.
  Status raiseKillSwitchForRun() EXCLUDES(engineCtl.runMutex());
  bool requestRecoveryRestart(const std::string& reason);
  void restartEngineForRecovery(const std::string& reason) EXCLUDES(engineCtl.transitionMutex(), engineCtl.runMutex());

  // ---- connect run (connect.cpp) ----
  Status runMain(const Context& ctx);
  // The run's steps up to the hand-over to the session loop, in order.
  Result<state::AgentState> loadSignedInState(const Context& ctx, const config::Config& cfg);
  Status refreshTokensNearExpiry(const config::Config& cfg, state::AgentState& st,
                                 const security::HTTPClient& authHTTP);
  loopState startRunLoopState(const config::Config& cfg);
  Result<std::shared_ptr<api::ConfigResponse>> fetchRunConfig(const Context& ctx, api::Client& client,
                                                              const config::Config& cfg, state::AgentState& st);
  Result<std::shared_ptr<wg::Manager>> buildRunManager(const config::Config& cfg, const state::AgentState& st,
                                                       const std::string& tunnelCIDR);
  Status setUpTunnelInterface(const std::shared_ptr<wg::Manager>& mgr, const config::Config& cfg);
  Status verifyIdentity(const Context& ctx, api::Client& client, state::AgentState& st, const config::Config& cfg,
                        const security::HTTPClient& authHTTP, std::string& tunnelCIDR);
  void clearPersistedSessionState(const std::string& stateDir, state::AgentState* st);
  // Signed-in flag off, connected false and last_error set to code.
  void noteSignInLost(const std::string& code);
  Status verifyPublicKeyMatch(const api::ConfigResponse& cfg, const std::string& localKey);
  Result<api::ConfigResponse> fetchInitialConfig(const Context& ctx, api::Client& client,
                                                 const state::AgentState& st);
  void handleInitialConfig(const Context& ctx, const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                           std::shared_ptr<api::ConfigResponse> cfg, state::AgentState& st,
                           const config::Config& conf, loopState& ls);
  // handleInitialConfig's steps.
  void discoverInitialEndpoint(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                               api::ConfigResponse& cfg, loopState& ls);
  void adoptAccountDetails(const log::LoggerPtr& lg, const api::ConfigResponse& acfg, state::AgentState& st,
                           const config::Config& conf);
  void loadSessionGateways(const log::LoggerPtr& lg, const api::ConfigResponse& acfg, loopState& ls);
  void setInitialStatus(const api::ConfigResponse& cfg, const loopState& ls);
  void logEndpointFlap(const endpointDecision& d, const std::string& pinned);

  // ---- applying the control plane's configuration (apply_config.cpp) ----
  // Applies one configuration record. Whole applies run one at a time; each works on its own
  // copy of the record and, once the device carries it, publishes that copy (with the
  // gateway endpoints it chose) as the cached configuration. Readers hold records that never
  // change, and a re-apply starts from the endpoints chosen before. Returns the applied record.
  Result<std::shared_ptr<const api::ConfigResponse>> applyConfig(const log::LoggerPtr& lg,
                                                                 const std::shared_ptr<wg::Manager>& mgr,
                                                                 std::shared_ptr<const api::ConfigResponse> cfg)
      EXCLUDES(applyMu);
  Result<std::shared_ptr<const api::ConfigResponse>> applyConfigLocked(const log::LoggerPtr& lg,
                                                                       const std::shared_ptr<wg::Manager>& mgr,
                                                                       const std::shared_ptr<const api::ConfigResponse>& given)
      REQUIRES(applyMu);
  // The steps of one apply, in order. The apply's own copy of the record, with the LAN
  // endpoint overrides; the exit DNS is chosen anew by this apply.
  std::shared_ptr<const api::ConfigResponse> prepareApplyRecord(const log::LoggerPtr& lg,
                                                                const api::ConfigResponse& in) REQUIRES(applyMu);
  // The peers the device is to carry: the service routes (smart or legacy) and the exit.
  std::map<std::string, wg::PeerConfig> buildDesiredPeers(const log::LoggerPtr& lg, const api::ConfigResponse& cfg)
      REQUIRES(applyMu);
  // A relay endpoint the rotator moved a gateway to survives an apply of the same record.
  void keepActiveRelayEndpoints(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                                std::map<std::string, wg::PeerConfig>& desired);
  void publishAppliedConfig(const std::shared_ptr<const api::ConfigResponse>& applied)
      REQUIRES(applyMu);
  // DNS, block page, trust and web proxy follow the record; then the verification when due.
  void applyHostPolicies(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                         const api::ConfigResponse& cfg) REQUIRES(applyMu);
  // Applies the cached record, read under the apply lock (errNoCachedConfig without one).
  Result<std::shared_ptr<const api::ConfigResponse>> applyCachedConfig(const log::LoggerPtr& lg,
                                                                       const std::shared_ptr<wg::Manager>& mgr)
      EXCLUDES(applyMu);
  void reapplyCachedConfig(const std::shared_ptr<wg::Manager>& mgr, const std::string& reason)
      EXCLUDES(applyMu);
  void applySmartRouting(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                         std::map<std::string, wg::PeerConfig>& desired, const GatewayKeys& gatewayPubKeys);
  void applyLegacyRouting(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                          std::map<std::string, wg::PeerConfig>& desired);
  std::string currentPublicIP() const;
  void setPublicIPFromEndpoint(const std::string& endpoint);

  // ---- secure web gateway (web_proxy.cpp) ----
  // From the status tick: places a proxy awaiting a gateway once one is connected.
  void placeAwaitedWebProxy(loopState& ls) EXCLUDES(applyMu);
  // ---- the engine stop a heartbeat or posture verdict may ask for (hostpolicy_loop.cpp) ----
  bool stopEngineIfRunning() EXCLUDES(engineCtl.transitionMutex(), engineCtl.runMutex());

  // ---- session loop (session_loop.cpp) ----
  Status mainLoop(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                  const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                  const security::HTTPClient& authHTTP, loopState& ls);
  // One run of the loop; ok when it caught an unexpected failure (the caller starts it again).
  Status mainLoopInner(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                       const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                       const security::HTTPClient& authHTTP, loopState& ls);
  void updateStatus(wg::Manager& mgr, loopState& ls, int64_t tickCount);
  // True when the session must end because the user has to sign in again.
  bool handleVerifyTick(const Context& ctx, api::Client& client, state::AgentState& st, const config::Config& cfg,
                        const security::HTTPClient& authHTTP);
  // The wait of one loop run; an error ends the session. Handler failures escape as exceptions.
  Status serveSession(sessionRun& run);
  // Waits until one of the loop's sources fires and notes which in wake.
  Status waitForSessionSource(sessionRun& run, sessionWake& wake);
  // Serves what woke the loop; a status when the session ends with it.
  std::optional<Status> serveSessionSource(sessionRun& run, sessionWake& wake);
  void serveFailoverByName(sessionRun& run, const failoverByNameRequest& req);
  // A closed events queue is subscribed again after a pause.
  Status serveEventsSource(sessionRun& run, const std::optional<api::Event>& event);
  // An ended network monitor is let go; a change starts the recovery.
  void serveNetworkSource(sessionRun& run, std::optional<bool> slept);
  void sessionStatusTick(sessionRun& run);
  // Ends the session when the tunnel's engine has died under it.
  Status checkEngineAlive(const std::shared_ptr<wg::Manager>& mgr);
  // Verifies the last applied configuration's situation when it has not been verified yet.
  void verifyCachedConfig(const std::shared_ptr<wg::Manager>& mgr) EXCLUDES(applyMu);
  // An error when the event ends the session.
  Status handleSessionEvent(sessionRun& run, const api::Event& ev);
  Status handleSTUNResult(sessionRun& run, const stunRefresh& result);
  void startPunchRun(const loopState& ls);
  // Starts a background STUN probe whose result goes to results (the probe launcher).
  void launchSTUNProbe(const Context& ctx, loopState& ls, const std::shared_ptr<std::atomic<bool>>& inFlight,
                       const Chan<stunRefresh>& results, const std::string& reason);
  // The Farway route restore, off the loop's task and one at a time.
  void restoreFarwayRoutesOffLoop();
  Chan<api::Event> subscribeSessionEvents(api::Client& client, const Context& ctx);
  void teardownSession(const Context& ctx, const state::AgentState& st, api::Client* client,
                       const std::shared_ptr<wg::Manager>& mgr);
  void noteSessionLoop(std::string_view what);

  // ---- heartbeat, commands and configuration reload (heartbeat.cpp) ----
  // Shows in the status whether the control plane answers the session's heartbeats.
  void noteControlPlaneUnreachable(const loopState& ls);
  void noteControlPlaneReached(loopState& ls);
  // Another exchange of the session (an identity check, a configuration fetch) was answered.
  void noteControlPlaneAnswered();
  // True when the answer revoked the agent and the session must end.
  bool handleHeartbeatTick(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                           const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                           const security::HTTPClient& authHTTP, loopState& ls);
  void processServiceHealthUpdates(const std::vector<api::ServiceHealthUpdate>& updates, loopState& ls,
                                   const std::shared_ptr<wg::Manager>& mgr) EXCLUDES(applyMu);
  void handleCommands(const Context& ctx, const std::vector<api::Command>& commands, state::AgentState& st,
                      const config::Config& cfg, const std::shared_ptr<api::Client>& client,
                      const std::shared_ptr<wg::Manager>& mgr, loopState& ls);
  // A failover by name on the session loop (PathHealth::failoverToGateway), after which the
  // status names the gateway that carries the traffic.
  Status failoverToGatewayByName(const std::shared_ptr<wg::Manager>& mgr, loopState& ls, const std::string& gatewayID,
                                 std::string_view requestedBy);
  // False only when the configuration could not be fetched (other than "not modified").
  bool handleReloadConfig(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                          const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                          loopState& ls);
  // The steps of a heartbeat tick and of a reload.
  void refreshTokenOnHeartbeat(const config::Config& cfg, state::AgentState& st, api::Client& client,
                               const security::HTTPClient& authHTTP);
  // What the heartbeat takes from the status it published: the tunnel address and the gateways
  // it counts as connected.
  struct heartbeatPublished {
    std::string tunnelIP;
    int64_t connectedGateways = 0;
  };
  // What the engine says of the gateways now, taken into the status as a heartbeat does.
  struct gatewayReading {
    std::shared_ptr<const gatewayView> view;
    wg::Stats stats;
    heartbeatPublished published;
  };
  gatewayReading publishGatewayReading(const std::shared_ptr<wg::Manager>& mgr, failoverSupervisor* supervisor,
                                       loopState& ls);
  // Takes the tick's figures into the status while the engine runs.
  heartbeatPublished publishHeartbeatStatus(const gatewayView& gw, const wg::Stats& stats,
                                            failoverSupervisor* supervisor, loopState& ls, TimePoint now);
  api::HeartbeatRequest buildHeartbeatRequest(const Context& ctx, const state::AgentState& st, const wg::Stats& stats,
                                              const gatewayView& gw, const heartbeatPublished& published,
                                              const EngineRunRefs::Snapshot& refs, const loopState& ls);
  // The answer, once retried; none when the agent must be upgraded or the retry failed too.
  std::optional<api::HeartbeatResponse> sendHeartbeat(const Context& ctx, api::Client& client,
                                                      const api::HeartbeatRequest& req, const loopState& ls);
  void endRevokedSession(const config::Config& cfg, state::AgentState& st);
  void followReloadedSTUNServers(const api::ConfigResponse& acfg, loopState& ls);
  void adoptReloadedPolicy(const api::ConfigResponse& acfg, state::AgentState& st, const config::Config& cfg,
                           loopState& ls);
  // The reloaded gateways become the session's; the supervisor and the punch manager follow.
  void reloadSessionGateways(const api::ConfigResponse& acfg, loopState& ls);


  // ---- Farway support ----
  // The address literals that must keep a route via the physical gateway.
  std::vector<std::string> farwayBypassDestinations() const;

  // ---- start-up clean-ups ----
  void clearStaleFarwayIPv6OnStartup(const std::string& stateDir);

  // ======== state, grouped by the lock that guards it ========
  // Lock order: as at the top of this file.

  // Construction: set before any task can read them and never changed.
  const std::string cfgPath;
  const log::LoggerPtr logger;
  Clock& clock;
  const std::shared_ptr<DNSManager> dnsManager;
  const std::shared_ptr<LatestValue<bool>> tamperCh;
  const std::function<void(const std::string&)> setFarwayIPv6StateDir;
  const std::function<Status(const log::LoggerPtr&)> cleanupFarwayIPv6Leftovers;
  // The connection engine's later operations (engine_seam.hpp).
  const std::shared_ptr<Engine> engine;
  // What a connect run hands over to (services_session.hpp).
  const std::shared_ptr<SessionLoop> sessionLoop;
  // Seams over other components (Services).
  const std::function<Result<wg::Stats>(wg::Manager&)> managerStats;
  const std::function<Status(wg::Manager&)> rebindWGSocket;
  const std::function<Result<stunDiscovery>(const std::vector<std::string>&, int, const std::string&)>
      discoverPublicEndpoint;
  const std::function<void(std::function<void()>, const std::function<void(std::function<void()>)>&)> startThread;
  const std::shared_ptr<platform::ConsoleUsers> consoleUsers;
  const HostServices hostServices;

  // The references of the engine run and the last configuration; its lock is a leaf, taken
  // after the status board's, applyMu and the engine's locks.
  EngineRunRefs runRefs;

  // DNS steering with the local proxy and the leak guard (dns_steering.hpp): its choice lock
  // and its services' lock are taken after applyMu and before the status board's.
  DNSSteering dns;
  // The session loop's watch over it (dns_watch.hpp): no lock of its own; its repairs take
  // applyMu.
  DNSWatch dnsWatch;
  // The web proxy's steering and its TLS-inspection trust (web_proxy_steering.hpp); its state
  // lock is innermost.
  WebProxySteering webProxy;
  // Posture collection and the control plane's verdict (posture_enforcement.hpp); its state
  // lock is innermost. Built before the board, which reads its state.
  PostureEnforcement posture_;
  // Exit-node routing (exit_routing.hpp): its state's field lock is a leaf, taken after the
  // status board's where one change writes both; its operation lock comes before every lock.
  ExitRouting exitRouting_;
  // The failover tick, liveness probes and the heartbeat's failover reports (path_health.hpp);
  // it takes no lock of its own.
  PathHealth pathHealth;
  // Failovers by name for the session loop; at most one waits for it.
  const Chan<failoverByNameRequest> failoverRequests_{1};
  // The pipe's limits for them (ipc::kFailoverTakeLimit, ipc::kFailoverServeLimit); set
  // before the pipe serves, shorter only in tests.
  Duration failoverTakeLimit_ = ipc::kFailoverTakeLimit;
  Duration failoverServeLimit_ = ipc::kFailoverServeLimit;
  // Post-connect verification, self-heal and fail-closed (connection_verifier.hpp); its
  // state's lock is innermost.
  ConnectionVerifier verifier;

  // Device-policy enforcement (device_policy_enforcer.hpp); its locks are leaves. Built before
  // the board, which reads its status part.
  DevicePolicyEnforcer devicePolicy;

  // The status record, its flags and the device policy in force (status_board.hpp). Its
  // lock comes after the DNS steering's locks and before the leaf locks it takes itself: the exit
  // state's, the engine-run references', the DNS state's, the verification state's, the
  // device-policy status's and the sign-in control's.
  StatusBoard board_{clock, exitRouting_.state(), runRefs, dns.state(), webProxy, posture_.state(),
                     verifier.state(), devicePolicy.status()};

  // The kill switch's handle and its control (kill_switch_control.hpp); no lock of its own.
  KillSwitchControl killSwitch_;
  // Network-change and stale-connection recovery (network_recovery.hpp); its lock is a leaf.
  NetworkRecovery recovery_;

  // Held for the whole of each configuration apply, so that applies from the engine task,
  // the exit-node handlers and the sampler never interleave. Taken before the status board.
  Mutex applyMu ACQUIRED_BEFORE(engineCtl.transitionMutex());

  // Engine control: its transition lock serialises whole transitions; both its locks come
  // before the status board's.
  EngineControl engineCtl;

  // The login-transition lock and the running device sign-in; its locks are leaves.
  SignInControl signInControl{clock};

  // Hooks, each in a slot with a lock of its own.
  FuncSlot<void(const std::string&, const std::string&, TokenFunc)> authCompleteHook;
  FuncSlot<void(const std::string&, const std::string&, TokenFunc)> configAppliedHook;
  FuncSlot<void()> networkChangeHook;
  FuncSlot<void()> farwayRestoreHook;
  FuncSlot<bool()> farwayRestoreWanted;
  FuncSlot<void(const Context&, std::shared_ptr<api::Client>)> farwayRoutingChangedHook;
  FuncSlot<FarwayPlacement()> farwayStatusFn;

  // Atomic flags and values (no lock).

  // ---- session loop (session_loop.cpp) ----
  // Single-flight flag of the Farway route restore, which runs in a task of its own.
  std::atomic<bool> farwayRestoreRunning{false};
  // Seams of the loop's outside sources, fixed before the first engine run (tests set them):
  // the network-change queue and the events queue of one loop run. Absent: the network
  // monitor and the API client's events stream.
  std::function<Chan<bool>(const Context&)> watchNetworkFn;
  std::function<Chan<api::Event>(api::Client&, const Context&)> subscribeEventsFn;
  // Told "start" when a loop run begins, the name of each source it served, and "idle" just
  // before it waits; fixed like the seams above.
  std::function<void(std::string_view)> sessionLoopObserver;

  // Counts the tasks started through goTracked.
  WaitGroup wg;
  // The context every task's context descends from until Start, and what Start's own is
  // cancelled with: the destructor ends both, so that no task it then joins waits on.
  const std::pair<Context, CancelFunc> life = withCancel(Context::background());
  CancelFunc endStarted;  // set by Start
  // Owns the tasks' threads; the destructor joins them before any member they use goes.
  TaskGroup tasks;
  // Threads kept for the status tick's latency measurements that run beside their caller, so
  // that measuring every second starts no thread, in a pool of their own (the liveness
  // probes have the path health's) so that slow measurements never hold a pass back.
  // Declared after what their jobs use, so they are joined first.
  static constexpr size_t kProbeWorkerLimit = 32;
  WorkerPool latencyWorkers{kProbeWorkerLimit};

  // Start-up restores (runtime.cpp).
  void startPeriodicTasks(const Context& ctx);
  // When Start could not load the configuration: loads it again and, once that succeeds,
  // restores the cached device policy (tamper state, kill switch) as Start would have. Does
  // nothing after that; the sampler calls it on every tick.
  void retryStartupRestore();
  // Start could not load the configuration, so the cached policy is still to be restored.
  std::atomic<bool> startRestorePending{false};
};

// Builds the Runtime over services, first building the absent ones in this order: resolver
// steering, DNS-leak guard, web-proxy steering, kill switch, posture manager. The status is
// all empty until Start.
std::shared_ptr<Runtime> NewRuntime(const std::string& cfgPath, log::LoggerPtr logger,
                                    std::shared_ptr<LatestValue<bool>> tamperCh, Services services = {},
                                    Clock& clock = systemClock());

}  // namespace torvane::daemon
