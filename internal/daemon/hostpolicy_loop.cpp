// What the heartbeat carries of the host policy services, and what it does with the posture
// verdict of the answer.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

void Runtime::addDNSHeartbeat(api::HeartbeatRequest&) const {}
void Runtime::addWebProxyHeartbeat(api::HeartbeatRequest&) const {}
void Runtime::handlePostureEnforcement(const api::HeartbeatResponse&) {}
bool Runtime::stopEngineIfRunning() { return false; }

}  // namespace torvane::daemon
