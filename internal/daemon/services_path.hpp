// What the connection engine uses of gateway path resilience: the per-run failover
// supervisor, the relay-candidate rotator, the hole-punch manager, the egress source pin and
// the public-endpoint dampener. The relay rotator is the path-probe component's; for the rest
// the constructors give the stand-ins of standins.hpp, which track nothing and decide nothing.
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
#include "internal/log/log.hpp"
#include "internal/pathprobe/relay_rotation.hpp"

namespace torvane::wg {
class Manager;
}

namespace torvane::daemon {

// ---- failover supervisor ----

struct FailoverThresholds {
  Duration StaleThreshold{0};
  Duration DegradedThreshold{0};
  int64_t LatencyThresholdMs = 0;
  int64_t FailureThreshold = 0;
  int64_t GatewayProbeFailThreshold = 0;
  Duration GatewayProbeTimeout{0};
  int64_t GatewayProbePort = 0;
  Duration StandbyGatewayProbeInterval{0};
  int64_t SvcUnhealthyThreshold = 0;
  Duration SvcHealthStaleness{0};
};

// One decision to move one route to another gateway.
struct FailoverDecision {
  std::string Route;
  std::string FromGateway;
  std::string ToGateway;
  std::string Reason;
  bool Automatic = false;
};

// An executed failover, queued for the heartbeat.
struct FailoverEvent {
  TimePoint Timestamp{};
  std::string Route;
  std::string FromGateway;
  std::string ToGateway;
  std::string Reason;
  bool Automatic = false;
};

struct LocalDegradation {
  bool suppressed = false;
  bool entered = false;
  bool exited = false;
  std::vector<std::string> failingGateways;
};

// Gateway identity → its public key; route range → gateway identities and back.
using GatewayKeys = std::map<std::string, std::string>;
using RoutesByGateway = std::map<std::string, std::vector<std::string>>;

// Every operation takes the supervisor's own mutex for the call only.
class failoverSupervisor {
 public:
  virtual ~failoverSupervisor() = default;
  // An empty list clears the gateways and fails with "no gateways available".
  virtual Status updatePeers(const std::vector<api::PeerConfig>& gateways, TimePoint now) = 0;
  virtual void syncServiceRoutes(const std::vector<api::SmartServiceRoute>& routes, const GatewayKeys& keys) = 0;
  virtual std::string selectGatewayForRoute(const std::string& route, const std::vector<api::GatewayChoice>& choices,
                                            const GatewayKeys& keys) = 0;
  // "unreachable", "degraded" or "healthy".
  virtual std::string localGatewayStatus(const std::string& gatewayID) = 0;
  virtual void assignActiveGatewayForRoute(const std::string& route, const std::string& gatewayID) = 0;
  virtual std::string activePeerID() = 0;
  virtual bool hasServiceRoutes() = 0;
  virtual int routeHealthCount() = 0;
  virtual int routesHomedOnGatewayCount(const std::string& gatewayID, const RoutesByGateway& routes) = 0;
  virtual std::set<std::string> getActiveGatewayIDs() = 0;
  virtual void syncActiveGatewayFromWireGuard(const RoutesByGateway& routesCarried) = 0;
  virtual void updateRouteHealth(const std::map<std::string, TimePoint>& handshakes, TimePoint now) = 0;
  virtual std::vector<FailoverDecision> checkAndTriggerFailovers(TimePoint now) = 0;
  virtual void executeFailover(TimePoint now, const FailoverDecision& decision) = 0;
  // Errors "gateway %s not found" and "no gateways available".
  virtual Result<api::PeerConfig> forceActivate(const std::string& gatewayID, TimePoint now) = 0;
  virtual std::vector<FailoverEvent> drainFailoverEvents() = 0;
  virtual int64_t getLatency(const std::string& gatewayID) = 0;
  virtual void recordLatency(const std::string& gatewayID, int64_t ms) = 0;
  virtual void noteControlPlaneContact(TimePoint t) = 0;
  virtual void updateServiceHealth(const std::vector<api::ServiceHealthUpdate>& updates,
                                   const std::map<std::string, std::string>& serviceRoutes, TimePoint now) = 0;
  virtual LocalDegradation evaluateLocalDegradation(TimePoint now) = 0;
  virtual void forceGatewayUnreachableAt(const std::string& gatewayID, TimePoint now) = 0;
  virtual std::vector<FailoverDecision> decisionsToFailoverFromGateway(const std::string& gatewayID,
                                                                       const std::string& reason,
                                                                       const RoutesByGateway& routes, TimePoint now,
                                                                       bool healthyTargetsOnly) = 0;
  virtual bool IsGatewayForcedDead(const std::string& gatewayID) = 0;
  virtual void clearGatewayForcedDead(const std::string& gatewayID) = 0;
  virtual bool recordDirectRecoveryProbe(const std::string& gatewayID, bool alive, TimePoint now) = 0;
  virtual void clearTransientGatewayState() = 0;
  // The thresholds the run created the supervisor with.
  virtual FailoverThresholds thresholds() = 0;
  // Whether a liveness probe of the gateway is due: always for an active gateway, for a
  // standby one once per standby probe interval.
  virtual bool shouldProbeGateway(const std::string& gatewayID, bool isActive, TimePoint now) = 0;
  // Counts one liveness probe; true when the gateway is at or over its failure threshold.
  virtual bool recordGatewayProbe(const std::string& gatewayID, TimePoint now, bool alive) = 0;
};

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

// A local UDP port kept for this run's STUN probes.
Result<int> ReserveProbePort();
// The servers with host names resolved to address literals where possible (host:port).
std::vector<std::string> PreResolveSTUNServers(const std::vector<std::string>& servers);
struct discoveredEndpoint {
  std::string endpoint;      // host:port as the STUN servers saw it
  std::string egressSource;  // the local source address used
};
// The agent's public UDP endpoint as the servers see it, asked from localPort.
Result<discoveredEndpoint> discoverAgentEndpoint(const std::shared_ptr<wg::Manager>& mgr, EgressPin& pin,
                                                 const std::vector<std::string>& servers, int localPort);
// The public UDP endpoint as the servers see it (host:port), asked from localPort and the
// local source address (empty: the system chooses); the first answer of at most the first
// three servers, in list order.
Result<std::string> DiscoverPublicEndpointListFrom(const std::vector<std::string>& servers, int localPort,
                                                   const std::string& sourceAddress);
// "public", "nat", "cone" or "symmetric".
Result<std::string> DetectNATTypeFromEndpoint(const std::string& endpoint, int localPort);
// A host:port endpoint as a UDP server-reflexive candidate.
Result<api::Candidate> ParseEndpointToCandidate(const std::string& endpoint);

}  // namespace torvane::daemon
