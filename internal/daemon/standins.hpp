// Stand-ins for the services whose subsystems are not built yet. Each does the least its
// interface allows and says so in its name: nothing is steered, guarded, blocked, decided or
// collected, and an operation that would claim an effect fails with ErrNotBuilt rather than
// reporting success. Their subsystems replace the constructors that return them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/clock.hpp"
#include "internal/daemon/engine_seam.hpp"
#include "internal/daemon/services_farway.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

inline const Error ErrNotBuilt{"not part of this build"};

// ---- host policy services ----

class NoopDNSManager final : public DNSManager {
 public:
  Status SetExitDNS(const std::string& server) override;
  Status ClearExitDNS() override { return ok(); }
  ResolverVerification VerifyResolver(const std::string& expected) override;
  std::vector<std::string> DetectConflictingResolvers() override { return {}; }
  void FlushCache() override {}
  void SetTunnelInterface(const std::string&) override {}
  Status ClearHostRecords() override { return ok(); }
};

class NoopDNSLeakGuard final : public DNSLeakGuard {
 public:
  Status Enable(const std::vector<std::string>& tunnelInterfaces) override;
  Status Disable() override { return ok(); }
  bool IsEnabled() override { return false; }
};

class NoopWebProxyManager final : public WebProxyManager {
 public:
  Status Apply(const std::string& proxyURL) override;
  Status Revert() override { return ok(); }
};

class NoopTrustManager final : public TrustManager {
 public:
  Status Apply(const TLSInspectionTrust& trust) override;
  Status Clear() override { return ok(); }
  Status Revert(const std::string&) override { return ok(); }
};

// A proxy that cannot run: Start fails, so the DNS choice points the computer at the
// gateway's resolver directly.
class UnbuiltDNSProxy final : public DNSProxy {
 public:
  Status Start() override;
  Status Stop() override { return ok(); }
  void SetPermittedUpstreams(const std::vector<std::string>&) override {}
  void ClearPermittedUpstreams() override {}
  std::string Upstream() override { return ""; }
  void SetUpstreams(const std::vector<std::string>&) override {}
  DNSProxyDegradation Degraded() override { return {}; }
  std::map<std::string, uint64_t> Counters() override { return {}; }
};

// Every collection is the same: no checks and a trust score of 0, stamped with the time it
// was asked for, so the device never counts as compliant on local posture alone.
class FixedPostureManager final : public PostureManager {
 public:
  explicit FixedPostureManager(Clock& clock = systemClock()) : clock_(clock) {}
  std::shared_ptr<const PostureSnapshot> CollectSnapshot(const Context& ctx) override;
  std::shared_ptr<const PostureSnapshot> GetLastSnapshot() override;
  std::shared_ptr<const PostureSnapshot> CollectSnapshotIfStale(const Context& ctx, Duration maxAge) override;

 private:
  Clock& clock_;
  Mutex mu_;
  std::shared_ptr<const PostureSnapshot> last_ GUARDED_BY(mu_);
};

// ---- Farway ----

// A controller that never has a tunnel: Up fails, everything else succeeds doing nothing, as
// the real controller does while no tunnel is up.
class InertFarwayController final : public TunnelController {
 public:
  Status Up(const Context& ctx) override;
  Status Down(const Context&) override { return ok(); }
  Status EnsureRoutes(const Context&) override { return ok(); }
  Status Reconnect(const Context&) override { return ok(); }
  Status ReconcileDefaultRoute(const Context&, bool) override { return ok(); }
  void DropDefaultRouteIfStale() override {}
};

// ---- path resilience ----

