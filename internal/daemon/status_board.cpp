// The status board's operations: each reads or changes the status record and its flags in
// one step under the board's lock.
#include "internal/daemon/status_board.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

using state::kEnforceOff;
using state::kEnforceOn;

// Last-error codes that a successful sign-in makes obsolete.
bool isSignInErrorCode(const std::string& e) { return e == "revoked" || e == "unauthorized" || e == "login_required"; }

// Codes a failed run leaves in last_error that clients act on: a permanent stop keeps them
// rather than replacing them with the error's text.
bool isSessionErrorCode(const std::string& e) {
  return e == "key_mismatch" || e == "login_required" || e == "unauthorized" || e == "revoked";
}

// The codes of last_error that clients act on (banners, a sign-in, an upgrade). Each has its
// own rule for when it ends; a note of passing trouble never replaces one.
constexpr std::array<std::string_view, 8> kStatusCodes = {
    "login_required",    "unauthorized",       "revoked",          "key_mismatch",
    "tls_pins_required", "posture_violation", "posture_quarantine", "upgrade required",
};

bool isStatusCode(std::string_view e) {
  return std::find(kStatusCodes.begin(), kStatusCodes.end(), e) != kStatusCodes.end();
}

// The engine's notes on a retry in progress.
constexpr std::string_view kReconnectingNote = "reconnecting (attempt ";
constexpr std::string_view kRetryingNote = "connection lost, retrying in ";


}  // namespace

void showTunnelDown(ipc::StatusResult& s) {
  s.Connected = false;
  s.GatewaysConnected = 0;
  for (auto& p : s.Peers) {
    if (p.Status == "connected") p.Status = "connection_lost";
  }
}

std::string reconnectingNote(int attempt) { return fmt::format("{}{})", kReconnectingNote, attempt); }

std::string retryingNote(Duration delay) { return std::string(kRetryingNote) + text::formatDuration(delay); }

StatusBoard::StatusBoard(Clock& clock, ExitState& exits, EngineRunRefs& runRefs, DNSState& dnsState,
                         const WebProxySteering& webProxy, PostureState& posture,
                         VerificationState& verification, const DevicePolicyStatus& policyStatus)
    : clock_(clock),
      exits_(exits),
      runRefs_(runRefs),
      dnsState_(dnsState),
      webProxy_(webProxy),
      posture_(posture),
      verification_(verification),
      policyStatus_(policyStatus) {}

// ---- what clients read ----

StatusBoard::snapshotView StatusBoard::snapshot() const {
  ReaderLock lock(mu_);
  snapshotView v{status_, engineRunning_, iface_, devicePolicy_};
  exits_.fillStatus(v.status);
  dnsState_.fillStatus(v.status);
  webProxy_.fillStatus(v.status);
  posture_.fillStatus(v.status);
  verification_.fillStatus(v.status);
  policyStatus_.fillStatus(v.status);
  v.status.LastPolicySync = lastPolicySync_;
  return v;
}

std::shared_ptr<api::DevicePolicy> StatusBoard::devicePolicy() const {
  ReaderLock lock(mu_);
  return devicePolicy_;
}

bool StatusBoard::killSwitchEnforced() const {
  ReaderLock lock(mu_);
  return devicePolicy_ && devicePolicy_->KillSwitch == kEnforceOn;
}

bool StatusBoard::disconnectBlockedByPolicy() const {
  ReaderLock lock(mu_);
  return devicePolicy_ && devicePolicy_->DisableDisconnect == kEnforceOn;
}

bool StatusBoard::connectBlockedByPolicy() const {
  ReaderLock lock(mu_);
  return devicePolicy_ && devicePolicy_->AutoConnect == kEnforceOff;
}

bool StatusBoard::engineRunning() const {
  ReaderLock lock(mu_);
  return engineRunning_;
}

bool StatusBoard::userDisconnected() const {
  ReaderLock lock(mu_);
  return userDisconnected_;
}

