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

std::shared_ptr<WebProxyManager> NewWebProxyManager(const log::LoggerPtr&) {
  return std::make_shared<NoopWebProxyManager>();
}
std::shared_ptr<TrustManager> NewTrustManager(const std::string&, const log::LoggerPtr&) {
  return std::make_shared<NoopTrustManager>();
}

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


Status NoopWebProxyManager::Apply(const std::string&) { return fail(notBuilt("web-proxy steering")); }

Status NoopTrustManager::Apply(const TLSInspectionTrust&) { return fail(notBuilt("TLS-inspection trust")); }

// ---- guards, engine ----

// ---- path resilience ----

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
