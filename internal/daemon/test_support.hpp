// Test doubles for the daemon package's tests: recording fakes of the services the Runtime
// drives, and a fixture with a configuration file and a state folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/log/log.hpp"
#include "internal/state/state_testing.hpp"

namespace torvane::daemon::testing {

// Calls in the order they happened, across fakes and threads.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Index of the first such call, or -1.
  int index(const std::string& call) const {
    std::lock_guard lock(mu_);
    auto it = std::find(calls_.begin(), calls_.end(), call);
    return it == calls_.end() ? -1 : static_cast<int>(it - calls_.begin());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The one way tests reach the Runtime's private state and operations.
struct RuntimeTestAccess {
  // The status board's fields that tests set up or inspect, reachable while the view lives:
  // it holds the board's lock for writing, and the leaf objects' locks after it.
  class Locked {
   public:
    explicit Locked(Runtime& rt) NO_THREAD_SAFETY_ANALYSIS : lock_(rt.board_.mu_),
                                                              exitsLock_(rt.exitRouting_.state_.mu_),
                                                              dnsLock_(rt.dns.state_.mu_),
                                                              webProxyLock_(rt.webProxy.state_.mu_),
                                                              postureLock_(rt.posture_.state_.mu_),
                                                              runLock_(rt.runRefs.mu_),
                                                              verificationLock_(rt.verifier.state_.mu_),
                                                              status(rt.board_.status_),
                                                              authTime(rt.board_.authTime_),
                                                              engineRunning(rt.board_.engineRunning_),
                                                              userDisconnected(rt.board_.userDisconnected_),
                                                              iface(rt.board_.iface_),
                                                              devicePolicy(rt.board_.devicePolicy_),
                                                              lastPolicySync(rt.board_.lastPolicySync_),
                                                              exitNodeMode(rt.exitRouting_.state_.mode_),
                                                              exitNodeEnabled(rt.exitRouting_.state_.enabled_),
                                                              selectedExitNodeID(rt.exitRouting_.state_.selectedID_),
                                                              exitSelectionAuto(rt.exitRouting_.state_.selectionAuto_),
                                                              exitFailover(rt.exitRouting_.state_.failover_),
                                                              exitNodeID(rt.exitRouting_.state_.nodeID_),
                                                              exitNodeStatus(rt.exitRouting_.state_.nodeStatus_),
                                                              wgMgr(rt.runRefs.wgMgr_),
                                                              failover(rt.runRefs.failover_),
                                                              lastAPIConfig(rt.runRefs.lastAPIConfig_),
                                                              failClosedEngaged(rt.verifier.state_.failClosedEngaged_),
                                                              failClosedShown(rt.verifier.state_.failClosedShown_),
                                                              dnsProxy(rt.dns.state_.proxy_),
                                                              exitDNSServer(rt.dns.state_.exitServer_),
                                                              appliedDNSServer(rt.dns.state_.appliedServer_),
                                                              dnsRedirectErr(rt.dns.state_.redirectErr_),
                                                              dnsResolverPolicy(rt.dns.state_.resolverPolicy_),
                                                              appliedWebProxyURL(rt.webProxy.state_.appliedURL_),
                                                              appliedWebProxyTrust(rt.webProxy.state_.appliedTrust_),
                                                              blockPageServer(rt.dns.state_.blockPage_),
                                                              dnsVerification(rt.dns.state_.verification_),
                                                              dnsVerificationCheckedAt(rt.dns.state_.verificationCheckedAt_),
                                                              dnsLeakGuardState(rt.dns.state_.leakGuardState_),
                                                              dnsLeakGuardError(rt.dns.state_.leakGuardError_),
                                                              posture(rt.posture_.state_.fields_),
                                                              postureVerdictApplied(rt.posture_.state_.verdictApplied_) {}

   private:
    std::unique_lock<SharedMutex> lock_;
    // The exit-node state's own lock, taken after the board's as the board takes it.
    std::unique_lock<Mutex> exitsLock_;
    std::unique_lock<Mutex> dnsLock_;
    std::unique_lock<Mutex> webProxyLock_;
    std::unique_lock<Mutex> postureLock_;
    // The engine-run references' lock, a leaf taken after the board's.
    std::unique_lock<SharedMutex> runLock_;
    // The verification state's lock, a leaf taken after the board's.
    std::unique_lock<Mutex> verificationLock_;

   public:
    ipc::StatusResult& status;
    TimePoint& authTime;
    bool& engineRunning;
    bool& userDisconnected;
    std::string& iface;
    std::shared_ptr<api::DevicePolicy>& devicePolicy;
    std::string& lastPolicySync;
    std::string& exitNodeMode;
    bool& exitNodeEnabled;
    std::string& selectedExitNodeID;
    bool& exitSelectionAuto;
    exitFailoverState& exitFailover;
    // The exit in use as the status shows it.
    std::string& exitNodeID;
    std::string& exitNodeStatus;
    std::shared_ptr<wg::Manager>& wgMgr;
    std::shared_ptr<failoverSupervisor>& failover;
    std::shared_ptr<const api::ConfigResponse>& lastAPIConfig;
    bool& failClosedEngaged;
    // What the status shows of fail-closed.
    bool& failClosedShown;
    std::shared_ptr<DNSProxy>& dnsProxy;
    std::string& exitDNSServer;
    std::string& appliedDNSServer;
    std::string& dnsRedirectErr;
    std::shared_ptr<api::DNSResolverPolicy>& dnsResolverPolicy;
    std::string& appliedWebProxyURL;
    std::string& appliedWebProxyTrust;
    std::shared_ptr<BlockPageServer>& blockPageServer;
    ResolverVerification& dnsVerification;
    std::string& dnsVerificationCheckedAt;
    std::string& dnsLeakGuardState;
    std::string& dnsLeakGuardError;
    // The status record's posture fields, kept by the posture state.
    PostureState::Fields& posture;
    bool& postureVerdictApplied;
  };

  explicit RuntimeTestAccess(Runtime& rt) : rt_(rt) {}
  Locked locked() { return Locked(rt_); }

  // ---- fields outside the status board ----
  void setLoginSession(std::shared_ptr<loginSession> s) { rt_.signIn().adopt(std::move(s)); }
  std::shared_ptr<loginSession> runningLoginSession() {
    SignInControl& c = rt_.signIn();
    MutexLock lock(c.sessionMu_);
    return c.session_;
  }
  void dropPostureManager() { rt_.posture_.manager_ = nullptr; }
  // Holds the exit-node operation lock as a request in progress would.
  bool tryHoldExitNodeOp() NO_THREAD_SAFETY_ANALYSIS { return rt_.exitRouting_.state_.tryBeginOperation(); }
  void releaseExitNodeOp() NO_THREAD_SAFETY_ANALYSIS { rt_.exitRouting_.state_.endOperation(); }
  PersistExitPrefsFunc persistExitPrefsFn() const { return rt_.exitRouting_.state_.persistHook(); }
  ExitFailoverFunc onExitFailover() const { return rt_.exitRouting_.state_.failoverHook(); }

  // ---- operations ----
  std::string tunnelIfaceName() const { return rt_.tunnelIfaceName(); }
  void goTracked(std::function<void()> fn) { rt_.goTracked(std::move(fn)); }
  Context runtimeContext() { return rt_.engineCtl.parent(); }
  void clearPersistedSessionState(const std::string& stateDir, state::AgentState* st) {
    rt_.clearPersistedSessionState(stateDir, st);
  }
  // Waits for the tracked tasks, or until ctx ends.
  bool waitTracked(const Context& ctx) { return rt_.wg.wait(ctx); }
  void fireAuthCompleteHook(const std::string& t, const std::string& a, TokenFunc fn) {
    rt_.fireAuthCompleteHook(t, a, std::move(fn));
  }
  void fireConfigAppliedHook(const std::string& t, const std::string& a, TokenFunc fn) {
    rt_.fireConfigAppliedHook(t, a, std::move(fn));
  }
  void fireNetworkChangeHook() { rt_.fireNetworkChangeHook(); }
  void fireFarwayRestoreHook() { rt_.fireFarwayRestoreHook(); }
  void fireFarwayRoutingChangedHook(const Context& ctx, std::shared_ptr<api::Client> c) {
    rt_.fireFarwayRoutingChangedHook(ctx, std::move(c));
  }
  FarwayPlacement farwayStatus() { return rt_.farwayStatus(); }
  void noteNetworkChangeWhileStopped() { rt_.recovery_.noteNetworkChangeWhileStopped(); }
  bool consumeNetworkChangeWhileStopped() { return rt_.recovery_.consumeNetworkChangeWhileStopped(); }
  std::vector<std::string> farwayBypassDestinations() const { return rt_.farwayBypassDestinations(); }

  Status lockLoginTransition(const Context& ctx) { return rt_.lockLoginTransition(ctx); }
  void unlockLoginTransition() { rt_.unlockLoginTransition(); }
  Result<std::pair<Context, uint64_t>> beginLoginTransition(const Context& ctx) {
    return rt_.beginLoginTransition(ctx);
  }
  void finishLoginTransition(uint64_t generation) { rt_.finishLoginTransition(generation); }
  void cancelLoginTransition() { rt_.signIn().cancelLoginTransition(); }
  Status lockLoginTransitionForLogout(const Context& ctx) { return rt_.lockLoginTransitionForLogout(ctx); }
  Status cancelLoginAndWait(const Context& ctx) { return rt_.cancelLoginAndWait(ctx); }

  void setAuthOK(bool v) { rt_.setAuthOK(v); }
  void refreshDNSConflicts() { rt_.dns.refreshConflicts(); }
  void sampleWG(const std::string& iface) { rt_.sampleWG(iface); }
  void applyPostureSnapshot(const PostureSnapshot* snap) { rt_.posture_.applyPostureSnapshot(snap); }
  std::shared_ptr<api::PostureSnapshot> collectConfigPosture(const Context& ctx) {
    return rt_.posture_.collectConfigPosture(ctx);
  }
  std::shared_ptr<api::PostureSnapshot> heartbeatPostureSnapshot(const Context& ctx) {
    return rt_.posture_.heartbeatPostureSnapshot(ctx);
  }

  // ---- exit-node routing ----
  void applyExitNode(const api::ConfigResponse& cfg, std::map<std::string, wg::PeerConfig>& desired) {
    rt_.exitRouting_.applyExitNode(rt_.logger, cfg, desired);
  }
  std::string rankExitCandidates(const api::ConfigResponse& cfg, const std::string& excludeID, TimePoint now) {
    return rt_.exitRouting_.rankExitCandidates(cfg, excludeID, now);
  }
  void preRetargetExitDNS(const api::ConfigResponse& cfg) { rt_.exitRouting_.preRetargetExitDNS(cfg); }
  void applyTLSInspectionConfig(const api::ConfigResponse& cfg) { rt_.webProxy.applyTrust(rt_.logger, cfg); }
  void applyWebProxyConfig(const api::ConfigResponse& cfg) {
    rt_.webProxy.applySteering(rt_.logger, cfg, rt_.board_.snapshot().status.ExitNodeID);
  }
  void placeAwaitedWebProxy(loopState& ls) { rt_.placeAwaitedWebProxy(ls); }
  void revertWebProxyOnTeardown() { rt_.webProxy.revertOnTeardown(); }
  WebProxyState::Applied webProxyApplied() { return rt_.webProxy.state_.applied(); }
  void liftFailClosed() { rt_.verifier.liftFailClosed(rt_.logger); }

  // ---- DNS server choice ----
  void applyDNSConfigWithForce(const log::LoggerPtr& l, const api::ConfigResponse& cfg, bool force) {
    rt_.dns.apply(l, cfg, force);
  }
  void stopDNSProxy() { rt_.dns.stopProxy(); }
  void applyBlockPageConfig(const api::ConfigResponse& cfg) { rt_.dns.applyBlockPage(cfg); }

  // ---- status peers and exit-node health ----
  void evaluateExitHealth() { rt_.exitRouting_.evaluateExitHealth(rt_.logger); }
  void evaluateExitFailover(TimePoint now) { rt_.exitRouting_.evaluateExitFailover(rt_.logger, now); }
  void clearExitSwitchNotice() { rt_.exitRouting_.clearExitSwitchNotice(); }
  void setExitHooks(PersistExitPrefsFunc persist, ExitFailoverFunc failover) {
    rt_.exitRouting_.state_.setHooks(std::move(persist), std::move(failover));
  }
  void pingGatewayTunnelIPs(const log::LoggerPtr& l, const std::vector<api::PeerConfig>& peers) {
    rt_.exitRouting_.pingGatewayTunnelIPs(l, peers);
  }
  void pingAndMeasureGatewayLatency(const log::LoggerPtr& l, const std::vector<api::PeerConfig>& peers) {
    rt_.exitRouting_.pingAndMeasureGatewayLatency(l, peers);
  }
  int exitHealthStrikes() NO_THREAD_SAFETY_ANALYSIS {
    const auto health = rt_.exitRouting_.state_.health();
    return health ? health->strikes : 0;
  }
  // What a new connect attempt does to the counters.
  void resetExitHealth() NO_THREAD_SAFETY_ANALYSIS {
    WriterLock lock(rt_.board_.mu_);
    MutexLock exitsLock(rt_.exitRouting_.state_.mu_);
    rt_.exitRouting_.state_.health_ = nullptr;
  }

  // ---- engine ----
  void stopEngineInternal() { rt_.stopEngineInternal(); }
  bool requestRecoveryRestart(const std::string& reason) { return rt_.requestRecoveryRestart(reason); }
  std::optional<Chan<std::monostate>> engineDone() { return rt_.engineCtl.runDone(); }
  bool engineIdle() { return rt_.engineCtl.idle(); }
  void setParentContext(const Context& ctx) { rt_.engineCtl.setParent(ctx); }
  // The lock a whole engine transition holds, for a test that holds it itself.
  Mutex& engineTransitionLock() { return rt_.engineCtl.transitionMutex(); }
  Result<std::shared_ptr<const api::ConfigResponse>> applyConfig(const std::shared_ptr<wg::Manager>& mgr,
                                                                 std::shared_ptr<const api::ConfigResponse> cfg) {
    return rt_.applyConfig(rt_.logger, mgr, std::move(cfg));
  }
  std::shared_ptr<const api::ConfigResponse> lastAPIConfig() { return rt_.runRefs.config(); }
  void setLastAPIConfig(std::shared_ptr<const api::ConfigResponse> cfg) { rt_.runRefs.setConfig(std::move(cfg)); }
  void setPublicIP(const std::string& ip) { rt_.runRefs.setPublicIP(ip); }
  void setFailover(std::shared_ptr<failoverSupervisor> f) { rt_.runRefs.setSupervisor(std::move(f)); }
  void setFailoverByNameLimits(Duration take, Duration serve) {
    rt_.failoverTakeLimit_ = take;
    rt_.failoverServeLimit_ = serve;
  }

  Result<state::AgentState> tryUnattendedEnrollment(const Context& ctx, const config::Config& cfg) {
    return rt_.tryUnattendedEnrollment(ctx, cfg);
  }
  Status tokenAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& token) {
    return rt_.tokenAutoEnroll(ctx, cfg, token);
  }
  Status completeAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& agentID,
                            const std::string& tenantID, bool ephemeral, const std::string& authToken,
                            const std::string& expiresAt, const std::string& enrollmentMethod) {
    return rt_.completeAutoEnroll(ctx, cfg, agentID, tenantID, ephemeral, authToken, expiresAt, enrollmentMethod);
  }