std::string StatusBoard::connectionState() const {
  ReaderLock lock(mu_);
  return status_.ConnectionState;
}

failover::exitFailoverInputs StatusBoard::exitFailoverView() const {
  ReaderLock lock(mu_);
  failover::exitFailoverInputs in;
  in.engineRunning = engineRunning_;
  exits_.fillFailoverInputs(in);
  return in;
}

std::string StatusBoard::iface() const {
  ReaderLock lock(mu_);
  return iface_;
}

bool StatusBoard::authOK() const {
  ReaderLock lock(mu_);
  return authOK_;
}


StatusBoard::verifyInputs StatusBoard::verificationInputs() const {
  ReaderLock lock(mu_);
  return {status_.Connected, exits_.nodeStatus(), status_.FarwayPolicyState, verification_.failClosedEngaged(),
          devicePolicy_ && devicePolicy_->KillSwitch == kEnforceOn};
}

std::string StatusBoard::verifyKeyLocked() const {
  return status_.ConnectionState + "|" + exits_.nodeStatus() + "|" + exits_.selection().selectedID + "|" +
         status_.FarwayPolicyState;
}

bool StatusBoard::verificationDue() const {
  ReaderLock lock(mu_);
  return status_.Connected && verification_.verificationPending(verifyKeyLocked());
}

std::optional<std::string> StatusBoard::claimVerification() {
  ReaderLock lock(mu_);
  if (!status_.Connected) return std::nullopt;
  std::string key = verifyKeyLocked();
  if (!verification_.claimVerification(key)) return std::nullopt;
  return key;
}

bool StatusBoard::resolverPoolUnavailableLocked(const api::DNSResolverPolicy* policy) const {
  return policy && policy->Required && policy->Addresses.empty() && !pickPolicyDNS(devicePolicy_.get());
}

bool StatusBoard::resolverPoolUnavailable(const api::DNSResolverPolicy* policy) const {
  ReaderLock lock(mu_);
  return resolverPoolUnavailableLocked(policy);
}

// ---- start-up ----

void StatusBoard::seed(ipc::StatusResult seeded, const std::string& iface, const std::string& policySync,
                       std::shared_ptr<api::DevicePolicy> cached) {
  WriterLock lock(mu_);
  if (ipcStatusReported_) {
    seeded.UserIPCAvailable = status_.UserIPCAvailable;
    seeded.UserIPCReason = status_.UserIPCReason;
  }
  status_ = std::move(seeded);
  iface_ = iface;
  if (!policySync.empty()) lastPolicySync_ = policySync;
  if (cached) devicePolicy_ = std::move(cached);
}

std::shared_ptr<api::DevicePolicy> StatusBoard::restoreAfterConfigLoad(const std::string& iface,
                                                                       std::shared_ptr<api::DevicePolicy> cached) {
  WriterLock lock(mu_);
  if (iface_.empty()) iface_ = iface;
  // The file has been mended: the start-up's complaint about it no longer holds.
  if (status_.LastError.starts_with(kLoadConfigContext)) status_.LastError.clear();
  // A policy applied since Start is newer than the cache, and its enforcement has done what
  // the restore would.
  if (devicePolicy_) return nullptr;
  if (cached) devicePolicy_ = cached;
  return cached;
}

void StatusBoard::setIPCStatus(bool available, const std::string& reason) {
  WriterLock lock(mu_);
  status_.UserIPCAvailable = available;
  status_.UserIPCReason = reason;
  ipcStatusReported_ = true;
}

void StatusBoard::setTrustPolicy(bool managed, bool compliant) {
  WriterLock lock(mu_);
  status_.TrustPolicyMode = managed ? "managed" : "standard";
  status_.TrustPolicyCompliant = compliant;
  if (compliant) {
    if (status_.LastError == "tls_pins_required") status_.LastError.clear();
  } else if (status_.LastError.empty()) {
    status_.LastError = "tls_pins_required";
  }
}

void StatusBoard::setLastError(std::string message) {
  WriterLock lock(mu_);
  status_.LastError = std::move(message);
}

