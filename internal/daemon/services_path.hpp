// What the connection engine uses of gateway path resilience: the per-run failover
// supervisor, the relay-candidate rotator, the hole-punch manager, the egress source pin and
// the public-endpoint dampener. The supervisor is the failover component's, the relay
// rotator the path-probe component's, and punching, the pin, the dampener and STUN discovery
// the nat component's; the engine sees them through the interfaces below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/failover/supervisor.hpp"
#include "internal/log/log.hpp"
#include "internal/nat/stun_discovery.hpp"
#include "internal/pathprobe/relay_rotation.hpp"

namespace torvane::wg {
class Manager;
}

namespace torvane::daemon {

// ---- failover supervisor ----

// The supervisor and its records are the failover component's; the engine names them here.
using failover::AssignmentMark;
using failover::FailoverDecision;
using failover::FailoverEvent;
using failover::failoverSupervisor;
using failover::FailoverThresholds;
using failover::GatewayKeys;
using failover::LocalDegradation;
using failover::RoutesByGateway;
using failover::ServiceRanges;

// A new supervisor for one engine run: thresholds, minimum hold, no active gateway.
std::shared_ptr<failoverSupervisor> newFailoverSupervisor(const FailoverThresholds& thresholds, Duration minHold,
                                                          const log::LoggerPtr& logger);

// ---- relay-candidate rotation ----

using relayState = pathprobe::relayState;

// Sets one peer's WireGuard endpoint (the WireGuard manager's UpdatePeerEndpoint).
using EndpointUpdater = pathprobe::endpointUpdater;

class relayRotator {
 public:
  virtual ~relayRotator() = default;
  virtual void checkAndRotateWith(const std::vector<api::PeerConfig>& gateways,
                                  const std::map<std::string, TimePoint>& handshakes,
                                  const std::map<std::string, TimePoint>& configuredAt, const EndpointUpdater& update,
                                  const std::function<bool(const std::string& gatewayID)>& isDead, TimePoint now) = 0;
  // Exhausted gateways not escalated before (now marked escalated).
  virtual std::vector<std::string> escalateExhausted(const std::vector<api::PeerConfig>& gateways) = 0;
  virtual void resetToDirectEndpoints(const EndpointUpdater& update) = 0;
  // The rotation state of one gateway by public key, or none.
  virtual std::optional<relayState> stateOf(const std::string& publicKey) = 0;
};

std::shared_ptr<relayRotator> newRelayRotator(const log::LoggerPtr& logger);

// ---- hole punching ----

class punchManager {
 public:
  virtual ~punchManager() = default;
  virtual void SetManager(std::shared_ptr<wg::Manager> manager) = 0;
  virtual void ResetSession() = 0;
  virtual void UpdatePeers(const std::vector<api::PeerConfig>& gateways) = 0;
  // One punch pass in the caller's task.
  virtual void PunchAll() = 0;
  virtual void PunchUnreachable(const std::set<std::string>& publicKeys) = 0;
  virtual std::vector<api::PunchStat> CollectAndResetStats() = 0;
};

std::shared_ptr<punchManager> newPunchManager(const log::LoggerPtr& logger, std::shared_ptr<wg::Manager> manager);

// ---- STUN source pin and public-endpoint dampener (per engine run) ----

class EgressPin {
 public:
  virtual ~EgressPin() = default;
  // The local source address to use towards destination; empty when none is pinned.
  virtual std::string SourceFor(const std::string& destination) = 0;
  virtual void Reset() = 0;
};

struct endpointDecision {
  bool Accepted = false;
  bool Entered = false;
  bool Exited = false;
  std::vector<std::string> Addresses;
};

class endpointDampener {
 public:
  virtual ~endpointDampener() = default;
  virtual endpointDecision observe(const std::string& endpoint, TimePoint now) = 0;
  // The accepted public endpoint, empty while none.
  virtual std::string current() = 0;
  // Forgets everything (network change).
  virtual void reset() = 0;
};

std::shared_ptr<EgressPin> newEgressPin();
std::shared_ptr<endpointDampener> newEndpointDampener();

// ---- STUN discovery and NAT type ----

// The public UDP endpoint as the servers see it, asked from a local port and source address
// (empty: the system chooses): the first answer of at most the first three servers. The NAT
// type is judged against the source the probe was bound to, and is "unknown" when the probe
// could not use the port asked for.
using stunDiscovery = nat::Discovery;
using nat::DetectNATType;
using nat::DiscoverPublicEndpointListFrom;
using nat::ParseEndpointToCandidate;
using nat::PreResolveSTUNServers;
using nat::ReserveProbePort;

}  // namespace torvane::daemon