  std::vector<std::string> resolveControlPlaneIPsForManager(const config::Config& cfg) {
    return rt_.killSwitch_.resolveControlPlaneIPsForManager(cfg);
  }

  // ---- recovery and maintenance ----
  void updatePeerTraffic(const std::vector<wg::Peer>& peers, loopState& ls) {
    rt_.recovery_.updatePeerTraffic(peers, ls);
  }
  bool hasDataStall(loopState& ls) { return rt_.recovery_.hasDataStall(ls); }
  void applyNetworkChangeRecovery(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                                  const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                                  loopState& ls, const std::shared_ptr<std::atomic<bool>>& inFlight, bool slept) {
    rt_.recovery_.applyNetworkChangeRecovery(ctx, cfg, st, client, mgr, ls, inFlight, slept);
  }
  void reassertNetworkConfig(const std::shared_ptr<wg::Manager>& mgr) {
    rt_.recovery_.reassertNetworkConfig(rt_.logger, mgr);
  }
  void checkPostNetChangeRecovery(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                                  const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                                  loopState& ls) {
    rt_.recovery_.checkPostNetChangeRecovery(ctx, st, cfg, client, mgr, ls);
  }
  void checkStaleConnection(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                            const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                            loopState& ls) {
    rt_.recovery_.checkStaleConnection(ctx, st, cfg, client, mgr, ls);
  }
  void handleKillSwitchMaintenance(const config::Config& cfg, const std::shared_ptr<wg::Manager>& mgr) {
    rt_.killSwitch_.handleKillSwitchMaintenance(cfg, mgr);
  }
  void evaluateKillSwitchSafetyValve(const config::Config& cfg, const std::shared_ptr<wg::Manager>& mgr) {
    rt_.killSwitch_.evaluateKillSwitchSafetyValve(cfg, mgr);
  }
  TimePoint lastStaleReload() {
    MutexLock lock(rt_.recovery_.staleMu_);
    return rt_.recovery_.lastStaleReload_;
  }
  void setLastStaleReload(TimePoint t) {
    MutexLock lock(rt_.recovery_.staleMu_);
    rt_.recovery_.lastStaleReload_ = t;
  }
  int64_t killSwitchUnreachableSince() const { return rt_.killSwitch_.killSwitchUnreachableSince.load(); }
  Status allowEgressTunnel(const std::string& iface, const std::string& endpoint) {
    return rt_.killSwitch_.allowEgressTunnel(iface, endpoint);
  }
  bool safetyValveRunning() const { return rt_.killSwitch_.safetyValveRunning.load(); }
  void setPunchManager(std::shared_ptr<punchManager> p) {
    WriterLock lock(rt_.runRefs.mu_);
    rt_.runRefs.punchMgr_ = std::move(p);
  }
  void setRelayRotator(std::shared_ptr<relayRotator> r) {
    WriterLock lock(rt_.runRefs.mu_);
    rt_.runRefs.relayRotator_ = std::move(r);
  }

