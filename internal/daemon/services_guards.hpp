// The host network guards the Runtime holds from the tunnel layer: the kill switch and the
// IPv6 fail-closed block of the Farway tunnel. Neither is part of this build yet; their
// constructors give the stand-ins of standins.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

// Enable's result when a control-plane host is set but did not resolve: the switch is raised
// anyway and the maintenance ticker retries the control-plane rule.
inline const Error ErrControlPlaneUnresolved{"control plane hostname could not be resolved"};

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  virtual Status Disable() = 0;
  virtual Status Enable() = 0;
  virtual bool IsEnabled() = 0;
  virtual std::vector<std::string> ResolvedControlPlaneIPs() = 0;
  virtual void SetControlPlaneHost(const std::string& urlOrHost) = 0;
  virtual void SetTunnelInterface(const std::string& name) = 0;
  virtual Status UpdateControlPlaneIPs(const std::vector<std::string>& ips) = 0;
  virtual Status UpdateGatewayEndpoints(const std::vector<std::string>& ips) = 0;
};

// Builds the kill switch; the real one deletes every rule an earlier run left.
std::shared_ptr<KillSwitch> NewKillSwitch();

// The IPv6 fail-closed block: where its marker lives, and the start-up clean-up of a block an
// earlier run left.
void SetFarwayIPv6FailClosedStateDir(const std::string& dir);
Status CleanupFarwayIPv6Leftovers(const log::LoggerPtr& logger);

}  // namespace torvane::daemon
