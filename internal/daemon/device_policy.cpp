// The device policy a configuration brings, as far as the connection engine needs it now: the
// policy in force and the kill switch it enforces. The rest of its enforcement (auto connect,
// disconnect, tamper protection, start at logon, log level) comes with its own work.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {
constexpr std::string_view kEnforceOn = "enforce_on";
}  // namespace

void Runtime::applyDevicePolicy(const std::shared_ptr<api::DevicePolicy>& policy, state::AgentState&,
                                const config::Config&) {
  bool wasEnforced = false;
  {
    WriterLock lock(mu);
    wasEnforced = devicePolicy && devicePolicy->KillSwitch == kEnforceOn;
    devicePolicy = policy;
  }
  const bool enforced = policy && policy->KillSwitch == kEnforceOn;
  if (!killSwitch) return;
  if (enforced && !killSwitch->IsEnabled()) {
    if (auto raised = killSwitch->Enable(); !raised && !errors::is(raised.error(), ErrControlPlaneUnresolved)) {
      logger->error("failed to enable kill switch from device policy", {{"error", raised.error()}});
    }
  } else if (wasEnforced && !enforced) {
    // The policy no longer holds the computer offline outside the tunnel.
    lowerKillSwitch("disabling kill switch: device policy no longer enforces it");
  }
}

}  // namespace torvane::daemon

namespace torvane::daemon {

void Runtime::checkCaptivePortal(const log::LoggerPtr&) {}

bool isOnTrustedNetwork(std::string_view) { return false; }

}  // namespace torvane::daemon