// ---- engine transitions ----

void StatusBoard::noteUserConnect() {
  WriterLock lock(mu_);
  userDisconnected_ = false;
  noteSessionAuthenticatedLocked();
}

bool StatusBoard::noteUserDisconnect() {
  WriterLock lock(mu_);
  if (devicePolicy_ && devicePolicy_->DisableDisconnect == kEnforceOn) return false;
  userDisconnected_ = true;
  return true;
}

void StatusBoard::clearUserDisconnected() {
  WriterLock lock(mu_);
  userDisconnected_ = false;
}

bool StatusBoard::engineRunningForUser() const {
  ReaderLock lock(mu_);
  return !userDisconnected_ && engineRunning_;
}

std::optional<TimePoint> StatusBoard::claimRecoveryRestart(TimePoint now, Duration cooldown) {
  WriterLock lock(mu_);
  if (lastRecoveryRestart_ != TimePoint{} && now - lastRecoveryRestart_ < cooldown) return lastRecoveryRestart_;
  lastRecoveryRestart_ = now;
  return std::nullopt;
}

void StatusBoard::markConnecting() {
  WriterLock lock(mu_);
  status_.ConnectionState = "connecting";
  status_.LastError.clear();
}

void StatusBoard::markEngineStarted() {
  WriterLock lock(mu_);
  engineRunning_ = true;
  status_.ConnectionState = "connecting";
  status_.LastError.clear();
}

void StatusBoard::markReconnecting(std::string lastError) {
  WriterLock lock(mu_);
  status_.ConnectionState = "reconnecting";
  status_.LastError = std::move(lastError);
  // The run before has ended and closed its tunnel: its gateways went with it, and the next
  // run lists its own once it has its configuration.
  showTunnelGoneLocked();
}

void StatusBoard::clearRetryNoteLocked() {
  if (status_.LastError.starts_with(kReconnectingNote) || status_.LastError.starts_with(kRetryingNote)) {
    status_.LastError.clear();
  }
}

void StatusBoard::clearSessionNotesLocked() {
  clearRetryNoteLocked();
  if (status_.LastError.starts_with(kControlPlaneUnreachable)) status_.LastError.clear();
}

void StatusBoard::noteSessionEstablished() {
  WriterLock lock(mu_);
  clearRetryNoteLocked();
}

void StatusBoard::markStoppedByError(const std::string& message) {
  WriterLock lock(mu_);
  engineRunning_ = false;
  status_.ConnectionState = "disconnected";
  showTunnelGoneLocked();
  if (!isSessionErrorCode(status_.LastError)) status_.LastError = message;
}

void StatusBoard::markEngineEnded() {
  WriterLock lock(mu_);
  // No retry follows an engine that ended, and the session its notes spoke of is over.
  clearSessionNotesLocked();
  if (!engineRunning_) return;
  engineRunning_ = false;
  status_.ConnectionState = "disconnected";
  showTunnelGoneLocked();
}

void StatusBoard::resetForNewRun() {
  WriterLock lock(mu_);
  // Forgotten, not closed: the previous run closed its manager when it ended.
  runRefs_.resetForNewRun();
  verification_.forgetVerifiedSituation();
  exits_.forgetRun();
  clearSessionFiguresLocked();
}

bool StatusBoard::markEngineStopped() {
  WriterLock lock(mu_);
  engineRunning_ = false;
  status_.AgentStatus = "online";
  status_.ConnectionState = "disconnected";
  showTunnelGoneLocked();
  exits_.clearMode();
  clearSessionNotesLocked();
  const bool hadExitDNS = dnsState_.forgetSteering();
  return hadExitDNS;
}

void StatusBoard::markDisconnectedAfterAccountChange() {
  WriterLock lock(mu_);
  status_.ConnectionState = "disconnected";
  status_.Connected = false;
}

void StatusBoard::setInterface(std::string name) {
  WriterLock lock(mu_);
  iface_ = std::move(name);
}