  // ---- failover tick and the session's DNS operations ----
  void handleFailoverCheck(const std::shared_ptr<wg::Manager>& mgr, loopState& ls) {
    rt_.pathHealth.handleFailoverCheck(mgr, ls);
  }
  Status applyFailoverDecisions(const std::shared_ptr<wg::Manager>& mgr, loopState& ls,
                                const std::vector<FailoverDecision>& decisions, TimePoint now) {
    return rt_.pathHealth.applyFailoverDecisions(mgr, ls, decisions, now);
  }
  void tryRecoverForcedDeadGateways(const std::shared_ptr<wg::Manager>& mgr,
                                    const std::vector<api::PeerConfig>& gateways,
                                    const std::map<std::string, TimePoint>& handshakes, TimePoint now) {
    rt_.pathHealth.tryRecoverForcedDeadGateways(mgr, gateways, handshakes, now);
  }
  std::vector<api::FailoverEventReport> collectFailoverEvents() { return rt_.pathHealth.collectFailoverEvents(); }
  std::vector<api::GatewayHealthReport> collectGatewayHealth(const std::vector<wg::Peer>& peers, const loopState& ls) {
    return rt_.pathHealth.collectGatewayHealth(peers, ls);
  }
  std::vector<std::string> probeGatewayLiveness(const std::vector<api::PeerConfig>& gateways, TimePoint now) {
    return rt_.pathHealth.probeGatewayLiveness(gateways, now);
  }
  bool detectDNSDrift() { return rt_.dnsWatch.detectDrift(rt_.logger); }
  void confirmDNSDriftRepair() { rt_.dnsWatch.confirmDriftRepair(rt_.logger); }
  void checkDNSDrift() { rt_.dnsWatch.checkDrift(nullptr); }
  void checkConsoleUser(std::string& seen) { rt_.checkConsoleUser(seen); }
  void refreshDNSResolverPolicy(const Context& ctx, api::Client& client) {
    rt_.dnsWatch.refreshResolverPolicy(ctx, client);
  }
  Duration dnsResolverRefreshDelay() { return rt_.dnsWatch.resolverRefreshDelay(); }
  void refreshDNSUpstream(const std::vector<api::PeerConfig>& gateways,
                          const std::map<std::string, TimePoint>& handshakes, TimePoint now) {
    rt_.dnsWatch.refreshUpstream(gateways, handshakes, now);
  }

