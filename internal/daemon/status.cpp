// The status copy that clients receive, its overlays, the setters this file owns, the
// traffic sampler's byte counters and the mapping of posture collections.
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::daemon {

namespace {

// Last-error codes that a successful sign-in makes obsolete.
bool isSignInErrorCode(const std::string& e) { return e == "revoked" || e == "unauthorized" || e == "login_required"; }

bool tlsPinsCompliant(const config::SecurityConfig& sec) { return !sec.TLSPinsRequired() || !sec.TLSPins.empty(); }

}  // namespace

std::string pickPolicyDNS(const api::DevicePolicy* policy) {
  if (policy == nullptr) return "";
  for (const auto& entry : text::split(policy->DNSServers, ",")) {
    std::string_view candidate = text::trimSpace(entry);
    if (platform::Addr::parse(candidate)) return std::string(candidate);
  }
  return "";
}

ipc::StatusResult Runtime::Snapshot() const {
  ReaderLock lock(mu);
  ipc::StatusResult snap = status;

  const DNSState::Services steering = dnsState.services();
  if (steering.blockPage) {
    if (auto b = steering.blockPage->LatestBlock()) {
      snap.DNSBlock = ipc::DNSBlockNotice{b->Domain, b->CorrelationID, b->Category, b->ReasonCode,
                                          text::formatRFC3339Nano(b->At)};
    }
  }
  const auto& policy = steering.resolverPolicy;
  snap.DNSResolverPoolUnavailable =
      policy && policy->Required && policy->Addresses.empty() && pickPolicyDNS(devicePolicy.get()).empty();

  exits.fillStatus(snap);
  snap.LastPolicySync = lastPolicySync;

  reconcileInterfacePresenceLocked(snap);

  if (devicePolicy) copyEnforcedPolicy(*devicePolicy, snap);
  if (killSwitch) snap.KillSwitchActive = killSwitch->IsEnabled();
  return snap;
}

std::shared_ptr<const api::DevicePolicy> Runtime::DevicePolicyInForce() const {
  ReaderLock lock(mu);
  return devicePolicy;
}

void Runtime::reconcileInterfacePresenceLocked(ipc::StatusResult& snap) const {
  if (!engineRunning || iface.empty()) return;
  if (snap.ConnectionState == "connecting" || snap.ConnectionState == "reconnecting") return;
  if (wg::InterfaceExists(iface)) return;
  snap.ConnectionState = "disconnected";
  snap.Connected = false;
  snap.GatewaysConnected = 0;
  snap.ConnectionSubtext = "Tunnel interface missing";
}

void Runtime::SetIPCStatus(bool available, const std::string& reason) {
  WriterLock lock(mu);
  status.UserIPCAvailable = available;
  status.UserIPCReason = reason;
  ipcStatusReported = true;
}

void Runtime::setAuthOK(bool v) {
  WriterLock lock(mu);
  authOK = v;
  if (v) {
    authTime = clock.now();
    if (isSignInErrorCode(status.LastError)) status.LastError.clear();
  }
}

bool Runtime::AuthOK() const {
  ReaderLock lock(mu);
  return authOK;
}

void Runtime::SetTrustPolicyStatus(const config::SecurityConfig& sec) {
  const bool compliant = tlsPinsCompliant(sec);
  WriterLock lock(mu);
  status.TrustPolicyMode = sec.ManagedMode ? "managed" : "standard";
  status.TrustPolicyCompliant = compliant;
  if (compliant) {
    if (status.LastError == "tls_pins_required") status.LastError.clear();
  } else if (status.LastError.empty()) {
    status.LastError = "tls_pins_required";
  }
}

void Runtime::refreshDNSConflicts() {
  if (!dnsManager) return;
  auto conflicts = dnsManager->DetectConflictingResolvers();
  WriterLock lock(mu);
  status.ConflictingDNSResolvers = std::move(conflicts);
}

void Runtime::sampleWG(const std::string& ifaceName) {
  std::shared_ptr<wg::Manager> mgr;
  {
    ReaderLock lock(mu);
    if (!engineRunning) return;
    mgr = runRefs.manager();
    if (!mgr) return;
  }
  uint64_t rx = 0, tx = 0;
  if (auto stats = managerStats(*mgr)) {
    rx = static_cast<uint64_t>(std::max<int64_t>(stats->RXBytes, 0));
    tx = static_cast<uint64_t>(std::max<int64_t>(stats->TXBytes, 0));
  } else {
    logger->debug("wgMgr.GetStats failed", {{"error", stats.error()}});
    auto client = wg::newConfigClientHook();
    if (!client) return;
    auto dev = (*client)->device(ifaceName);
    (void)(*client)->close();
    if (!dev) return;
    for (const auto& p : dev->peers) {
      rx += static_cast<uint64_t>(std::max<int64_t>(p.receiveBytes, 0));
      tx += static_cast<uint64_t>(std::max<int64_t>(p.transmitBytes, 0));
    }
  }
  WriterLock lock(mu);
  // The engine may have stopped while the counters were read; a stopped engine keeps zeros.
  if (!engineRunning) return;
  status.RXBytes = rx;
  status.TXBytes = tx;
}

// ---- posture ----

void Runtime::collectPosture(const Context& ctx) {
  if (!postureManager) return;
  auto snap = postureManager->CollectSnapshot(ctx);
  applyPostureSnapshot(snap.get());
}

void Runtime::applyPostureSnapshot(const PostureSnapshot* snap) {
  if (snap == nullptr) return;
  std::vector<ipc::PostureCheckResult> checks;
  checks.reserve(snap->Checks.size());
  bool allPassed = true;
  bool known = false;
  for (const auto& c : snap->Checks) {
    checks.push_back({c.Type, c.Passed, c.TimedOut, c.Value, c.Details, c.Remediation, c.RemediationURL, c.Severity});
    if (c.TimedOut) continue;
    known = true;
    allPassed = allPassed && c.Passed;
  }
  const bool stale = SnapshotStale(snap, kPostureMaxAge, clock.now());
  WriterLock lock(mu);
  status.PostureScore = snap->TrustScore;
  if (!postureVerdictApplied) status.PostureCompliant = known && allPassed && !stale;
  status.PostureChecks = std::move(checks);
}

std::shared_ptr<api::PostureSnapshot> Runtime::heartbeatPostureSnapshot(const Context& ctx) {
  if (!postureManager) return nullptr;
  auto snap = postureManager->CollectSnapshotIfStale(ctx, kPostureMaxAge);
  applyPostureSnapshot(snap.get());
  return apiPostureSnapshot(snap.get());
}

std::shared_ptr<api::PostureSnapshot> apiPostureSnapshot(const PostureSnapshot* snap) {
  if (snap == nullptr) return nullptr;
  auto out = std::make_shared<api::PostureSnapshot>();
  for (const auto& c : snap->Checks) {
    const TimePoint at = c.CheckedAt == TimePoint{} ? snap->CollectedAt : c.CheckedAt;
    out->Checks.push_back({c.Type, c.Passed, c.TimedOut, c.Value, c.Details, c.Error, text::formatRFC3339(at)});
  }
  out->TrustScore = snap->TrustScore;
  out->CollectedAt = text::formatRFC3339(snap->CollectedAt);
  out->Platform = snap->Platform;
  out->Arch = snap->Arch;
  out->AgentVersion = snap->AgentVersion.empty() ? buildinfo::Version : snap->AgentVersion;
  return out;
}

bool SnapshotStale(const PostureSnapshot* snap, Duration maxAge, TimePoint now) {
  if (snap == nullptr || snap->CollectedAt == TimePoint{}) return true;
  return now - snap->CollectedAt > maxAge;
}

void Runtime::noteSignedInStatus(const state::AgentState& st) {
  WriterLock lock(mu);
  noteSignedInStatusLocked(st);
}

bool Runtime::noteSignedInStatusIfCurrent(const std::shared_ptr<loginSession>& session, const Context& ctx,
                                          const state::AgentState& st) {
  // The check and the status change are one step for a reader of the status: a sign-out that
  // ends the session either comes before both or after both.
  WriterLock lock(mu);
  if (!signInControl.isCurrent(session) || ctx.isDone()) return false;
  noteSignedInStatusLocked(st);
  return true;
}

void Runtime::noteSignedInStatusLocked(const state::AgentState& st) {
  status.PolicyVersion = st.PolicyVersion;
  status.TunnelIP = extractIP(st.TunnelCIDR);
  noteSessionAuthenticatedLocked();
}

}  // namespace torvane::daemon
