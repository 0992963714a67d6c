// Post-connect verification: the host really behaves as the policy requires, or heals itself,
// or fails closed.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

void Runtime::verifyConnection(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>&,
                               const api::ConfigResponse&, const std::string& reason) {
  lg->debug("post-connect verification is not part of this build", {{"reason", reason}});
}
std::vector<connCheck> Runtime::runConnectionChecks(const std::shared_ptr<wg::Manager>&) { return {}; }
void Runtime::selfHeal(const log::LoggerPtr&, const api::ConfigResponse*) {}
void Runtime::failClosed(const log::LoggerPtr&) {}
void Runtime::recordVerification(const log::LoggerPtr&, bool, const std::vector<connCheck>&, const std::string&,
                                 bool) {}

void Runtime::liftFailClosed(const log::LoggerPtr& lg) {
  bool enforced = false;
  {
    WriterLock lock(mu);
    if (!failClosedEngaged) return;
    failClosedEngaged = false;
    enforced = devicePolicy && devicePolicy->KillSwitch == "enforce_on";
  }
  // A kill switch that the device policy enforces stays up whatever the verification says.
  if (!killSwitch || enforced || !killSwitch->IsEnabled()) return;
  (void)killSwitch->Disable();
  lg->info("fail-closed lifted: connection verified, kill switch released");
}

bool internetRoutedViaTunnel(const std::string&) { return false; }
bool ipv6RoutedOffTunnel(const std::string&) { return false; }
bool hasLeakCapableIPv6OffTunnel(const std::string&) { return false; }
bool isLeakCapableV6(const platform::Addr&) { return false; }

}  // namespace torvane::daemon