  // ---- session loop ----
  // Set before the loop runs: the network-change and events queues of each loop run, and
  // the observer of its start, served sources and waits.
  void setSessionLoopSeams(std::function<Chan<bool>(const Context&)> watchNetwork,
                           std::function<Chan<api::Event>(api::Client&, const Context&)> subscribeEvents,
                           std::function<void(std::string_view)> observer) {
    rt_.watchNetworkFn = std::move(watchNetwork);
    rt_.subscribeEventsFn = std::move(subscribeEvents);
    rt_.sessionLoopObserver = std::move(observer);
  }
  Status mainLoop(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                  const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                  const security::HTTPClient& authHTTP, loopState& ls) {
    return rt_.mainLoop(ctx, cfg, st, client, mgr, authHTTP, ls);
  }
  void updateStatus(wg::Manager& mgr, loopState& ls, int64_t tickCount) { rt_.updateStatus(mgr, ls, tickCount); }
  std::optional<ipc::DNSProxyStats> dnsProxyStats() { return rt_.dns.proxyStats(); }
  int64_t dnsDegradedSeconds() { return rt_.dns.degradedSeconds(); }
  bool handleVerifyTick(const Context& ctx, api::Client& client, state::AgentState& st, const config::Config& cfg,
                        const security::HTTPClient& authHTTP) {
    return rt_.handleVerifyTick(ctx, client, st, cfg, authHTTP);
  }

  // ---- post-connect verification and device-policy enforcement ----
  void verifyConnection(const api::ConfigResponse& cfg, const std::string& reason) {
    rt_.verifier.verifyConnection(rt_.logger, nullptr, cfg, reason);
  }
  std::vector<connCheck> runConnectionChecks() { return rt_.verifier.runConnectionChecks(nullptr); }
  void failClosed() { rt_.verifier.failClosed(rt_.logger); }
  void applyDevicePolicy(const std::shared_ptr<api::DevicePolicy>& dp, state::AgentState& st,
                         const config::Config& cfg) {
    rt_.devicePolicy.applyDevicePolicy(dp, st, cfg);
  }
  void checkCaptivePortal() { rt_.devicePolicy.checkCaptivePortal(rt_.logger); }
  KillSwitchControl& killSwitchControl() { return rt_.killSwitchControl(); }
  bool captivePortalRunning() const { return rt_.devicePolicy.captivePortalRunning_.load(); }
  bool captivePortalPaused() const { return rt_.devicePolicy.captivePortalPaused_.load(); }
  void noteSignedInStatus(const state::AgentState& st) { rt_.noteSignedInStatus(st); }
  TimePoint sessionAuthTime() NO_THREAD_SAFETY_ANALYSIS {
    ReaderLock lock(rt_.board_.mu_);
    return rt_.board_.sessionAuthTime_;
  }
  bool trustedNetworkWatchRunning() { return rt_.devicePolicy.trustedWatch_.running(); }

