// The memory of one engine run, made empty at the start of every run and handed to the
// session loop. Only the engine task uses it, so it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/wg/peers.hpp"

namespace torvane::wg {
class Manager;
}  // namespace torvane::wg

namespace torvane::daemon {

struct peerGeo {
  double lat = 0;
  double lon = 0;
  std::string place;  // region or city
};

struct peerTrafficSample {
  int64_t rx = 0;
  int64_t tx = 0;
  TimePoint at{};
};

struct loopState {
  // A probe result of another generation than the one in flight is ignored.
  uint64_t stunGeneration = 0;
  std::map<std::string, std::string> peerGatewayMap;   // public key → gateway identity
  std::map<std::string, std::string> peerRegionMap;    // public key → region
  std::map<std::string, std::string> peerEndpointMap;  // public key → endpoint text
  std::map<std::string, peerGeo> peerGeoCache;         // public key → position
  std::map<std::string, TimePoint> peerConfiguredAt;   // public key → first configured in this run
  // The configuration's peers followed by the exit gateways that are not peers.
  std::vector<api::PeerConfig> peerConfigs;
  // The engine's peers as one of the tick's handlers last read them, and when (see
  // peersOfThisTick).
  std::optional<std::vector<wg::Peer>> tickPeers;
  TimePoint tickPeersAt{};
  api::Candidate publicCandidate;
  std::string natType;  // "public", "nat", "cone", "symmetric" or empty
  std::shared_ptr<endpointDampener> endpointDamp = newEndpointDampener();
  std::shared_ptr<EgressPin> egressPin = newEgressPin();
  std::vector<std::string> stunServers;  // host and port
  int stunLocalPort = 0;                 // 0 when no port could be reserved
  // Starts a background STUN probe with a reason text; none until the run sets it.
  std::function<void(const std::string&)> stunProbe;
  double agentLat = 0;
  double agentLon = 0;
  TimePoint sessionStart{};
  // When the control plane last answered a heartbeat; unset until it has.
  TimePoint lastHeartbeatAt{};
  std::map<std::string, std::string> serviceCIDRMap;  // service identity → CIDR
  TimePoint allUnreachableSince{};
  TimePoint noNetworkSince{};
  TimePoint noNetworkLogAt{};
  TimePoint probeGraceUntil{};
  std::map<std::string, peerTrafficSample> peerTraffic;
  std::map<std::string, TimePoint> peerStallSince;
  TimePoint netChangeAt{};
  TimePoint lastFarwayRegionSync{};
  // The earliest time the status tick tries again to place a proxy awaiting a gateway.
  TimePoint webProxyPlacementAt{};

  // The accepted public endpoint, empty while none.
  std::string publicEndpoint() const { return endpointDamp ? endpointDamp->current() : std::string(); }
};

// The engine's peers for a handler of the session loop's once-a-second tick. The status and
// failover tickers share their period and fire together, and each needs the engine's
// peers: the first of the two to run reads the engine and leaves its reading, and the
// other takes that reading (once) if it is at most a moment old, so an idle session asks
// the engine once a second rather than twice.
Result<std::vector<wg::Peer>> peersOfThisTick(wg::Manager& mgr, loopState& ls, TimePoint now);

}  // namespace torvane::daemon
