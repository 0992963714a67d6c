// The failover supervisor of one engine run: how well each gateway serves each route, which
// gateway carries each route, which gateways are dead, and the moves of routes between them.
// It only decides and records; the connection engine probes, executes and re-applies. Every
// operation is one synchronous call under the supervisor's own lock with the caller's `now`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/config/config.hpp"
#include "internal/log/log.hpp"

namespace torvane::failover {

inline const Error ErrNoGateways{"no gateways available"};
// A failover asked for by name that is refused: the gateway does not answer, or lists none
// of the routes.
inline const Error ErrGatewayUnreachable{"gateway unreachable"};
inline const Error ErrGatewayCarriesNoRoutes{"gateway carries none of the routes"};

// Gateways talk to the agent inside this range; a range in it is a gateway's own address,
// never a route of the user's traffic.
inline constexpr std::string_view kGatewayTunnelRange = "10.100.0.0/16";
bool isGatewayTunnelCIDR(std::string_view cidr);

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

// The ten limits: the first eight from the configuration's failover section (its defaults in
// place of keys that are zero or negative), the last two fixed.
FailoverThresholds FailoverThresholdsFrom(const config::FailoverConfig& section);
// The same for a section that sets nothing.
FailoverThresholds DefaultFailoverThresholds();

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

// Gateway identity → its public key; gateway identity → route ranges it carries.
using GatewayKeys = std::map<std::string, std::string>;
using RoutesByGateway = std::map<std::string, std::vector<std::string>>;
// The ranges that a service route of the configuration manages. The service-route sync keeps
// only the gateways the control plane listed for such a range, so a dead gateway's move of it
// to any other gateway would be undone on the next tick.
using ServiceRanges = std::set<std::string>;

// Route status words, best first.
inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kDegraded = "degraded";
inline constexpr std::string_view kUnreachable = "unreachable";

// Decision reasons.
// Automatic failover stays suppressed this long once local degradation is detected.
inline constexpr Duration kSuppressionHold = std::chrono::seconds(30);

inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonFailures = "failures";
inline constexpr std::string_view kReasonServiceUnhealthy = "service_unhealthy";
inline constexpr std::string_view kReasonProbeFailed = "probe_failed";
inline constexpr std::string_view kReasonRelayExhausted = "relay_exhausted";
inline constexpr std::string_view kReasonManual = "manual";

// One gateway on one route.
struct GatewayRouteInfo {
  std::string GatewayID;
  std::string PublicKey;
  std::string Status;
  int64_t LatencyMs = 0;
  int64_t ConsecutiveFail = 0;
  std::string ServiceStatus;
  int64_t SvcUnhealthyCount = 0;
};

// One tracked route.
struct RouteHealth {
  std::string Route;
  std::map<std::string, GatewayRouteInfo> GatewayHealth;
  std::string ActiveGateway;
  TimePoint LastFailover{};
  int64_t FailoverStreak = 0;
};

// Which gateway carries each of some routes and which one the heartbeat reports, with the
// routes' holds and streaks and the length of the event queue: what a failover by name
// changes, taken before it, so that a move the device did not make is taken back whole.
struct AssignmentMark {
  struct routeMark {
    std::string ActiveGateway;
    TimePoint LastFailover{};
    int64_t FailoverStreak = 0;
  };
  std::string activePeerID;
  std::map<std::string, routeMark> routes;  // tracked routes only
  size_t pendingEvents = 0;
};

// What the engine uses of the supervisor. Every operation takes the supervisor's own mutex for
// the call only.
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
  // The gateway a tracked route is on; empty when the route is not tracked.
  virtual std::string activeGatewayOfRoute(const std::string& route) = 0;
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
  // The moves a failover to the named gateway makes: every tracked range that the gateway
  // lists (or took over before) and another gateway carries, holds notwithstanding. Fails
  // with "no gateways available", "gateway %s not found", ErrGatewayUnreachable while the
  // gateway is declared dead or fails its probes, and ErrGatewayCarriesNoRoutes when it
  // lists none of the tracked ranges. Changes nothing.
  virtual Result<std::vector<FailoverDecision>> decisionsToFailoverToGateway(const std::string& gatewayID) = 0;
  virtual std::vector<FailoverEvent> drainFailoverEvents() = 0;
  virtual AssignmentMark markAssignment(const std::vector<std::string>& routes) = 0;
  // Puts the marked routes (those still tracked) and the reported gateway (when still
  // configured) back as marked, and drops the events queued since the mark.
  virtual void restoreAssignment(const AssignmentMark& mark) = 0;
  virtual int64_t getLatency(const std::string& gatewayID) = 0;
  virtual void recordLatency(const std::string& gatewayID, int64_t ms) = 0;
  virtual void noteControlPlaneContact(TimePoint t) = 0;
  virtual void updateServiceHealth(const std::vector<api::ServiceHealthUpdate>& updates,
                                   const std::map<std::string, std::string>& serviceRoutes, TimePoint now) = 0;
  virtual LocalDegradation evaluateLocalDegradation(TimePoint now) = 0;
  virtual void forceGatewayUnreachableAt(const std::string& gatewayID, TimePoint now) = 0;
  // A range in serviceRanges moves only to a gateway listed for it; any other range may also
  // move to a configured gateway that was not.
  virtual std::vector<FailoverDecision> decisionsToFailoverFromGateway(const std::string& gatewayID,
                                                                       const std::string& reason,
                                                                       const RoutesByGateway& routes,
                                                                       const ServiceRanges& serviceRanges,
                                                                       TimePoint now, bool healthyTargetsOnly) = 0;
  virtual bool IsGatewayForcedDead(const std::string& gatewayID) = 0;
  virtual void clearGatewayForcedDead(const std::string& gatewayID) = 0;
  virtual bool recordDirectRecoveryProbe(const std::string& gatewayID, bool alive, TimePoint now) = 0;
  // How long a dead gateway must answer before it is live again, from its dead streak.
  virtual Duration gatewayRecoveryHold(const std::string& gatewayID) = 0;
  virtual void clearTransientGatewayState() = 0;
  // The thresholds the run created the supervisor with.
  virtual FailoverThresholds thresholds() = 0;
  // Whether a liveness probe of the gateway is due: always for an active gateway, for a
  // standby one once per standby probe interval.
  virtual bool shouldProbeGateway(const std::string& gatewayID, bool isActive, TimePoint now) = 0;
  // Counts one liveness probe; true when the gateway is at or over its failure threshold.
  virtual bool recordGatewayProbe(const std::string& gatewayID, TimePoint now, bool alive) = 0;
  // What the probes say of the gateway now: declared dead, or its last probes failed up to
  // its threshold (whatever its handshake says). Suppression of automatic failover changes
  // nothing here: it holds the moves, not the verdict.
  virtual bool isGatewayFailingProbes(const std::string& gatewayID) = 0;
  // Declared dead and answering its recovery probes since: back, while its recovery hold runs.
  // It still counts as failing its probes above, but traffic may already flow through it.
  virtual bool isGatewayRecovering(const std::string& gatewayID) = 0;
};

