#include "internal/pathprobe/liveness.hpp"

#include <algorithm>

#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/failover/supervisor.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::pathprobe {

namespace {

constexpr int64_t kMaxPort = 65535;

// Addresses that never lead through a tunnel to a gateway: the computer itself, nobody, a
// group, or the local link.
bool neverInsideTunnel(const platform::Addr& a) {
  if (a.isUnspecified()) return true;
  const auto& b = a.bytes();
  if (a.is4()) {
    return b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254);
  }
  const bool loopback = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  return loopback || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// The host part of an endpoint ("ip:port", "[ip]:port") or a candidate address, canonical.
std::optional<platform::Addr> hostOf(std::string_view endpoint) {
  if (auto ap = platform::AddrPort::parse(endpoint)) return ap->addr.unmap();
  if (auto a = platform::Addr::parse(endpoint)) return a->unmap();
  return std::nullopt;
}

// The gateway's addresses outside the tunnel: its endpoint and its candidates.
bool isOutsideAddress(const api::PeerConfig& peer, const platform::Addr& a) {
  if (auto h = hostOf(peer.Endpoint); h && *h == a) return true;
  return std::any_of(peer.Candidates.begin(), peer.Candidates.end(), [&](const api::Candidate& c) {
    auto h = hostOf(c.IP);
    return h && *h == a;
  });
}

// A range's own network address (10.100.0.0/16) names no host, so it is no address to probe.
std::optional<platform::Addr> parseTunnelAddress(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto p = platform::Prefix::parse(text)) {
    if (p->bits() < p->addr().bitLen() && p->masked().addr() == p->addr()) return std::nullopt;
    return p->addr();
  }
  if (auto a = platform::Addr::parse(text)) return *a;
  return std::nullopt;
}

std::string firstInTunnelRange(const std::vector<std::string>& allowedIPs) {
  for (const auto& entry : allowedIPs) {
    if (failover::isGatewayTunnelCIDR(entry)) return platform::Prefix::parse(entry)->addr().unmap().str();
  }
  return "";
}

}  // namespace

std::string tunnelIPFromPeer(const api::PeerConfig& peer) {
  if (auto a = parseTunnelAddress(text::trimSpace(peer.TunnelAddress))) {
    if (!neverInsideTunnel(a->unmap()) && !isOutsideAddress(peer, a->unmap())) return a->str();
  }
  return firstInTunnelRange(peer.AllowedIPs);
}

int probePort(int64_t configured) {
  return static_cast<int>(configured > 0 && configured <= kMaxPort ? configured : kDefaultProbePort);
}

Duration probeTimeout(Duration configured) {
  return configured > Duration::zero() ? configured : kDefaultProbeTimeout;
}

Duration probeTimeoutFor(bool isActive, Duration configured) {
  const Duration t = probeTimeout(configured);
  return isActive ? std::max(t, kActiveProbeTimeoutFloor) : t;
}

dialResult dialGatewayTunnel(const std::string& tunnelIP, int64_t port, Duration timeout) {
  if (tunnelIP.empty()) return {};
  const auto start = std::chrono::steady_clock::now();
  auto conn = platform::connectTCP(Context::background(), tunnelIP, static_cast<uint16_t>(probePort(port)),
                                   probeTimeout(timeout));
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A refusal comes from the gateway itself, so it measures the path as well as an accept.
  if (conn || errors::is(conn.error(), platform::ErrConnRefused)) return {true, ms};
  return {};
}

std::vector<gatewayProbeJob> planProbeJobs(probeLedger& ledger, const std::vector<api::PeerConfig>& gateways,
                                           TimePoint now) {
  std::vector<gatewayProbeJob> jobs;
  if (gateways.empty() || !ledger.hasServiceRoutes()) return jobs;
  const std::set<std::string> active = ledger.getActiveGatewayIDs();
  for (const auto& gw : gateways) {
    const bool isActive = active.contains(gw.ID);
    if (!ledger.shouldProbeGateway(gw.ID, isActive, now)) continue;
    std::string ip = tunnelIPFromPeer(gw);
    if (ip.empty()) continue;
    jobs.push_back({gw.ID, std::move(ip), isActive});
  }
  return jobs;
}

std::vector<std::string> probeGatewayLiveness(probeLedger& ledger, const std::vector<api::PeerConfig>& gateways,
                                              TimePoint now, const probeSettings& settings, const dialFunc& dial,
                                              WorkerPool& beside) {
  std::vector<std::string> dead;
  const std::vector<gatewayProbeJob> jobs = planProbeJobs(ledger, gateways, now);
  if (jobs.empty()) return dead;

  // The probes run side by side, so a pass costs about one time-out however many gateways
  // it probes (a pass over one gateway, the common case, hands nothing over). Each probe
  // owns copies of what it uses, so those already handed over when a thread start fails
  // below (and the pass throws) end harmlessly. The results are recorded here, one at a
  // time, in the order they came.
  const int port = probePort(settings.port);
  Chan<probeResult> results(jobs.size());
  auto probe = [port, dial, results](const gatewayProbeJob& job, Duration limit) {
    const dialResult r = dial(job.tunnelIP, port, limit);
    (void)results.trySend({job.gatewayID, r.alive, r.latencyMs, job.isActive});
  };
  for (size_t i = 1; i < jobs.size(); ++i) {
    auto run = [probe, job = jobs[i], limit = probeTimeoutFor(jobs[i].isActive, settings.timeout)] {
      probe(job, limit);
    };
    if (!beside.push(run)) run();  // a stopping pool takes nothing: probed here instead
  }
  probe(jobs[0], probeTimeoutFor(jobs[0].isActive, settings.timeout));
  // Every probe sends exactly one result, and each dial ends within its time-out.
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::optional<probeResult> r = results.recv();
    if (!r) break;
    if (ledger.recordGatewayProbe(r->gatewayID, now, r->alive) && r->isActive) dead.push_back(r->gatewayID);
    if (r->alive && r->latencyMs > 0) ledger.recordLatency(r->gatewayID, r->latencyMs);
  }
  return dead;
}

}  // namespace torvane::pathprobe