// ---- sign-in and accounts ----

void StatusBoard::setAuthOK(bool ok) {
  WriterLock lock(mu_);
  authOK_ = ok;
  if (!ok) return;
  authTime_ = clock_.now();
  if (isSignInErrorCode(status_.LastError)) status_.LastError.clear();
}

void StatusBoard::noteSessionAuthenticatedLocked() { sessionAuthTime_ = clock_.now(); }

void StatusBoard::noteSignedInLocked(const std::string& policyVersion, const std::string& tunnelIP) {
  status_.PolicyVersion = policyVersion;
  status_.TunnelIP = tunnelIP;
  noteSessionAuthenticatedLocked();
}

void StatusBoard::noteSignedIn(const std::string& policyVersion, const std::string& tunnelIP) {
  WriterLock lock(mu_);
  noteSignedInLocked(policyVersion, tunnelIP);
}

bool StatusBoard::noteSignedInIfCurrent(const SignInControl& signIn, const std::shared_ptr<loginSession>& session,
                                        const Context& ctx, const std::string& policyVersion,
                                        const std::string& tunnelIP) {
  // The check and the status change are one step for a reader of the status: a sign-out that
  // ends the session either comes before both or after both.
  WriterLock lock(mu_);
  if (!signIn.isCurrent(session) || ctx.isDone()) return false;
  noteSignedInLocked(policyVersion, tunnelIP);
  return true;
}

void StatusBoard::markLoginRequired() {
  WriterLock lock(mu_);
  status_.AgentStatus = "offline";
  status_.ConnectionState = "disconnected";
  status_.LastError = "login_required";
}

void StatusBoard::markSignInLost(const std::string& code) {
  WriterLock lock(mu_);
  status_.LastError = code;
  // The session ends here and takes its tunnel down: the gateways go at once, and with them
  // the state they gave. A run still connecting keeps its phase until the engine decides.
  showTunnelGoneLocked();
  if (status_.ConnectionState != "connecting" && status_.ConnectionState != "reconnecting") {
    status_.ConnectionState = "disconnected";
  }
}

void StatusBoard::clearGatewayStatusLocked() {
  status_.Peers.clear();
  status_.GatewayID.clear();
  status_.GatewayRegion.clear();
  status_.GatewayLat = 0;
  status_.GatewayLon = 0;
  exits_.clearInUse();
}

void StatusBoard::showTunnelGoneLocked() {
  status_.Connected = false;
  status_.GatewaysTotal = 0;
  status_.GatewaysConnected = 0;
  clearGatewayStatusLocked();
  clearSessionFiguresLocked();
  // The tunnel's address and the verdict on the resolver it steered went with it; the next
  // run's configuration gives the address again, and its verification a new verdict.
  status_.TunnelIP.clear();
  dnsState_.forgetVerification();
}

// Figures of a tunnel that is down would read as live ones: a stopped engine shows none.
void StatusBoard::clearSessionFiguresLocked() {
  status_.RXBytes = 0;
  status_.TXBytes = 0;
  status_.LatencyMs = 0;
  status_.SessionStartTime = 0;
  status_.SessionDuration.clear();
}

void StatusBoard::forgetSessionOfAccountLocked() {
  status_.LastError.clear();
  showTunnelGoneLocked();
  // What was verified was that account's connection; no connection of the next one is.
  verification_.forgetVerdict();
  dnsState_.forgetAccount();
  posture_.forgetAccount();
  exits_.forgetPolicy();
  userDisconnected_ = false;
  runRefs_.forgetConfig();
  dnsState_.clearExitServer();
  authTime_ = TimePoint{};
  sessionAuthTime_ = TimePoint{};
}

void StatusBoard::forgetSignedOutAccount() {
  WriterLock lock(mu_);
  forgetSessionOfAccountLocked();
  status_.TunnelIP.clear();
  status_.PolicyVersion.clear();
  exits_.forgetChoice();
  lastPolicySync_.clear();
  devicePolicy_ = nullptr;
}