// The supervisor itself. Not final: tests of its callers override single answers.
class Supervisor : public failoverSupervisor {
 public:
  Supervisor(Duration minHold, const FailoverThresholds& thresholds, log::LoggerPtr logger = nullptr);

  Status updatePeers(const std::vector<api::PeerConfig>& gateways, TimePoint now) override;
  void syncServiceRoutes(const std::vector<api::SmartServiceRoute>& routes, const GatewayKeys& keys) override;
  std::string selectGatewayForRoute(const std::string& route, const std::vector<api::GatewayChoice>& choices,
                                    const GatewayKeys& keys) override;
  std::string localGatewayStatus(const std::string& gatewayID) override;
  void assignActiveGatewayForRoute(const std::string& route, const std::string& gatewayID) override;
  std::string activeGatewayOfRoute(const std::string& route) override;
  std::string activePeerID() override;
  bool hasServiceRoutes() override;
  int routeHealthCount() override;
  int routesHomedOnGatewayCount(const std::string& gatewayID, const RoutesByGateway& routes) override;
  std::set<std::string> getActiveGatewayIDs() override;
  void syncActiveGatewayFromWireGuard(const RoutesByGateway& routesCarried) override;
  void updateRouteHealth(const std::map<std::string, TimePoint>& handshakes, TimePoint now) override;
  std::vector<FailoverDecision> checkAndTriggerFailovers(TimePoint now) override;
  void executeFailover(TimePoint now, const FailoverDecision& decision) override;
  Result<api::PeerConfig> forceActivate(const std::string& gatewayID, TimePoint now) override;
  Result<std::vector<FailoverDecision>> decisionsToFailoverToGateway(const std::string& gatewayID) override;
  std::vector<FailoverEvent> drainFailoverEvents() override;
  AssignmentMark markAssignment(const std::vector<std::string>& routes) override;
  void restoreAssignment(const AssignmentMark& mark) override;
  int64_t getLatency(const std::string& gatewayID) override;
  void recordLatency(const std::string& gatewayID, int64_t ms) override;
  void noteControlPlaneContact(TimePoint t) override;
  void updateServiceHealth(const std::vector<api::ServiceHealthUpdate>& updates,
                           const std::map<std::string, std::string>& serviceRoutes, TimePoint now) override;
  LocalDegradation evaluateLocalDegradation(TimePoint now) override;
  void forceGatewayUnreachableAt(const std::string& gatewayID, TimePoint now) override;
  std::vector<FailoverDecision> decisionsToFailoverFromGateway(const std::string& gatewayID, const std::string& reason,
                                                               const RoutesByGateway& routes,
                                                               const ServiceRanges& serviceRanges, TimePoint now,
                                                               bool healthyTargetsOnly) override;
  bool IsGatewayForcedDead(const std::string& gatewayID) override;
  void clearGatewayForcedDead(const std::string& gatewayID) override;
  bool recordDirectRecoveryProbe(const std::string& gatewayID, bool alive, TimePoint now) override;
  Duration gatewayRecoveryHold(const std::string& gatewayID) override;
  void clearTransientGatewayState() override;
  FailoverThresholds thresholds() override;
  bool shouldProbeGateway(const std::string& gatewayID, bool isActive, TimePoint now) override;
  bool recordGatewayProbe(const std::string& gatewayID, TimePoint now, bool alive) override;
  bool isGatewayFailingProbes(const std::string& gatewayID) override;
  bool isGatewayRecovering(const std::string& gatewayID) override;

