// The status copy that clients receive, its overlays, the setters this file owns and the
// traffic sampler's byte counters.
#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::daemon {

namespace {

bool tlsPinsCompliant(const config::SecurityConfig& sec) { return !sec.TLSPinsRequired() || !sec.TLSPins.empty(); }

}  // namespace

std::optional<resolver::ServerAddress> pickPolicyDNS(const api::DevicePolicy* policy) {
  if (policy == nullptr) return std::nullopt;
  for (const auto& entry : text::split(policy->DNSServers, ",")) {
    if (auto server = resolver::parseServer(std::string(text::trimSpace(entry)))) return std::move(*server);
  }
  return std::nullopt;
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
      policy && policy->Required && policy->Addresses.empty() && !pickPolicyDNS(view.devicePolicy.get());

  reconcileInterfacePresence(view);

  if (view.devicePolicy) copyEnforcedPolicy(*view.devicePolicy, snap);
  killSwitch_.fillStatus(snap);
  return std::move(snap);
}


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

void Runtime::noteSignedInStatus(const state::AgentState& st) {
  board_.noteSignedIn(st.PolicyVersion, extractIP(st.TunnelCIDR));
}

bool Runtime::noteSignedInStatusIfCurrent(const std::shared_ptr<loginSession>& session, const Context& ctx,
                                          const state::AgentState& st) {
  return board_.noteSignedInIfCurrent(signInControl, session, ctx, st.PolicyVersion, extractIP(st.TunnelCIDR));
}

}  // namespace torvane::daemon