void StatusBoard::adoptActiveAccount(const std::string& policyVersion, const std::string& tunnelIP, bool exitEnabled,
                                     const std::string& selectedExitID, const std::string& policySync,
                                     std::shared_ptr<api::DevicePolicy> cached) {
  WriterLock lock(mu_);
  forgetSessionOfAccountLocked();
  status_.PolicyVersion = policyVersion;
  status_.TunnelIP = tunnelIP;
  status_.AgentLat = 0;
  status_.AgentLon = 0;
  exits_.restoreChoice(exitEnabled, selectedExitID);
  lastPolicySync_ = policySync;
  devicePolicy_ = std::move(cached);
}

TimePoint StatusBoard::sessionAuthenticatedAt() {
  WriterLock lock(mu_);
  // A session the user did not start in this process (an automatic connect at start-up)
  // counts from its first authentication here.
  if (sessionAuthTime_ == TimePoint{}) sessionAuthTime_ = authTime_;
  return sessionAuthTime_;
}

// ---- configuration and device policy ----

ExitState::connectAdoption StatusBoard::adoptConnectPolicy(const std::string& policyVersion,
                                                           const std::string& tunnelIP, std::string exitMode,
                                                           std::map<std::string, api::PeerConfig> exitGateways,
                                                           const exitSelection& stored) {
  WriterLock lock(mu_);
  status_.PolicyVersion = policyVersion;
  status_.TunnelIP = tunnelIP;
  lastPolicySync_ = text::formatRFC3339(clock_.now());
  return exits_.adoptPolicyOnConnect(std::move(exitMode), std::move(exitGateways), stored);
}

void StatusBoard::adoptReloadedPolicy(const std::string& policyVersion, std::string exitMode,
                                      std::map<std::string, api::PeerConfig> exitGateways) {
  WriterLock lock(mu_);
  status_.PolicyVersion = policyVersion;
  lastPolicySync_ = text::formatRFC3339(clock_.now());
  exits_.notePolicy(std::move(exitMode), std::move(exitGateways));
}

bool StatusBoard::swapDevicePolicy(std::shared_ptr<api::DevicePolicy> dp) {
  WriterLock lock(mu_);
  const bool killSwitchWasEnforced = devicePolicy_ && devicePolicy_->KillSwitch == kEnforceOn;
  devicePolicy_ = std::move(dp);
  return killSwitchWasEnforced;
}

StatusBoard::engineView StatusBoard::engineFlags() const {
  ReaderLock lock(mu_);
  return {devicePolicy_, engineRunning_, userDisconnected_};
}

// ---- gateways and session figures ----

bool StatusBoard::showConnecting(gatewayFigures figures) {
  WriterLock lock(mu_);
  // The device policy applied with this configuration may have stopped the engine (auto
  // connect off, session time-out, trusted network): its "disconnected" stays true.
  if (!engineRunning_) return false;
  status_.AgentStatus = "online";
  status_.ConnectionState = "connecting";
  status_.GatewaysTotal = figures.total;
  status_.GatewaysConnected = 0;
  status_.Connected = false;
  status_.GatewayID = std::move(figures.gatewayID);
  status_.GatewayRegion = std::move(figures.region);
  status_.GatewayLat = figures.lat;
  status_.GatewayLon = figures.lon;
  status_.AgentLat = figures.agentLat;
  status_.AgentLon = figures.agentLon;
  status_.Peers = std::move(figures.peers);
  return true;
}

