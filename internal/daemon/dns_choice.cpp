// The choice of the DNS server the computer is steered to. Kept minimal: an exit gateway's
// resolver when one is in use, else the device policy's, applied through resolver steering.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

void Runtime::applyDNSConfigWithForce(const log::LoggerPtr& lg, const api::ConfigResponse& cfg, bool force) {
  if (!dnsManager) {
    lg->debug("no DNS manager, skipping DNS config");
    return;
  }
  std::string exitDNS, applied;
  {
    ReaderLock lock(mu);
    exitDNS = exitDNSServer;
    applied = appliedDNSServer;
  }
  std::string desired = exitDNS.empty() ? pickPolicyDNS(cfg.DevicePolicy.get()) : exitDNS;
  if (desired.empty() || (desired == applied && !force)) return;
  const Status set = dnsManager->SetExitDNS(desired);
  WriterLock lock(mu);
  if (set) {
    appliedDNSServer = desired;
    dnsRedirectErr.clear();
  } else {
    dnsRedirectErr = set.error().message();
  }
  status.DNSRedirectError = dnsRedirectErr;
}

}  // namespace torvane::daemon
