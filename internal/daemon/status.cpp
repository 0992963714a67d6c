// The status copy that clients receive, its overlays, the setters this file owns, the
// traffic sampler's byte counters and the mapping of posture collections.
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::daemon {

namespace {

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
  StatusBoard::snapshotView view = board_.snapshot();
  ipc::StatusResult& snap = view.status;

  const DNSState::Services steering = dns.state().services();
  if (steering.blockPage) {
    if (auto b = steering.blockPage->LatestBlock()) {
      snap.DNSBlock = ipc::DNSBlockNotice{b->Domain, b->CorrelationID, b->Category, b->ReasonCode,
                                          text::formatRFC3339Nano(b->At)};
    }
  }
  const auto& policy = steering.resolverPolicy;
  snap.DNSResolverPoolUnavailable =
      policy && policy->Required && policy->Addresses.empty() && pickPolicyDNS(view.devicePolicy.get()).empty();

  reconcileInterfacePresence(view);

  if (view.devicePolicy) copyEnforcedPolicy(*view.devicePolicy, snap);
  killSwitch_.fillStatus(snap);
  return std::move(snap);
}

std::shared_ptr<const api::DevicePolicy> Runtime::DevicePolicyInForce() const { return board_.devicePolicy(); }

void Runtime::reconcileInterfacePresence(StatusBoard::snapshotView& view) const {
  ipc::StatusResult& snap = view.status;
  if (!view.engineRunning || view.iface.empty()) return;
  if (snap.ConnectionState == "connecting" || snap.ConnectionState == "reconnecting") return;
  if (wg::InterfaceExists(view.iface)) return;
  snap.ConnectionState = "disconnected";
  showTunnelDown(snap);
  snap.ConnectionSubtext = "Tunnel interface missing";
}

void Runtime::SetIPCStatus(bool available, const std::string& reason) { board_.setIPCStatus(available, reason); }

void Runtime::setAuthOK(bool v) { board_.setAuthOK(v); }

bool Runtime::AuthOK() const { return board_.authOK(); }

void Runtime::SetTrustPolicyStatus(const config::SecurityConfig& sec) {
  board_.setTrustPolicy(sec.ManagedMode, tlsPinsCompliant(sec));
}

void Runtime::sampleWG(const std::string& ifaceName) {
  if (!board_.engineRunning()) return;
  const std::shared_ptr<wg::Manager> mgr = runRefs.manager();
  if (!mgr) return;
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
  board_.setTrafficCounters(rx, tx);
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
  board_.applyPostureCollection(snap->TrustScore, known && allPassed && !stale, std::move(checks));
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

void Runtime::noteSignedInStatus(const state::AgentState& st) {
  board_.noteSignedIn(st.PolicyVersion, extractIP(st.TunnelCIDR));
}

bool Runtime::noteSignedInStatusIfCurrent(const std::shared_ptr<loginSession>& session, const Context& ctx,
                                          const state::AgentState& st) {
  return board_.noteSignedInIfCurrent(signInControl, session, ctx, st.PolicyVersion, extractIP(st.TunnelCIDR));
}

}  // namespace torvane::daemon
