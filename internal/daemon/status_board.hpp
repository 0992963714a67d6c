// The status board of a Runtime: the status record clients read, the connection flags that
// go with it (engine running, the user's disconnect, the tunnel interface), the device policy
// in force, and the bookkeeping of sign-in and recovery restarts.
//
// Its lock sits where the Runtime's lock order puts "the status board": after the DNS choice's
// lock and the DNS services' lock, before the leaf locks. Some of its changes go together with
// a change of a leaf object (the exit state, the engine-run references, the DNS state, the
// posture and verification states, the sign-in control), so that a reader of both sees one
// step: for those it holds references to these objects and calls them with its lock held.
// Nothing else is called under it: no other component, no logging, no hook.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/daemon/device_policy_status.hpp"
#include "internal/daemon/dns_state.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/exit_state.hpp"
#include "internal/daemon/posture_state.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/signin_control.hpp"
#include "internal/daemon/verification_state.hpp"
#include "internal/daemon/web_proxy_steering.hpp"
#include "internal/failover/exit_failover.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

// A status whose tunnel is gone (its engine ended, its interface vanished): no gateway counts
// as connected any more.
void showTunnelDown(ipc::StatusResult& s);

// The engine's notes in last_error while it retries: the attempt under way, and the wait after
// a failed one.
std::string reconnectingNote(int attempt);
std::string retryingNote(Duration delay);

class StatusBoard {
 public:
  // The web-proxy steering's, the posture's, the verification's and the device-policy
  // enforcement's status parts are their own, read with the board's (leaf locks).
  StatusBoard(Clock& clock, ExitState& exits, EngineRunRefs& runRefs, DNSState& dnsState,
              const WebProxySteering& webProxy, PostureState& posture, VerificationState& verification,
              const DevicePolicyStatus& policyStatus);
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // ---- what clients read ----
  // The status record with the exit fields, the policy sync time and the enforced policy
  // switches filled in, read in one step.
  struct snapshotView {
    ipc::StatusResult status;
    bool engineRunning = false;
    std::string iface;
    std::shared_ptr<api::DevicePolicy> devicePolicy;
  };
  snapshotView snapshot() const EXCLUDES(mu_);
  std::shared_ptr<api::DevicePolicy> devicePolicy() const EXCLUDES(mu_);
  bool killSwitchEnforced() const EXCLUDES(mu_);
  bool disconnectBlockedByPolicy() const EXCLUDES(mu_);
  bool connectBlockedByPolicy() const EXCLUDES(mu_);
  bool engineRunning() const EXCLUDES(mu_);
  bool userDisconnected() const EXCLUDES(mu_);
  std::string connectionState() const EXCLUDES(mu_);
  // The exit in use, its status, the policy's mode, the user's choice and the bookkeeping of
  // automatic switches, read in one step. The engine-run references are the caller's to add.
  failover::exitFailoverInputs exitFailoverView() const EXCLUDES(mu_);
  // The tunnel interface's name: the configured or actual one, else empty.
  std::string iface() const EXCLUDES(mu_);
  bool authOK() const EXCLUDES(mu_);
  // What the post-connect verification checks against.
  struct verifyInputs {
    bool connected = false;
    std::string exitNodeStatus;
    std::string farwayPolicyState;
    bool failClosedEngaged = false;
    bool policyWantsKillSwitch = false;
  };
  verifyInputs verificationInputs() const EXCLUDES(mu_);
  // Connected in a situation not verified yet.
  bool verificationDue() const EXCLUDES(mu_);
  // Connected in a situation not verified yet, claimed for verification: its key.
  std::optional<std::string> claimVerification() EXCLUDES(mu_);
  // The required pool is empty and no device-policy server stands in for it.
  bool resolverPoolUnavailable(const api::DNSResolverPolicy* policy) const EXCLUDES(mu_);

  // ---- start-up ----
  // Start's status: the seeded record (keeping the pipe's availability when the IPC server
  // reported it first), the interface, the policy sync time and the cached policy.
  void seed(ipc::StatusResult seeded, const std::string& iface, const std::string& policySync,
            std::shared_ptr<api::DevicePolicy> cached) EXCLUDES(mu_);
  // A late start-up restore: the cached policy when none is in force yet (else null).
  std::shared_ptr<api::DevicePolicy> restoreAfterConfigLoad(const std::string& iface,
                                                            std::shared_ptr<api::DevicePolicy> cached)
      EXCLUDES(mu_);
  void setIPCStatus(bool available, const std::string& reason) EXCLUDES(mu_);
  void setTrustPolicy(bool managed, bool compliant) EXCLUDES(mu_);
  void setLastError(std::string message) EXCLUDES(mu_);

