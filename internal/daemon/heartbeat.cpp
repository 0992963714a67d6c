// The heartbeat, the control plane's commands and the configuration reload.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

bool Runtime::handleHeartbeatTick(const Context&, const config::Config&, state::AgentState&,
                                  const std::shared_ptr<api::Client>&, const std::shared_ptr<wg::Manager>&,
                                  const security::HTTPClient&, loopState&) {
  return false;
}
void Runtime::processServiceHealthUpdates(const std::vector<api::ServiceHealthUpdate>&, loopState&,
                                          const std::shared_ptr<wg::Manager>&) {}
void Runtime::handleCommands(const Context&, const std::vector<api::Command>&, state::AgentState&,
                             const config::Config&, const std::shared_ptr<api::Client>&,
                             const std::shared_ptr<wg::Manager>&, loopState&) {}
bool Runtime::handleReloadConfig(const Context&, state::AgentState&, const config::Config&,
                                 const std::shared_ptr<api::Client>&, const std::shared_ptr<wg::Manager>&,
                                 loopState&) {
  return false;
}

}  // namespace torvane::daemon
