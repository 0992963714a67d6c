// The health of the paths to the gateways while a session runs: the failover tick, which feeds
// the engine run's failover supervisor the live WireGuard state and carries out its decisions,
// the liveness probes, the relay rotation's escalation, the recovery of gateways held dead,
// and the failover reports of the heartbeat.
//
// It takes no lock of its own: the supervisor, the relay rotator and the punch manager are the
// engine run's (EngineRunRefs, a leaf lock taken only to copy them out), every supervisor call
// takes the supervisor's own lock for that call only, and the per-run loop state belongs to
// the session loop's task that calls the tick. The re-apply after a failover takes the
// Runtime's apply lock, so no caller holds it here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/worker_pool.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/loop_state.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/log/log.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

// Gateway identity → the route ranges WireGuard carries to it (its tunnel addresses left out).
RoutesByGateway buildRoutesByGatewayFromWG(const std::vector<wg::Peer>& peers,
                                           const std::map<std::string, std::string>& keyToGateway);
// The primary decisions, then the extra ones, keeping the first decision for each route.
std::vector<FailoverDecision> mergeFailoverDecisions(const std::vector<FailoverDecision>& primary,
                                                     const std::vector<FailoverDecision>& extra);
// A gateway's tunnel address: its tunnel-address field (range or address), else from its
// allowed IPs; empty when none.
std::string tunnelIPFromPeer(const api::PeerConfig& gw);

class PathHealth {
 public:
  using Handshakes = std::map<std::string, TimePoint>;
  struct Deps {
    log::LoggerPtr logger;
    Clock& clock;
    // The engine run's supervisor, relay rotator, punch manager and cached configuration.
    EngineRunRefs& runRefs;
    // Whether the computer has a network the tunnel can use, and why not.
    std::function<bool()> hasUsableNetwork;
    std::function<std::string()> usableNetworkReason;
    // The WireGuard socket rebind after the network returns.
    std::function<Status(wg::Manager&)> rebindWGSocket;
    // Runs a task the Runtime tracks (a punch pass).
    std::function<void(std::function<void()>)> goTracked;
    // Makes traffic flow to every gateway's tunnel address; returns at once.
    std::function<void(const std::vector<api::PeerConfig>&)> pingGateways;
    // Orders the local DNS proxy's upstreams by handshake freshness.
    std::function<void(const std::vector<api::PeerConfig>&, const Handshakes&, TimePoint)> refreshDNSUpstream;
    // Applies the cached configuration again (errNoCachedConfig without one), under the
    // Runtime's apply lock, so that the routes follow the supervisor's choices.
    std::function<Result<std::shared_ptr<const api::ConfigResponse>>(const std::shared_ptr<wg::Manager>&)>
        reapplyCachedConfig;
  };
  explicit PathHealth(Deps deps);
  PathHealth(const PathHealth&) = delete;
  PathHealth& operator=(const PathHealth&) = delete;

  // One failover tick of the session loop. Without a supervisor it does nothing.
  void handleFailoverCheck(const std::shared_ptr<wg::Manager>& mgr, loopState& ls);
  // Executes the decisions in the supervisor, then re-applies the cached configuration so
  // that the routes follow. The service-health failover logs the same lines after its prefix.
  // Fails when the re-apply does (without a cached configuration the moves stay in the
  // supervisor).
  Status applyFailoverDecisions(const std::shared_ptr<wg::Manager>& mgr, loopState& ls,
                                const std::vector<FailoverDecision>& decisions, TimePoint now,
                                std::string_view linePrefix = "");
  // A failover asked for by name (over the pipe or by the control plane's command): the
  // gateway becomes the supervisor's current one and takes the ranges it lists, through the
  // same execution and re-apply as an automatic move. Refused, with nothing changed, for a
  // gateway that is unknown, lists none of the ranges, is declared dead or fails its probes,
  // or does not answer a probe now. When the re-apply fails, the move is taken back (see
  // takeBackFailover) and the error says what, if anything, stays changed.
  Status failoverToGateway(const std::shared_ptr<wg::Manager>& mgr, loopState& ls, const std::string& gatewayID,
                           std::string_view requestedBy);
  // The heartbeat's reports: the supervisor's queued events (taken, so each is reported once)
  // and each configured gateway's health by its handshake's age.
  std::vector<api::FailoverEventReport> collectFailoverEvents();
  std::vector<api::GatewayHealthReport> collectGatewayHealth(const std::vector<wg::Peer>& peers,
                                                             const loopState& ls);