  // ---- engine transitions ----
  // The user's connect: their disconnect no longer holds, and the session counts from now.
  void noteUserConnect() EXCLUDES(mu_);
  // The user's disconnect; false when the device policy forbids it.
  bool noteUserDisconnect() EXCLUDES(mu_);
  void clearUserDisconnected() EXCLUDES(mu_);
  // A recovery restart is wanted only while the engine runs and the user has not stopped it.
  bool engineRunningForUser() const EXCLUDES(mu_);
  // Claims a recovery restart unless one ran within the cooldown; the time of that one if so.
  std::optional<TimePoint> claimRecoveryRestart(TimePoint now, Duration cooldown) EXCLUDES(mu_);
  void markConnecting() EXCLUDES(mu_);
  void markEngineStarted() EXCLUDES(mu_);
  void markReconnecting(std::string lastError) EXCLUDES(mu_);
  // The run reached its session: the engine's note of the retry that got it there is over.
  // (A stop or an engine that ends drops that note too.)
  void noteSessionEstablished() EXCLUDES(mu_);
  // A permanent error ended the engine and its tunnel; a code clients act on stays in
  // last_error.
  void markStoppedByError(const std::string& message) EXCLUDES(mu_);
  // The engine task ended: a running engine shows disconnected, without its tunnel.
  void markEngineEnded() EXCLUDES(mu_);
  // A fresh engine attempt: the run's references, the exit run state and the session figures
  // start empty.
  void resetForNewRun() EXCLUDES(mu_);
  // The engine stopped: the status shows it disconnected without gateways or exit, and the
  // notes of its session are gone; whether an exit DNS server had been applied.
  bool markEngineStopped() EXCLUDES(mu_);
  void markDisconnectedAfterAccountChange() EXCLUDES(mu_);
  void setInterface(std::string name) EXCLUDES(mu_);

  // ---- sign-in and accounts ----
  void setAuthOK(bool ok) EXCLUDES(mu_);
  // A sign-in completed: its policy version and tunnel address, and the session counts from now.
  void noteSignedIn(const std::string& policyVersion, const std::string& tunnelIP) EXCLUDES(mu_);
  // The same, only while session is still the running sign-in and ctx has not ended.
  bool noteSignedInIfCurrent(const SignInControl& signIn, const std::shared_ptr<loginSession>& session,
                             const Context& ctx, const std::string& policyVersion, const std::string& tunnelIP)
      EXCLUDES(mu_);
  void markLoginRequired() EXCLUDES(mu_);
  // The stored sign-in no longer holds (revoked, key mismatch, refused refresh): the session
  // ends with it.
  void markSignInLost(const std::string& code) EXCLUDES(mu_);
  // Forgets everything of the signed-out account.
  void forgetSignedOutAccount() EXCLUDES(mu_);
  // Takes over the now-active account's status after an account switch or removal.
  void adoptActiveAccount(const std::string& policyVersion, const std::string& tunnelIP, bool exitEnabled,
                          const std::string& selectedExitID, const std::string& policySync,
                          std::shared_ptr<api::DevicePolicy> cached) EXCLUDES(mu_);
  // When the session was last authenticated by the user (else its first authentication).
  TimePoint sessionAuthenticatedAt() EXCLUDES(mu_);

  // ---- configuration and device policy ----
  // The first configuration of a connect run: its policy version, tunnel address and exit policy.
  ExitState::connectAdoption adoptConnectPolicy(const std::string& policyVersion, const std::string& tunnelIP,
                                                std::string exitMode,
                                                std::map<std::string, api::PeerConfig> exitGateways,
                                                const exitSelection& stored) EXCLUDES(mu_);
  // A reloaded configuration's policy version and exit policy.
  void adoptReloadedPolicy(const std::string& policyVersion, std::string exitMode,
                           std::map<std::string, api::PeerConfig> exitGateways) EXCLUDES(mu_);
  // Puts dp in force; whether the policy it replaced enforced the kill switch.
  bool swapDevicePolicy(std::shared_ptr<api::DevicePolicy> dp) EXCLUDES(mu_);
  struct engineView {
    std::shared_ptr<api::DevicePolicy> devicePolicy;
    bool running = false;
    bool userStopped = false;
  };
  engineView engineFlags() const EXCLUDES(mu_);

