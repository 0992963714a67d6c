#include "internal/daemon/standins.hpp"

#include <charconv>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

namespace {
Error notBuilt(std::string_view what) { return Error(std::string(what) + ": " + ErrNotBuilt.message(), ErrNotBuilt); }
}  // namespace

// ---- constructors of services not built yet ----

std::shared_ptr<DNSManager> NewDNSManager(const log::LoggerPtr&) { return std::make_shared<NoopDNSManager>(); }
std::shared_ptr<DNSLeakGuard> NewDNSLeakGuard() { return std::make_shared<NoopDNSLeakGuard>(); }
std::shared_ptr<WebProxyManager> NewWebProxyManager(const log::LoggerPtr&) {
  return std::make_shared<NoopWebProxyManager>();
}
std::shared_ptr<PostureManager> NewPostureManager(const log::LoggerPtr&) {
  return std::make_shared<FixedPostureManager>();
}
std::shared_ptr<TrustManager> NewTrustManager(const std::string&, const log::LoggerPtr&) {
  return std::make_shared<NoopTrustManager>();
}
std::shared_ptr<DNSProxy> NewDNSProxy(const std::string&, const log::LoggerPtr&) {
  return std::make_shared<UnbuiltDNSProxy>();
}

Result<std::shared_ptr<TunnelController>> BuildDefaultFarwayTunnel(const log::LoggerPtr&) {
  return std::shared_ptr<TunnelController>(std::make_shared<InertFarwayController>());
}

std::shared_ptr<failoverSupervisor> newFailoverSupervisor(const FailoverThresholds& thresholds, Duration,
                                                          const log::LoggerPtr&) {
  return std::make_shared<InertFailoverSupervisor>(thresholds);
}
std::shared_ptr<relayRotator> newRelayRotator(const log::LoggerPtr&) { return std::make_shared<InertRelayRotator>(); }
std::shared_ptr<punchManager> newPunchManager(const log::LoggerPtr&, std::shared_ptr<wg::Manager>) {
  return std::make_shared<InertPunchManager>();
}
std::shared_ptr<EgressPin> newEgressPin() { return std::make_shared<UnpinnedEgressPin>(); }
std::shared_ptr<endpointDampener> newEndpointDampener() { return std::make_shared<UndampedEndpointDampener>(); }

// No STUN client in this build: no probe port, no discovery, no NAT type. Server names stay
// as given, so they never enter the bypass list (only address literals do).
Result<int> ReserveProbePort() { return fail(notBuilt("STUN probe port")); }
std::vector<std::string> PreResolveSTUNServers(const std::vector<std::string>& servers) { return servers; }
Result<discoveredEndpoint> discoverAgentEndpoint(const std::shared_ptr<wg::Manager>&, EgressPin&,
                                                 const std::vector<std::string>&, int) {
  return fail(notBuilt("STUN discovery"));
}
Result<std::string> DiscoverPublicEndpointListFrom(const std::vector<std::string>&, int, const std::string&) {
  return fail(notBuilt("STUN discovery"));
}
Result<std::string> DetectNATTypeFromEndpoint(const std::string&, int) { return fail(notBuilt("NAT type detection")); }

Result<api::Candidate> ParseEndpointToCandidate(const std::string& endpoint) {
  auto hp = platform::splitHostPort(endpoint);
  if (!hp) return fail(hp.error());
  auto addr = platform::Addr::parse(hp->first);
  if (!addr) return failf("invalid endpoint address {:?}", hp->first);
  int port = 0;
  auto [ptr, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || ptr != hp->second.data() + hp->second.size() || port <= 0 || port > 65535) {
    return failf("invalid endpoint port {:?}", hp->second);
  }
  return api::Candidate{addr->str(), port, "udp", "srflx"};
}

// ---- host policy services ----

Status NoopDNSManager::SetExitDNS(const std::string&) { return fail(notBuilt("DNS steering")); }

ResolverVerification NoopDNSManager::VerifyResolver(const std::string&) {
  return {"unknown", "DNS steering is " + ErrNotBuilt.message(), {}};
}

Status UnbuiltDNSProxy::Start() { return fail(notBuilt("local DNS proxy")); }