 private:
  friend struct testing::RuntimeTestAccess;

  // While there is no usable network, just after it returned and during the grace that follows,
  // gateways are not judged; true for such a tick.
  bool gatewayEvaluationPaused(const std::shared_ptr<wg::Manager>& mgr, loopState& ls, TimePoint now);
  LocalDegradation noteLocalDegradation(failoverSupervisor& sup, TimePoint now);
  // Rotates the endpoints of gateways without a handshake and, unless failover is suppressed,
  // moves the routes off the gateways whose relays are exhausted.
  std::vector<FailoverDecision> rotateRelaysAndEscalate(const std::shared_ptr<wg::Manager>& mgr, const loopState& ls,
                                                        const std::shared_ptr<failoverSupervisor>& sup,
                                                        relayRotator& rotator, const Handshakes& handshakes,
                                                        const RoutesByGateway& routesByGateway,
                                                        const ServiceRanges& serviceRanges, bool suppressed,
                                                        TimePoint now);
  // After a failover by name whose re-apply failed: the supervisor goes back to the mark, and
  // ranges the failed apply moved in the device go back with one more apply. The error says
  // so, or which ranges the device still carries on the gateway when that fails too.
  Status takeBackFailover(const std::shared_ptr<wg::Manager>& mgr, const loopState& ls, const std::string& gatewayID,
                          const std::vector<std::string>& ranges, const AssignmentMark& before, const Error& cause);
  // Those of ranges the device carries on the gateway; none when it cannot be read.
  static std::optional<std::vector<std::string>> rangesCarriedBy(wg::Manager& mgr, const loopState& ls,
                                                                 const std::string& gatewayID,
                                                                 const std::vector<std::string>& ranges);
  void resetPathStateAfterNetworkRestore(const std::shared_ptr<wg::Manager>& mgr, loopState& ls, TimePoint now);
  void refreshFailoverRoutesFromPeers(const std::vector<api::PeerConfig>& gateways);
  void tryRecoverForcedDeadGateways(const std::shared_ptr<wg::Manager>& mgr,
                                    const std::vector<api::PeerConfig>& gateways, const Handshakes& handshakes,
                                    TimePoint now);
  // The active gateways at or over their probe-failure threshold after this pass, including
  // one already declared dead.
  std::vector<std::string> probeGatewayLiveness(const std::vector<api::PeerConfig>& gateways, TimePoint now);

  const log::LoggerPtr logger_;
  Clock& clock_;
  EngineRunRefs& runRefs_;
  const std::function<bool()> hasUsableNetwork_;
  const std::function<std::string()> usableNetworkReason_;
  const std::function<Status(wg::Manager&)> rebindWGSocket_;
  const std::function<void(std::function<void()>)> goTracked_;
  const std::function<void(const std::vector<api::PeerConfig>&)> pingGateways_;
  const std::function<void(const std::vector<api::PeerConfig>&, const Handshakes&, TimePoint)> refreshDNSUpstream_;
  const std::function<Result<std::shared_ptr<const api::ConfigResponse>>(const std::shared_ptr<wg::Manager>&)>
      reapplyCachedConfig_;

  // Threads kept for a liveness pass's probes that run beside its caller, so that probing
  // every second starts no thread. Declared last, so they are joined first.
  static constexpr size_t kProbeWorkerLimit = 32;
  WorkerPool livenessWorkers_{kProbeWorkerLimit};
};

}  // namespace torvane::daemon
