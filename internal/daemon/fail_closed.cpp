// Lifting the verification's fail-closed state once a working path is in place again.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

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

}  // namespace torvane::daemon