  // ---- heartbeat, commands and configuration reload ----
  bool handleHeartbeatTick(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                           const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                           const security::HTTPClient& authHTTP, loopState& ls) {
    return rt_.handleHeartbeatTick(ctx, cfg, st, client, mgr, authHTTP, ls);
  }
  void handleCommands(const Context& ctx, const std::vector<api::Command>& commands, state::AgentState& st,
                      const config::Config& cfg, const std::shared_ptr<api::Client>& client,
                      const std::shared_ptr<wg::Manager>& mgr, loopState& ls) {
    rt_.handleCommands(ctx, commands, st, cfg, client, mgr, ls);
  }
  bool handleReloadConfig(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                          const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                          loopState& ls) {
    return rt_.handleReloadConfig(ctx, st, cfg, client, mgr, ls);
  }
  void processServiceHealthUpdates(const std::vector<api::ServiceHealthUpdate>& updates, loopState& ls,
                                   const std::shared_ptr<wg::Manager>& mgr) {
    rt_.processServiceHealthUpdates(updates, ls, mgr);
  }
  void handlePostureEnforcement(const api::HeartbeatResponse& resp) { rt_.posture_.handlePostureEnforcement(resp); }
  bool stopEngineIfRunning() { return rt_.stopEngineIfRunning(); }
  bool applyConfigAdmission(const api::ConfigResponse* cfg) { return rt_.posture_.applyConfigAdmission(cfg); }
  // The DNS and trust fields a heartbeat request gets.
  api::HeartbeatRequest hostPolicyHeartbeat() {
    api::HeartbeatRequest req;
    rt_.dns.addHeartbeat(req);
    rt_.webProxy.addHeartbeat(req);
    return req;
  }
  void setDNSFailureMode(const std::string& mode) { rt_.dns.setFailureMode(mode); }
  ResolverVerification recordDNSVerification(const std::string& state, const std::string& reason,
                                             const std::vector<std::string>& details) {
    return rt_.dns.recordVerification(state, reason, details);
  }
  void cleanupDNSLeakGuard() { rt_.dns.cleanupLeakGuard(); }
  // The trust state as the TLS-inspection service records it.
  void setTrustState(const std::string& state, const std::string& fingerprint, int64_t generation,
                     const std::string& error) NO_THREAD_SAFETY_ANALYSIS {
    WebProxyState& w = rt_.webProxy.state_;
    MutexLock lock(w.mu_);
    w.trustState_ = state;
    w.trustFingerprint_ = fingerprint;
    w.trustGeneration_ = generation;
    w.activeTrustFingerprint_ = fingerprint;
    w.activeTrustGeneration_ = generation;
    w.pendingTrustFingerprint_ = fingerprint + "-next";
    w.pendingTrustGeneration_ = generation + 1;
    w.trustError_ = error;
  }
  std::map<std::string, api::PeerConfig> exitGatewayMap() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock lock(rt_.exitRouting_.state_.mu_);
    return rt_.exitRouting_.state_.gateways_;
  }
  void reapplyCachedConfig(const std::shared_ptr<wg::Manager>& mgr, const std::string& reason) {
    rt_.reapplyCachedConfig(mgr, reason);
  }

 private:
  Runtime& rt_;
};

using torvane::testing::eventually;

// The private side of rt, for the statement it is used in.
inline RuntimeTestAccess access(const std::shared_ptr<Runtime>& rt) { return RuntimeTestAccess(*rt); }

class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void StartEngine() override { log_->add("engine.start"); }
  void stopEngineInternal() override { log_->add("engine.stop"); }
  void evaluateExitHealth() override { log_->add("engine.exitHealth"); }
  void evaluateExitFailover(TimePoint) override { log_->add("engine.exitFailover"); }

 private:
  std::shared_ptr<CallLog> log_;
};

// A punch pass that holds until the agent's shutdown has begun waiting for its tasks.
class HeldPunch final : public punchManager {
 public:
  std::atomic<bool> shutdownWaiting{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};

  void SetManager(std::shared_ptr<wg::Manager>) override {}
  void ResetSession() override {}
  void UpdatePeers(const std::vector<api::PeerConfig>&) override {}
  void PunchAll() override {
    started = true;
    (void)eventually([&] { return shutdownWaiting.load(); }, 5s);
    finished = true;
  }
  void PunchUnreachable(const std::set<std::string>&) override {}
  std::vector<api::PunchStat> CollectAndResetStats() override { return {}; }

  // Lets the held pass go once the agent's shutdown waits for its tasks; whether the pass had
  // ended when that wait returned.
  bool endedWhenShutdownReturns(Runtime& rt) {
    bool ended = false;
    std::thread shutdown([&] {
      shutdownWaiting = true;
      rt.Wait();
      ended = finished.load();
    });
    shutdown.join();
    // A pass the wait missed still uses this fake: it ends before the caller's objects go.
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
    return ended;
  }
};

// Stands in for the session loop: counts the sessions it was handed, then either ends at
// once with a preset error or waits for the engine's context; after that it can be held (a
// draining engine task) until the test releases it.
class FakeSessionLoop final : public SessionLoop {
 public:
  std::mutex mu;
  std::optional<Error> endWith;  // returned at once instead of waiting
  std::function<void()> beforeEnd;  // runs just before endWith is returned
  std::atomic<int> entered{0};
  std::atomic<int> finished{0};
  std::atomic<bool> holdAfterCancel{false};
  std::atomic<bool> released{false};
  std::vector<api::PeerConfig> lastPeers;

  Status mainLoop(const Context& ctx, const config::Config&, state::AgentState&, std::shared_ptr<api::Client>,
                  std::shared_ptr<wg::Manager> mgr, const security::HTTPClient&, loopState& ls) override {
    {
      std::lock_guard lock(mu);
      lastPeers = ls.peerConfigs;
    }
    entered++;
    Status result = ok();
    if (endWith) {
      if (beforeEnd) beforeEnd();
      result = fail(*endWith);
    } else {
      if (!ctx.waitFor(std::chrono::seconds(30))) ADD_FAILURE() << "session was never cancelled";
      if (holdAfterCancel) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!released && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      result = fail(ctx.err().value_or(Error("context canceled")));
    }
    if (mgr) (void)mgr->Close();
    finished++;
    return result;
  }
};

// What a firewall that refuses every change answers the kill switch, and how the status shows
// such a change made through the switch's control: a lowering keeps its rules and says why, a
// raise of an enforced switch says why it is down.
inline const Error kLoweringRefused{"rules still in force (Torvane-KillSwitch-BlockAll): nftables refused it"};
inline const Error kRaiseRefused{"apply firewall rules: nftables refused it"};
struct refusedSwitchChange {
  const char* name;
  std::function<void()> make;
  bool lowering;  // else a raise
};
inline void expectRefusalShown(const ipc::StatusResult& s, bool lowering) {
  EXPECT_EQ(s.KillSwitchLowerError, lowering ? kLoweringRefused.message() : "");
  EXPECT_EQ(s.KillSwitchKeptRules, lowering);
  EXPECT_EQ(s.KillSwitchError, lowering ? "" : kRaiseRefused.message());
}

