// The failover tick: the glue between the live WireGuard state and the gateway failover
// supervisor, and the failover reports of the heartbeat.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

std::function<bool()>& hasUsableNetwork() {
  static std::function<bool()> fn = [] { return true; };
  return fn;
}
std::function<std::string()>& usableNetworkReason() {
  static std::function<std::string()> fn = [] { return std::string(); };
  return fn;
}

void Runtime::handleFailoverCheck(const std::shared_ptr<wg::Manager>&, loopState&) {}
void Runtime::resetPathStateAfterNetworkRestore(const std::shared_ptr<wg::Manager>&, loopState&, TimePoint) {}
void Runtime::refreshFailoverRoutesFromPeers(const std::vector<api::PeerConfig>&) {}
void Runtime::applyFailoverDecisions(const std::shared_ptr<wg::Manager>&, loopState&,
                                     const std::vector<FailoverDecision>&, TimePoint) {}
void Runtime::tryRecoverForcedDeadGateways(const std::shared_ptr<wg::Manager>&, const std::vector<api::PeerConfig>&,
                                           const std::map<std::string, TimePoint>&, TimePoint) {}
std::vector<api::FailoverEventReport> Runtime::collectFailoverEvents() { return {}; }
std::vector<api::GatewayHealthReport> Runtime::collectGatewayHealth(const std::vector<wg::Peer>&, const loopState&) {
  return {};
}
std::vector<std::string> Runtime::probeGatewayLiveness(const std::vector<api::PeerConfig>&, TimePoint) { return {}; }

RoutesByGateway buildRoutesByGatewayFromWG(const std::vector<wg::Peer>&, const std::map<std::string, std::string>&) {
  return {};
}
std::vector<FailoverDecision> mergeFailoverDecisions(const std::vector<FailoverDecision>& primary,
                                                     const std::vector<FailoverDecision>& extra) {
  if (primary.empty()) return extra;
  return primary;
}
std::string tunnelIPFromPeer(const api::PeerConfig&) { return ""; }

}  // namespace torvane::daemon