// Keeps the gateway list and the active gateway, tracks no route, probes nothing and makes
// no decision.
class InertFailoverSupervisor : public failoverSupervisor {
 public:
  InertFailoverSupervisor() = default;
  explicit InertFailoverSupervisor(const FailoverThresholds& thresholds) : thresholds_(thresholds) {}
  Status updatePeers(const std::vector<api::PeerConfig>& gateways, TimePoint now) override;
  void syncServiceRoutes(const std::vector<api::SmartServiceRoute>&, const GatewayKeys&) override {}
  std::string selectGatewayForRoute(const std::string& route, const std::vector<api::GatewayChoice>& choices,
                                    const GatewayKeys& keys) override;
  std::string localGatewayStatus(const std::string&) override { return "healthy"; }
  void assignActiveGatewayForRoute(const std::string&, const std::string&) override {}
  std::string activePeerID() override;
  bool hasServiceRoutes() override { return false; }
  int routeHealthCount() override { return 0; }
  int routesHomedOnGatewayCount(const std::string&, const RoutesByGateway&) override { return 0; }
  std::set<std::string> getActiveGatewayIDs() override { return {}; }
  void syncActiveGatewayFromWireGuard(const RoutesByGateway&) override {}
  void updateRouteHealth(const std::map<std::string, TimePoint>&, TimePoint) override {}
  std::vector<FailoverDecision> checkAndTriggerFailovers(TimePoint) override { return {}; }
  void executeFailover(TimePoint, const FailoverDecision&) override {}
  Result<api::PeerConfig> forceActivate(const std::string& gatewayID, TimePoint now) override;
  std::vector<FailoverEvent> drainFailoverEvents() override { return {}; }
  int64_t getLatency(const std::string& gatewayID) override;
  void recordLatency(const std::string& gatewayID, int64_t ms) override;
  void noteControlPlaneContact(TimePoint) override {}
  void updateServiceHealth(const std::vector<api::ServiceHealthUpdate>&, const std::map<std::string, std::string>&,
                           TimePoint) override {}
  LocalDegradation evaluateLocalDegradation(TimePoint) override { return {}; }
  void forceGatewayUnreachableAt(const std::string&, TimePoint) override {}
  std::vector<FailoverDecision> decisionsToFailoverFromGateway(const std::string&, const std::string&,
                                                               const RoutesByGateway&, TimePoint, bool) override {
    return {};
  }
  bool IsGatewayForcedDead(const std::string&) override { return false; }
  void clearGatewayForcedDead(const std::string&) override {}
  bool recordDirectRecoveryProbe(const std::string&, bool, TimePoint) override { return false; }
  void clearTransientGatewayState() override {}
  FailoverThresholds thresholds() override { return thresholds_; }
  bool shouldProbeGateway(const std::string&, bool, TimePoint) override { return false; }
  bool recordGatewayProbe(const std::string&, TimePoint, bool) override { return false; }

 private:
  const FailoverThresholds thresholds_{};
  Mutex mu_;
  std::vector<api::PeerConfig> gateways_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = -1;
  TimePoint lastSwitch_ GUARDED_BY(mu_){};
  std::map<std::string, int64_t> latency_ GUARDED_BY(mu_);
};

// Never rotates an endpoint.
class InertRelayRotator final : public relayRotator {
 public:
  void checkAndRotateWith(const std::vector<api::PeerConfig>&, const std::map<std::string, TimePoint>&,
                          const std::map<std::string, TimePoint>&, const EndpointUpdater&,
                          const std::function<bool(const std::string&)>&, TimePoint) override {}
  std::vector<std::string> escalateExhausted(const std::vector<api::PeerConfig>&) override { return {}; }
  void resetToDirectEndpoints(const EndpointUpdater&) override {}
  std::optional<relayState> stateOf(const std::string&) override { return std::nullopt; }
};

// Never sends a punch datagram.
class InertPunchManager final : public punchManager {
 public:
  void SetManager(std::shared_ptr<wg::Manager>) override {}
  void ResetSession() override {}
  void UpdatePeers(const std::vector<api::PeerConfig>&) override {}
  void PunchAll() override {}
  void PunchUnreachable(const std::set<std::string>&) override {}
  std::vector<api::PunchStat> CollectAndResetStats() override { return {}; }
};

// Pins no source address: the system chooses.
class UnpinnedEgressPin final : public EgressPin {
 public:
  std::string SourceFor(const std::string&) override { return ""; }
  void Reset() override {}
};

// Accepts every endpoint as it is observed.
class UndampedEndpointDampener final : public endpointDampener {
 public:
  endpointDecision observe(const std::string& endpoint, TimePoint now) override;
  std::string current() override;
  void reset() override;

 private:
  Mutex mu_;
  std::string current_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