  // ---- gateways and session figures ----
  struct gatewayFigures {
    int64_t total = 0;
    std::string gatewayID;
    std::string region;
    double lat = 0;
    double lon = 0;
    double agentLat = 0;
    double agentLon = 0;
    std::vector<ipc::PeerInfo> peers;
  };
  // The first configuration's gateways, connecting; false when the engine stopped meanwhile.
  bool showConnecting(gatewayFigures figures) EXCLUDES(mu_);
  struct heartbeatFigures {
    gatewayFigures gateways;
    std::string connectionState;
    int64_t connected = 0;
    bool isConnected = false;
    uint64_t rxBytes = 0;
    uint64_t txBytes = 0;
    int64_t latencyMs = 0;
    std::string sessionDuration;
    int64_t sessionStartTime = 0;
  };
  // A heartbeat tick's figures while the engine runs; the tunnel address.
  std::string publishHeartbeat(heartbeatFigures figures) EXCLUDES(mu_);
  struct rollUpFigures {
    std::string connectionState;
    int64_t connected = 0;
    std::vector<ipc::PeerInfo> peers;
    std::string sessionDuration;
    int64_t sessionStartTime = 0;
    int64_t latencyMs = 0;
    int64_t dnsDegradedSeconds = 0;
    std::optional<ipc::DNSProxyStats> dnsProxy;
    // The gateway named as carrying the traffic, from the same reading as the rows.
    std::string gatewayID;
    std::string gatewayRegion;
    double gatewayLat = 0;
    double gatewayLon = 0;
  };
  // The session loop's roll-up while the engine runs; the total of gateways is its rows, and
  // the gateway it names is one of them (or none).
  void publishRollUp(rollUpFigures figures) EXCLUDES(mu_);
  // The sampler's byte counters while the engine runs.
  void setTrafficCounters(uint64_t rx, uint64_t tx) EXCLUDES(mu_);
  void markUpgradeRequired(const std::string& minVersion, const std::string& downloadURL, bool known)
      EXCLUDES(mu_);
  // The heartbeats go unanswered: said in last_error unless a code clients act on holds it.
  void noteControlPlaneUnreachable(const std::string& message) EXCLUDES(mu_);
  void noteControlPlaneReached(std::string_view prefix) EXCLUDES(mu_);

  // ---- posture ----
  // The posture state's changes that go with last_error, in one step with it.
  void denyAccess(ipc::AccessDenialInfo denial, bool compliant) EXCLUDES(mu_);
  // A warning record, or without one the same as clearPostureEnforcement.
  void warnPosture(bool compliant, std::optional<ipc::AccessDenialInfo> warning) EXCLUDES(mu_);
  // Removes a posture denial or warning; with keepBlocking a standing block stays and the
  // answer is false.
  bool clearPostureEnforcement(bool compliant, bool keepBlocking) EXCLUDES(mu_);
  void clearPostureViolation() EXCLUDES(mu_);

 private:
  friend struct testing::RuntimeTestAccess;

  void clearGatewayStatusLocked() REQUIRES(mu_);
  void clearSessionFiguresLocked() REQUIRES(mu_);
  // Every teardown of a tunnel: nothing of it (its gateways, their counts, the figures of its
  // session, its address, the verdict on its DNS steering) stays to be read as live.
  void showTunnelGoneLocked() REQUIRES(mu_);
  // The engine's note of a retry goes once no retry is under way.
  void clearRetryNoteLocked() REQUIRES(mu_);
  // The notes that belong to a session (its retries, its unanswered heartbeats) go with it.
  void clearSessionNotesLocked() REQUIRES(mu_);
  void forgetSessionOfAccountLocked() REQUIRES(mu_);
  void noteSessionAuthenticatedLocked() REQUIRES(mu_);
  void noteSignedInLocked(const std::string& policyVersion, const std::string& tunnelIP) REQUIRES(mu_);
  // A posture verdict's last_error goes once the verdict no longer blocks.
  void clearPostureErrorLocked() REQUIRES(mu_);
  std::string verifyKeyLocked() const REQUIRES_SHARED(mu_);
  bool resolverPoolUnavailableLocked(const api::DNSResolverPolicy* policy) const REQUIRES_SHARED(mu_);

  Clock& clock_;
  ExitState& exits_;
  EngineRunRefs& runRefs_;
  DNSState& dnsState_;
  const WebProxySteering& webProxy_;
  PostureState& posture_;
  VerificationState& verification_;
  const DevicePolicyStatus& policyStatus_;

  mutable SharedMutex mu_;
  ipc::StatusResult status_ GUARDED_BY(mu_);
  bool authOK_ GUARDED_BY(mu_) = false;
  TimePoint authTime_ GUARDED_BY(mu_){};
  bool engineRunning_ GUARDED_BY(mu_) = false;
  bool userDisconnected_ GUARDED_BY(mu_) = false;
  std::string iface_ GUARDED_BY(mu_);
  std::shared_ptr<api::DevicePolicy> devicePolicy_ GUARDED_BY(mu_);
  std::string lastPolicySync_ GUARDED_BY(mu_);
  TimePoint lastRecoveryRestart_ GUARDED_BY(mu_){};
  // Whether the IPC server reported its decision before Start seeded the status.
  bool ipcStatusReported_ GUARDED_BY(mu_) = false;
  // When the user last authenticated the session (a sign-in completed or a connect of their
  // own). The identity checks and automatic reconnects that refresh authTime_ leave it alone,
  // so the policy's session time-out can expire.
  TimePoint sessionAuthTime_ GUARDED_BY(mu_){};
};

}  // namespace torvane::daemon