std::string StatusBoard::publishHeartbeat(heartbeatFigures f) {
  WriterLock lock(mu_);
  // A stop that happened meanwhile keeps its figures.
  if (engineRunning_) {
    status_.AgentStatus = "online";
    status_.ConnectionState = std::move(f.connectionState);
    status_.GatewaysTotal = f.gateways.total;
    status_.GatewaysConnected = f.connected;
    status_.Connected = f.isConnected;
    status_.GatewayID = std::move(f.gateways.gatewayID);
    status_.GatewayRegion = std::move(f.gateways.region);
    status_.GatewayLat = f.gateways.lat;
    status_.GatewayLon = f.gateways.lon;
    status_.AgentLat = f.gateways.agentLat;
    status_.AgentLon = f.gateways.agentLon;
    status_.RXBytes = f.rxBytes;
    status_.TXBytes = f.txBytes;
    status_.Peers = std::move(f.gateways.peers);
    status_.LatencyMs = f.latencyMs;
    status_.SessionDuration = std::move(f.sessionDuration);
    status_.SessionStartTime = f.sessionStartTime;
  }
  return status_.TunnelIP;
}

void StatusBoard::publishRollUp(rollUpFigures f) {
  WriterLock lock(mu_);
  if (!engineRunning_) return;
  status_.ConnectionState = std::move(f.connectionState);
  // The total from the same rows as the count: a configuration that added or removed a
  // gateway since the last heartbeat changes both at once.
  status_.GatewaysTotal = static_cast<int64_t>(f.peers.size());
  status_.GatewaysConnected = f.connected;
  status_.Connected = f.connected > 0;
  // Likewise the gateway named: one the configuration removed goes with its row.
  status_.GatewayID = std::move(f.gatewayID);
  status_.GatewayRegion = std::move(f.gatewayRegion);
  status_.GatewayLat = f.gatewayLat;
  status_.GatewayLon = f.gatewayLon;
  status_.Peers = std::move(f.peers);
  status_.SessionDuration = std::move(f.sessionDuration);
  status_.SessionStartTime = f.sessionStartTime;
  status_.LatencyMs = f.latencyMs;
  status_.DNSDegradedSeconds = f.dnsDegradedSeconds;
  status_.DNSProxy = std::move(f.dnsProxy);
}

void StatusBoard::setTrafficCounters(uint64_t rx, uint64_t tx) {
  WriterLock lock(mu_);
  // The engine may have stopped while the counters were read; a stopped engine keeps zeros.
  if (!engineRunning_) return;
  status_.RXBytes = rx;
  status_.TXBytes = tx;
}

void StatusBoard::markUpgradeRequired(const std::string& minVersion, const std::string& downloadURL, bool known) {
  WriterLock lock(mu_);
  status_.LastError = "upgrade required";
  status_.UpgradeRequired = true;
  if (!known) return;
  status_.MinVersion = minVersion;
  status_.DownloadURL = downloadURL;
}

void StatusBoard::noteControlPlaneUnreachable(const std::string& message) {
  WriterLock lock(mu_);
  // The newest trouble shows; only a code that clients act on outlasts it.
  if (!isStatusCode(status_.LastError)) status_.LastError = message;
}

void StatusBoard::noteControlPlaneReached(std::string_view prefix) {
  WriterLock lock(mu_);
  if (status_.LastError.starts_with(prefix)) status_.LastError.clear();
}

// ---- posture ----

void StatusBoard::denyAccess(ipc::AccessDenialInfo denial, bool compliant) {
  WriterLock lock(mu_);
  status_.LastError = denial.Reason;
  posture_.deny(std::move(denial), compliant);
}

void StatusBoard::warnPosture(bool compliant, std::optional<ipc::AccessDenialInfo> warning) {
  WriterLock lock(mu_);
  posture_.warn(compliant, std::move(warning));
  clearPostureErrorLocked();
}

bool StatusBoard::clearPostureEnforcement(bool compliant, bool keepBlocking) {
  WriterLock lock(mu_);
  if (!posture_.clear(compliant, keepBlocking)) return false;
  clearPostureErrorLocked();
  return true;
}

void StatusBoard::clearPostureViolation() {
  WriterLock lock(mu_);
  posture_.clearViolation();
  clearPostureErrorLocked();
}

void StatusBoard::clearPostureErrorLocked() {
  if (status_.LastError == "posture_violation") status_.LastError.clear();
}

}  // namespace torvane::daemon
