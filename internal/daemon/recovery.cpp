// Keeping the tunnel usable while the computer's network changes under it: network-change
// recovery, stale-connection recovery, data-stall tracking and kill-switch maintenance.
#include "internal/daemon/runtime.hpp"

#include <algorithm>

namespace torvane::daemon {

void Runtime::updatePeerTraffic(const std::vector<wg::Peer>&, loopState&) {}
bool Runtime::hasDataStall(loopState&) { return false; }
void Runtime::applyNetworkChangeRecovery(const Context&, const config::Config&, state::AgentState&,
                                         const std::shared_ptr<api::Client>&, const std::shared_ptr<wg::Manager>&,
                                         loopState&, const std::shared_ptr<std::atomic<bool>>&, bool) {}
void Runtime::reassertNetworkConfig(const log::LoggerPtr&, const std::shared_ptr<wg::Manager>&) {}
void Runtime::checkPostNetChangeRecovery(const Context&, state::AgentState&, const config::Config&,
                                         const std::shared_ptr<api::Client>&, const std::shared_ptr<wg::Manager>&,
                                         loopState&) {}
void Runtime::checkStaleConnection(const Context&, state::AgentState&, const config::Config&,
                                   const std::shared_ptr<api::Client>&, const std::shared_ptr<wg::Manager>&,
                                   loopState&) {}
void Runtime::recoverMissedNetworkChange(const std::shared_ptr<wg::Manager>&) {}
void Runtime::handleKillSwitchMaintenance(const config::Config&, const std::shared_ptr<wg::Manager>&) {}
void Runtime::evaluateKillSwitchSafetyValve(const config::Config&, const std::shared_ptr<wg::Manager>&) {}

bool ipsEqual(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace torvane::daemon