class FakeKillSwitch final : public KillSwitch {
 public:
  explicit FakeKillSwitch(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::optional<Error> enableError;  // Enable fails with it (and raises the switch for ErrControlPlaneUnresolved)
  // Disable fails with it, its rules left in force; set and cleared while the calls run.
  std::optional<Error> disableError;
  std::atomic<bool> enabled{false};
  std::mutex mu;
  std::string host, tunnel;
  std::vector<std::string> controlPlaneIPs;  // what the raised switch resolved
  // Set before the calls begin: when each Enable began, by this clock; and a step every
  // Enable runs first, as a raise's firewall commands take their time.
  const Clock* clock = nullptr;
  std::function<void()> beforeEnable;
  std::vector<TimePoint> enableTimesSeen() {
    std::lock_guard lock(mu);
    return enableTimes;
  }
  // When each Disable began, by the clock above.
  std::vector<TimePoint> disableTimesSeen() {
    std::lock_guard lock(mu);
    return disableTimes;
  }
  void setDisableError(std::optional<Error> err) {
    std::lock_guard lock(mu);
    disableError = std::move(err);
  }
  // Every raise and lowering fails from here on, as kRaiseRefused and kLoweringRefused.
  void refuseChanges() {
    setDisableError(kLoweringRefused);
    enableError = kRaiseRefused;
  }

  // Set before the calls begin: every Disable first moves this clock on by disableTakes (which
  // may change while they run), as a lowering's firewall commands take their time.
  FakeClock* slowClock = nullptr;
  std::atomic<Duration> disableTakes{Duration::zero()};
  Status Disable() override {
    std::optional<Error> refused;
    {
      std::lock_guard lock(mu);
      if (clock != nullptr) disableTimes.push_back(clock->now());
      refused = disableError;
    }
    if (const Duration takes = disableTakes.load(); slowClock != nullptr && takes > Duration::zero()) {
      slowClock->advance(takes);
    }
    log_->add("killswitch.disable");
    const bool held = enabled || keptRules;
    enabled = false;
    keptRules = held && refused.has_value();
    if (held && refused) return fail(*refused);
    return ok();
  }
  Status Enable() override {
    if (clock != nullptr) {
      std::lock_guard lock(mu);
      enableTimes.push_back(clock->now());
    }
    if (beforeEnable) beforeEnable();
    log_->add("killswitch.enable");
    if (enableError) {
      if (errors::is(*enableError, ErrControlPlaneUnresolved)) enabled = true;
      return fail(*enableError);
    }
    enabled = true;
    keptRules = false;
    return ok();
  }
  bool IsEnabled() override { return enabled; }
  // The rules of an earlier run hold: set by a test, dropped by Disable and a raise that holds.
  std::atomic<bool> keptRules{false};
  bool HoldsKeptRules() override { return keptRules; }
  std::vector<std::string> ResolvedControlPlaneIPs() override {
    std::lock_guard lock(mu);
    return controlPlaneIPs;
  }
  void setResolvedControlPlaneIPs(std::vector<std::string> ips) {
    std::lock_guard lock(mu);
    controlPlaneIPs = std::move(ips);
  }
  void SetControlPlaneHost(const std::string& h) override {
    std::lock_guard lock(mu);
    host = h;
  }
  void SetTunnelInterface(const std::string& name) override {
    std::lock_guard lock(mu);
    tunnel = name;
  }
  // Recorded, not kept as the rule's list: the maintenance of the tests that use this fake
  // compares with an empty one.
  Status UpdateControlPlaneIPs(const std::vector<std::string>& ips) override {
    std::lock_guard lock(mu);
    if (enabled) controlPlaneUpdates.push_back(ips);
    return ok();
  }
  Status UpdateGatewayEndpoints(const std::vector<std::string>& ips) override {
    std::lock_guard lock(mu);
    gatewayEndpoints = ips;
    return ok();
  }
  Status UpdateSignInPageIPs(const std::vector<std::string>& ips) override {
    std::lock_guard lock(mu);
    signInPageUpdates.push_back(ips);
    return ok();
  }
  Status UpdateEgressTunnel(const std::string& iface, const std::vector<std::string>& ips, uint16_t) override {
    log_->add("killswitch.egress(" + iface + ")");
    std::lock_guard lock(mu);
    egressEndpoints = ips;
    return ok();
  }
  std::vector<std::string> gatewayEndpoints;
  std::vector<std::string> egressEndpoints;
  std::vector<std::vector<std::string>> controlPlaneUpdates;
  std::vector<std::vector<std::string>> signInPageUpdates;
  std::vector<std::vector<std::string>> controlPlaneUpdatesSeen() {
    std::lock_guard lock(mu);
    return controlPlaneUpdates;
  }
  std::vector<std::vector<std::string>> signInPageUpdatesSeen() {
    std::lock_guard lock(mu);
    return signInPageUpdates;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::vector<TimePoint> enableTimes;
  std::vector<TimePoint> disableTimes;
};

class FakeDNSManager final : public DNSManager {
 public:
  explicit FakeDNSManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::vector<std::string> conflicts;
  std::optional<Error> clearError;

  Status SetExitDNS(const resolver::ServerAddress&) override { return ok(); }
  Status ClearExitDNS() override {
    log_->add("dns.clearExit");
    if (clearError) return fail(*clearError);
    return ok();
  }
  ResolverVerification VerifyResolver(const std::string&) override { return {"verified", "", {}}; }
  std::vector<std::string> DetectConflictingResolvers() override {
    log_->add("dns.conflicts");
    return conflicts;
  }
  void FlushCache() override {}
  void SetTunnelInterface(const std::string&) override {}
  Status ClearHostRecords() override { return ok(); }

 private:
  std::shared_ptr<CallLog> log_;
};

// Keeps the guard's state and touches no firewall.
class InertLeakGuard final : public DNSLeakGuard {
 public:
  Status Enable(const std::vector<std::string>&) override {
    enabled = true;
    return ok();
  }
  Status Disable() override {
    enabled = false;
    return ok();
  }
  bool IsEnabled() override { return enabled; }

 private:
  std::atomic<bool> enabled{false};
};

class FakeWebProxy final : public WebProxyManager, public interactiveUserReconciler {
 public:
  explicit FakeWebProxy(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::atomic<bool> stillSteered{true};
  // What Apply and Revert were asked, and an answer Apply gives instead of success; the
  // calls take the lock, tests read the fields once the calls are over.
  Mutex mu;
  std::vector<std::string> applied;
  int reverts = 0;
  std::optional<Error> applyError;

  Status Apply(const std::string& url) override {
    MutexLock lock(mu);
    applied.push_back(url);
    if (applyError) return fail(*applyError);
    return ok();
  }
  Status Revert() override {
    MutexLock lock(mu);
    ++reverts;
    return ok();
  }
  bool ReconcileInteractiveUser(const std::string& appliedURL) override {
    log_->add("webproxy.reconcile(" + appliedURL + ")");
    return stillSteered;
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeTrustManager final : public TrustManager {
 public:
  explicit FakeTrustManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::optional<Error> clearError;
  // The calls take the lock; tests read the fields once the calls are over.
  Mutex mu;
  std::vector<std::string> applied;  // the bundles' fingerprints
  std::vector<std::string> reverted;
  std::optional<Error> applyError;

  Status Apply(const TLSInspectionTrust& t) override {
    MutexLock lock(mu);
    applied.push_back(t.Fingerprint);
    if (applyError) return fail(*applyError);
    return ok();
  }
  Status Clear() override {
    log_->add("trust.clear");
    if (clearError) return fail(*clearError);
    return ok();
  }
  Status Revert(const std::string& fp) override {
    MutexLock lock(mu);
    reverted.push_back(fp);
    return ok();
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// Hands out the snapshot the test sets; counts collections.
class FakePostureManager final : public PostureManager {
 public:
  explicit FakePostureManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::mutex mu;
  std::shared_ptr<PostureSnapshot> next = std::make_shared<PostureSnapshot>();
  std::shared_ptr<const PostureSnapshot> last;
  std::atomic<int> collections{0};
  Clock* clock = &systemClock();

  std::shared_ptr<const PostureSnapshot> CollectSnapshot(const Context&) override {
    log_->add("posture.collect");
    collections++;
    std::lock_guard lock(mu);
    last = std::make_shared<PostureSnapshot>(*next);
    return last;
  }
  std::shared_ptr<const PostureSnapshot> GetLastSnapshot() override {
    std::lock_guard lock(mu);
    return last;
  }
  std::shared_ptr<const PostureSnapshot> CollectSnapshotIfStale(const Context& ctx, Duration maxAge) override {
    auto l = GetLastSnapshot();
    if (l && !SnapshotStale(l.get(), maxAge, clock->now())) return l;
    return CollectSnapshot(ctx);
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeBlockPage final : public BlockPageServer {
 public:
  std::optional<BlockNotice> latest;
  std::optional<BlockPageSettings> settings;  // the texts last given
  std::vector<BlockNotice> recorded;
  Status Start() override { return ok(); }
  Status Stop() override { return ok(); }
  void UpdateConfig(const BlockPageSettings& s) override { settings = s; }
  void RecordBlockNotice(const BlockNotice& n) override { recorded.push_back(n); }
  std::optional<BlockNotice> LatestBlock() override { return latest; }
};

// A local DNS proxy that records its upstreams and permitted set; Start fails on demand.
class FakeDNSProxy final : public DNSProxy {
 public:
  FakeDNSProxy(std::shared_ptr<CallLog> log, std::string upstream, bool canStart)
      : log_(std::move(log)), canStart_(canStart) {
    if (!upstream.empty()) upstreams.push_back(std::move(upstream));
  }
  std::vector<std::string> upstreams;
  std::optional<std::vector<std::string>> permitted;

  Status Start() override {
    log_->add("proxy.start");
    if (!canStart_) return fail("bind 127.0.0.1:53: address in use");
    return ok();
  }
  Status Stop() override {
    log_->add("proxy.stop");
    return ok();
  }
  void SetPermittedUpstreams(const std::vector<std::string>& addrs) override { permitted = addrs; }
  void ClearPermittedUpstreams() override { permitted.reset(); }
  std::string Upstream() override { return upstreams.empty() ? "" : upstreams.front(); }
  void SetUpstreams(const std::vector<std::string>& addrs) override { upstreams = addrs; }
  DNSProxyDegradation Degraded() override { return {}; }
  std::map<std::string, uint64_t> Counters() override { return {}; }

 private:
  std::shared_ptr<CallLog> log_;
  bool canStart_;
};

// The Runtime's seams over other components as a test sets them. Shared with the Runtime's
// tasks, which may outlive the test's body; an empty slot is the real operation.
struct RuntimeSeams {
  FuncSlot<Result<wg::Stats>(wg::Manager&)> managerStats;
  FuncSlot<Status(wg::Manager&)> rebindWGSocket;
  FuncSlot<Result<stunDiscovery>(const std::vector<std::string>&, int, const std::string&)> discoverPublicEndpoint;
  FuncSlot<void(std::function<void()>)> startThread;
  // The host services (services_host.hpp). No test may change a user's start at logon, mark
  // the machine's files read-only or write its registry: empty, those three do nothing.
  FuncSlot<std::vector<platform::Prefix>()> physicalIPv4Nets;
  FuncSlot<bool()> hasUsableNetwork;
  FuncSlot<std::string()> usableNetworkReason;
  FuncSlot<networkWatch(const Context&, const log::LoggerPtr&, Clock&)> pauseNetworkWatch;
  FuncSlot<Status(bool)> setLaunchOnStartup;
  FuncSlot<Status(const std::string&, const std::string&)> protectFiles, unprotectFiles, writeTamperBackup;
};

// An operation that asks the slot seams->*slot, else calls fallback.
template <class R, class... A>
std::function<R(A...)> slotOr(const std::shared_ptr<RuntimeSeams>& seams, FuncSlot<R(A...)> RuntimeSeams::*slot,
                              std::type_identity_t<std::function<R(A...)>> fallback) {
  return [seams, slot, fallback = std::move(fallback)](A... args) -> R {
    auto fn = ((*seams).*slot).get();
    return fn ? fn(args...) : fallback(args...);
  };
}

inline void fillHostSeams(const std::shared_ptr<RuntimeSeams>& seams, HostServices& host) {
  const HostServices real = withRealHostServices({});
  host.physicalIPv4Nets = slotOr(seams, &RuntimeSeams::physicalIPv4Nets, real.physicalIPv4Nets);
  host.hasUsableNetwork = slotOr(seams, &RuntimeSeams::hasUsableNetwork, real.hasUsableNetwork);
  host.usableNetworkReason = slotOr(seams, &RuntimeSeams::usableNetworkReason, real.usableNetworkReason);
  host.pauseNetworkWatch = slotOr(seams, &RuntimeSeams::pauseNetworkWatch, real.pauseNetworkWatch);
  auto inert = [](const std::string&, const std::string&) { return ok(); };
  host.setLaunchOnStartup = slotOr(seams, &RuntimeSeams::setLaunchOnStartup, [](bool) { return ok(); });
  host.protectFiles = slotOr(seams, &RuntimeSeams::protectFiles, inert);
  host.unprotectFiles = slotOr(seams, &RuntimeSeams::unprotectFiles, inert);
  host.writeTamperBackup = slotOr(seams, &RuntimeSeams::writeTamperBackup, inert);
}

// Services seams that ask the slots of seams.
inline void fillSeams(const std::shared_ptr<RuntimeSeams>& seams, Services& s) {
  s.managerStats = [seams](wg::Manager& m) {
    auto fn = seams->managerStats.get();
    return fn ? fn(m) : m.GetStats();
  };
  s.rebindWGSocket = [seams](wg::Manager& m) {
    auto fn = seams->rebindWGSocket.get();
    return fn ? fn(m) : m.RebindSocket();
  };
  // No STUN server answers a unit test (devcp's default configuration names 127.0.0.1:3478):
  // the real probe would wait out its time-outs on every connect, so unless a test sets the
  // slot, discovery fails at once, as it does with no server reachable.
  s.discoverPublicEndpoint = [seams](const std::vector<std::string>& servers, int port,
                                     const std::string& source) -> Result<stunDiscovery> {
    auto fn = seams->discoverPublicEndpoint.get();
    if (fn) return fn(servers, port, source);
    return failf("no STUN server answers in unit tests");
  };
  s.startThread = [seams](std::function<void()> task, const std::function<void(std::function<void()>)>& start) {
    auto fn = seams->startThread.get();
    fn ? fn(std::move(task)) : start(std::move(task));
  };
  fillHostSeams(seams, s.host);
}

// Fills a seam's slot for its scope.
template <class Sig>
class ScopedSeam {
 public:
  template <class F>
  ScopedSeam(FuncSlot<Sig>& slot, F&& fn) : slot_(slot) {
    slot_.set(std::forward<F>(fn));
  }
  ~ScopedSeam() { slot_.set(nullptr); }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  FuncSlot<Sig>& slot_;
};

// A configuration file and state folder per test, the machine data protection in the same
// scratch folder, recording fakes for every service of the Runtime, and a fake clock.
class RuntimeFixture : public state::testing::StateFixture {
 protected:
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<FakeDNSManager> dns = std::make_shared<FakeDNSManager>(calls);
  std::shared_ptr<FakeWebProxy> webProxy = std::make_shared<FakeWebProxy>(calls);
  std::shared_ptr<FakeKillSwitch> killSwitch = std::make_shared<FakeKillSwitch>(calls);
  std::shared_ptr<FakePostureManager> posture = std::make_shared<FakePostureManager>(calls);
  std::shared_ptr<FakeTrustManager> trust = std::make_shared<FakeTrustManager>(calls);
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(calls);
  // Nobody at the screen unless a test says so (set before the watch's ticker fires).
  std::shared_ptr<platform::FakeConsoleUsers> consoleUsers = std::make_shared<platform::FakeConsoleUsers>();
  // Starts at the state fixture's time, so that what the Runtime stamps matches what the test
  // writes.
  FakeClock clock{now};
  std::string cfgPath = tmp.file("agent.yaml");
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, lines);
  std::shared_ptr<LatestValue<bool>> tamper = std::make_shared<LatestValue<bool>>();
  std::string ipv6StateDir;
  std::shared_ptr<RuntimeSeams> seams = std::make_shared<RuntimeSeams>();
  // Gateway probes are recorded, never sent.
  std::shared_ptr<CallLog> pings = std::make_shared<CallLog>();
  ScopedOverride<Status(const std::string&)> pingHook{sendGatewayPingHook, [p = pings](const std::string& ip) -> Status {
    p->add(ip);
    return ok();
  }};

  // The fakes above, and IPv6 block steps that record their calls.
  Services services() {
    Services s;
    // The real page server would take ports 80, 443 and 19532 of the machine's loopback.
    s.newBlockPageServer = [] { return std::make_shared<FakeBlockPage>(); };
    s.dnsManager = dns;
    s.dnsLeakGuard = std::make_shared<InertLeakGuard>();
    s.webProxyMgr = webProxy;
    s.killSwitch = killSwitch;
    s.postureManager = posture;
    s.tlsTrustMgr = trust;
    s.consoleUsers = consoleUsers;
    s.setFarwayIPv6StateDir = [this](const std::string& d) {
      calls->add("ipv6.stateDir");
      ipv6StateDir = d;
    };
    s.cleanupFarwayIPv6Leftovers = [this](const log::LoggerPtr&) -> Status {
      calls->add("ipv6.cleanup");
      return ok();
    };
    s.engine = engine;
    // Never the real proxy: it would bind port 53 of the machine's loopback address. One
    // that cannot start, so the DNS choice points at the gateway's resolver directly.
    s.newDNSProxy = [](const std::string& upstream) {
      return std::make_shared<FakeDNSProxy>(std::make_shared<CallLog>(), upstream, false);
    };
    fillSeams(seams, s);
    return s;
  }

  void SetUp() override {
    StateFixture::SetUp();
    posture->clock = &clock;
  }

  // agent.yaml with the state folder of this test and the given extra lines.
  void writeConfig(const std::string& extra = "") {
    ASSERT_TRUE(files::writeAtomic(cfgPath, "state_dir: " + stateDir + "\n" + extra).has_value());
  }

  void writeState(state::AgentState st) { ASSERT_TRUE(state::PersistState(stateDir, st, stateClock).has_value()); }

  std::shared_ptr<Runtime> newRuntime() { return NewRuntime(cfgPath, logger, tamper, services(), clock); }
};

}  // namespace torvane::daemon::testing