  bool IsAutoFailoverSuppressed(TimePoint now);
  // A copy of one tracked route; none when the route is not tracked.
  std::optional<RouteHealth> routeHealthOf(const std::string& route);

 private:
  bool isGatewayForcedDeadLocked(const std::string& gatewayID) const REQUIRES(mu_);
  int64_t gatewayProbeFailThresholdLocked() const REQUIRES(mu_);
  bool isGatewayProbeDeadLocked(const std::string& gatewayID) const REQUIRES(mu_);
  bool isGatewayLocallyDeadLocked(const std::string& gatewayID) const REQUIRES(mu_);
  // Failed probes in a row that make the gateway unreachable: fewer for one that carries routes.
  int64_t probeFailThresholdLocked(const std::string& gatewayID) const REQUIRES(mu_);
  bool isActiveGatewayLocked(const std::string& gatewayID) const REQUIRES(mu_);
  bool isAutoFailoverSuppressedLocked(TimePoint now) const REQUIRES(mu_);
  int64_t failureThresholdLocked() const REQUIRES(mu_);
  void markUnreachableEverywhereLocked(const std::string& gatewayID) REQUIRES(mu_);
  std::string statusFromHandshakeLocked(const std::map<std::string, TimePoint>& handshakes,
                                        const std::string& publicKey, int64_t latency, TimePoint now) const
      REQUIRES(mu_);
  Duration routeFailoverHoldLocked(const RouteHealth& route) const REQUIRES(mu_);
  std::set<std::string> collectRoutesHomedOnGatewayLocked(const std::string& gatewayID,
                                                          const RoutesByGateway& routes) const REQUIRES(mu_);
  std::string selectBestGatewayForRouteLockedExcluding(const std::string& route, const std::string& excludeGatewayID,
                                                       bool excludeProbeDead) const REQUIRES(mu_);
  std::string pickFailoverTargetLockedExcluding(const std::string& route, const std::string& excludeGatewayID,
                                                bool excludeProbeDead) REQUIRES(mu_);
  std::string selectGatewayForRouteLocked(const std::string& route, const std::vector<api::GatewayChoice>& choices,
                                          const GatewayKeys& keys) const REQUIRES(mu_);
  std::string effectiveStatusLocked(const GatewayRouteInfo& info) const REQUIRES(mu_);
  Duration gatewayRecoveryHoldLocked(const std::string& gatewayID) const REQUIRES(mu_);
  std::vector<std::string> degradationSignatureLocked(TimePoint now) const REQUIRES(mu_);

  const log::LoggerPtr logger_;
  mutable Mutex mu_;
  std::vector<api::PeerConfig> peers_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = -1;
  const Duration minHold_;
  const FailoverThresholds thresholds_;
  std::map<std::string, RouteHealth> routeHealth_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> gatewayLatency_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> gatewayProbeFail_ GUARDED_BY(mu_);
  std::map<std::string, bool> gatewayForcedDead_ GUARDED_BY(mu_);
  std::map<std::string, TimePoint> gatewayAliveSince_ GUARDED_BY(mu_);
  std::map<std::string, TimePoint> lastGatewayProbe_ GUARDED_BY(mu_);
  std::vector<FailoverEvent> pendingEvents_ GUARDED_BY(mu_);
  std::map<std::string, TimePoint> probeSuccessAt_ GUARDED_BY(mu_);
  std::map<std::string, TimePoint> probeFailAt_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> gatewayDeadDeclarations_ GUARDED_BY(mu_);
  std::map<std::string, TimePoint> gatewayLastDeadAt_ GUARDED_BY(mu_);
  TimePoint lastControlContact_ GUARDED_BY(mu_){};
  TimePoint suppressUntil_ GUARDED_BY(mu_){};
  bool suppressionObserved_ GUARDED_BY(mu_) = false;
  // Routes already reported as having no live listed gateway to move to, so a gateway that
  // stays dead on every tick is reported once, not once a second.
  std::set<std::string> strandedReported_ GUARDED_BY(mu_);
};

std::shared_ptr<Supervisor> newFailoverSupervisorWithThresholds(Duration minHold, const FailoverThresholds& thresholds,
                                                                log::LoggerPtr logger = nullptr);

}  // namespace torvane::failover