Status NoopDNSLeakGuard::Enable(const std::vector<std::string>&) { return fail(notBuilt("DNS-leak guard")); }

Status NoopWebProxyManager::Apply(const std::string&) { return fail(notBuilt("web-proxy steering")); }

Status NoopTrustManager::Apply(const TLSInspectionTrust&) { return fail(notBuilt("TLS-inspection trust")); }

std::shared_ptr<const PostureSnapshot> FixedPostureManager::CollectSnapshot(const Context&) {
  auto snap = std::make_shared<PostureSnapshot>();
  snap->CollectedAt = clock_.now();
  snap->Platform = "windows";
  snap->Arch = "amd64";
  snap->AgentVersion = buildinfo::Version;
  MutexLock lock(mu_);
  last_ = snap;
  return snap;
}

std::shared_ptr<const PostureSnapshot> FixedPostureManager::GetLastSnapshot() {
  MutexLock lock(mu_);
  return last_;
}

std::shared_ptr<const PostureSnapshot> FixedPostureManager::CollectSnapshotIfStale(const Context& ctx,
                                                                                   Duration maxAge) {
  auto last = GetLastSnapshot();
  if (last && !SnapshotStale(last.get(), maxAge, clock_.now())) return last;
  return CollectSnapshot(ctx);
}

// ---- guards, Farway, engine ----

Status InertFarwayController::Up(const Context&) { return fail(notBuilt("farway tunnel")); }

// ---- path resilience ----

Status InertFailoverSupervisor::updatePeers(const std::vector<api::PeerConfig>& gateways, TimePoint now) {
  MutexLock lock(mu_);
  const std::string previous = active_ >= 0 ? gateways_[static_cast<size_t>(active_)].ID : std::string();
  gateways_ = gateways;
  if (gateways_.empty()) {
    active_ = -1;
    return fail(errNoGateways);
  }
  int next = 0;
  for (size_t i = 0; i < gateways_.size(); ++i) {
    if (gateways_[i].ID == previous) next = static_cast<int>(i);
  }
  if (gateways_[static_cast<size_t>(next)].ID != previous) lastSwitch_ = now;
  active_ = next;
  return ok();
}

std::string InertFailoverSupervisor::selectGatewayForRoute(const std::string&,
                                                           const std::vector<api::GatewayChoice>& choices,
                                                           const GatewayKeys& keys) {
  for (const auto& c : choices) {
    if (keys.count(c.GatewayID) != 0) return c.GatewayID;
  }
  return "";
}

std::string InertFailoverSupervisor::activePeerID() {
  MutexLock lock(mu_);
  return active_ >= 0 ? gateways_[static_cast<size_t>(active_)].ID : std::string();
}

Result<api::PeerConfig> InertFailoverSupervisor::forceActivate(const std::string& gatewayID, TimePoint now) {
  MutexLock lock(mu_);
  if (gateways_.empty()) return fail(errNoGateways);
  for (size_t i = 0; i < gateways_.size(); ++i) {
    if (gateways_[i].ID == gatewayID) {
      active_ = static_cast<int>(i);
      lastSwitch_ = now;
      return gateways_[i];
    }
  }
  return failf("gateway {} not found", gatewayID);
}

int64_t InertFailoverSupervisor::getLatency(const std::string& gatewayID) {
  MutexLock lock(mu_);
  auto it = latency_.find(gatewayID);
  return it == latency_.end() ? 0 : it->second;
}

void InertFailoverSupervisor::recordLatency(const std::string& gatewayID, int64_t ms) {
  MutexLock lock(mu_);
  latency_[gatewayID] = ms;
}

endpointDecision UndampedEndpointDampener::observe(const std::string& endpoint, TimePoint) {
  if (endpoint.empty()) return {};
  MutexLock lock(mu_);
  current_ = endpoint;
  return {true, false, false, {}};
}

std::string UndampedEndpointDampener::current() {
  MutexLock lock(mu_);
  return current_;
}

void UndampedEndpointDampener::reset() {
  MutexLock lock(mu_);
  current_.clear();
}

}  // namespace torvane::daemon
