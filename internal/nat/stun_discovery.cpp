#include "internal/nat/stun_discovery.hpp"

#include <fmt/format.h>

#include <charconv>

#include "internal/nat/resolve.hpp"
#include "internal/nat/udp.hpp"
#include "internal/stun/message.hpp"

namespace torvane::nat {

namespace {

std::pair<std::string, std::string> hostAndPort(const std::string& server) {
  if (auto hp = platform::splitHostPort(server)) return *hp;
  return {server, std::to_string(kDefaultSTUNPort)};
}

}  // namespace

std::vector<std::string> PreResolveSTUNServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  out.reserve(servers.size());
  size_t lookups = 0;
  for (const auto& server : servers) {
    auto [host, port] = hostAndPort(server);
    if (!platform::Addr::parse(host) && lookups < kMaxLookedUpNames) {
      ++lookups;
      if (auto a = firstIPv4Of(host)) host = a->str();
    }
    out.push_back(platform::joinHostPort(host, port));
  }
  return out;
}

Result<int> ReserveProbePort() {
  auto s = platform::UdpBoundSocket::bind({platform::Addr::v4({0, 0, 0, 0}), 0}, false);
  if (!s) return fail(wrap("reserve probe port", s.error()));
  auto local = s->localAddr();
  if (!local) return fail(wrap("reserve probe port", local.error()));
  return static_cast<int>(local->port);
}

Result<Discovery> DiscoverPublicEndpointFrom(const std::string& stunServer, int localPort, const std::string& localIP) {
  auto [host, port] = hostAndPort(stunServer);
  const std::string server = platform::joinHostPort(host, port);

  Discovery d;
  auto conn = ListenUDPWithReuseOn(localIP, localPort);
  if (!conn && localPort != 0) {
    conn = ListenUDPWithReuseOn(localIP, 0);
    d.portFallback = true;
  }
  if (!conn) return fail(wrap(fmt::format("failed to create UDP connection on port {}", localPort), conn.error()));
  if (auto local = conn->localAddr()) d.localPort = local->port;
  const auto deadline = platform::NetClock::now() + kProbeTimeout;
  auto intr = platform::NetInterrupt::make();
  if (!intr) return fail(wrap("failed to set deadline", intr.error()));

  auto to = resolveIPv4(server);
  if (!to) return fail(wrap("failed to resolve STUN server", to.error()));
  auto id = stun::newTransactionID();
  if (!id) return fail(wrap("failed to send STUN request", id.error()));
  if (auto st = conn->sendTo(stun::bindingRequest(*id), *to); !st) {
    return fail(wrap("failed to send STUN request", st.error()));
  }

  std::vector<uint8_t> buf(kProbeBufferSize);
  for (;;) {
    platform::AddrPort from;
    auto n = conn->recvFrom(buf, from, deadline, *intr);
    if (!n) return fail(wrap("failed to read STUN response", n.error()));
    // Anyone can send to the probe port; only the server asked speaks for the mapping.
    if (from.addr.unmap() != to->addr || from.port != to->port) continue;
    auto msg = stun::decode(std::span<const uint8_t>(buf.data(), *n));
    if (!msg) return fail(wrap("failed to decode STUN response", msg.error()));
    if (msg->id != *id) continue;
    if (msg->type != stun::kBindingSuccess) {
      return fail(Error(fmt::format("failed to get XOR-MAPPED-ADDRESS: STUN message type {:#06x}", msg->type)));
    }
    auto mapped = stun::reflexiveAddress(*msg);
    if (!mapped) return fail(wrap("failed to get XOR-MAPPED-ADDRESS", mapped.error()));
    d.endpoint = platform::AddrPort{mapped->addr.unmap(), mapped->port}.str();
    return d;
  }
}

Result<Discovery> DiscoverPublicEndpointListFrom(const std::vector<std::string>& servers, int localPort,
                                                 const std::string& localIP) {
  if (servers.empty()) return fail("no STUN servers available");
  const size_t n = std::min(servers.size(), kMaxProbedServers);
  std::optional<Error> last;
  for (size_t i = 0; i < n; ++i) {
    auto found = DiscoverPublicEndpointFrom(servers[i], localPort, localIP);
    if (found) return found;
    last = found.error();
  }
  return fail(wrap(fmt::format("all {} attempted STUN servers failed", n), *last));
}

Result<std::string> DetectNATTypeFromEndpoint(const std::string& endpoint, int localPort, const std::string& localIP) {
  if (endpoint.empty()) return fail("empty endpoint");
  auto hp = platform::splitHostPort(endpoint);
  if (!hp) return fail(wrap("failed to parse endpoint", hp.error()));
  auto mapped = platform::Addr::parse(hp->first);
  bool isPublic = false;
  if (!localIP.empty()) {
    isPublic = hp->first == localIP;
  } else {
    isPublic = mapped && localAddrUsableHook(mapped->unmap());
  }
  if (isPublic) return std::string(kNATPublic);
  if (localPort == 0) return std::string(kNATNat);
  return std::string(hp->second == std::to_string(localPort) ? kNATCone : kNATSymmetric);
}

Result<std::string> DetectNATType(const Discovery& found, int reservedPort, const std::string& localIP) {
  auto type = DetectNATTypeFromEndpoint(found.endpoint, reservedPort, localIP);
  // An error rather than "unknown": callers keep the type they knew, as on any failure.
  if (type && found.portFallback && *type != kNATPublic) {
    return failf("NAT type unknown: the probe left from port {}, not the probe port {}", found.localPort,
                 reservedPort);
  }
  return type;
}

Result<api::Candidate> ParseEndpointToCandidate(const std::string& endpoint) {
  auto hp = platform::splitHostPort(endpoint);
  if (!hp) return fail(wrap("invalid endpoint format", hp.error()));
  auto addr = platform::Addr::parse(hp->first);
  if (!addr) return failf("invalid endpoint address {:?}", hp->first);
  int port = 0;
  auto [ptr, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || ptr != hp->second.data() + hp->second.size() || port <= 0 || port > 65535) {
    return failf("invalid port {:?}", hp->second);
  }
  return api::Candidate{addr->str(), port, "udp", "srflx"};
}

}  // namespace torvane::nat
