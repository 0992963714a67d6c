// The agent's public (server-reflexive) UDP endpoint as the control plane's STUN servers see
// it, and the coarse NAT type derived from it. Probes leave from the probe port kept for the
// engine run and from the pinned egress source, and only the server asked may answer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/nat/egress.hpp"

namespace torvane::nat {

inline constexpr int kDefaultSTUNPort = 3478;
inline constexpr size_t kMaxProbedServers = 3;
inline constexpr size_t kMaxLookedUpNames = 3;
inline constexpr Duration kProbeTimeout = std::chrono::seconds(5);
inline constexpr size_t kProbeBufferSize = 1500;

// The NAT types the control plane knows.
inline constexpr const char* kNATPublic = "public";
inline constexpr const char* kNATNat = "nat";
inline constexpr const char* kNATCone = "cone";
inline constexpr const char* kNATSymmetric = "symmetric";
inline constexpr const char* kNATUnknown = "unknown";

// One probe's outcome: the mapped endpoint and the local port the probe really left from.
struct Discovery {
  std::string endpoint;  // ip:port, an IPv6 address in brackets
  int localPort = 0;     // the port the probe socket was bound to
  // The requested probe port could not be bound and the system chose another: the mapped
  // port then says nothing about how the NAT treats the probe port.
  bool portFallback = false;
  bool operator==(const Discovery&) const = default;
};

// Host names resolved to their first IPv4 address (at most 3 lookups per list; names that do
// not resolve to IPv4 stay), entries without a port given 3478.
std::vector<std::string> PreResolveSTUNServers(const std::vector<std::string>& servers);

// A port the system chose for UDP on all addresses, free at the time of asking.
Result<int> ReserveProbePort();

// One Binding exchange with one server from localPort (0: any) and localIP (empty: any).
Result<Discovery> DiscoverPublicEndpointFrom(const std::string& stunServer, int localPort, const std::string& localIP);
// The first answer of at most the first 3 servers, in list order.
Result<Discovery> DiscoverPublicEndpointListFrom(const std::vector<std::string>& servers, int localPort,
                                                 const std::string& localIP);

// "public" when the mapped address is the local source (the pinned egress source; with none,
// any address of an up, non-loopback interface), else "nat" with no probe port, else "cone"
// when the mapped port is the probe port and "symmetric" when it is not.
Result<std::string> DetectNATTypeFromEndpoint(const std::string& endpoint, int localPort, const std::string& localIP);
// As above for a probe's outcome; a probe that could not use the reserved port learned
// nothing about the mapping (unless it is public) and fails.
Result<std::string> DetectNATType(const Discovery& found, int reservedPort, const std::string& localIP);

// A discovered endpoint as the agent's server-reflexive UDP candidate.
Result<api::Candidate> ParseEndpointToCandidate(const std::string& endpoint);

}  // namespace torvane::nat
