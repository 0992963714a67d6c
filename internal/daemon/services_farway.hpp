// What the Daemon uses of the Farway egress feature: the tunnel controller that the service
// host attaches (BuildDefaultFarwayTunnel: the in-process egress tunnel of this machine).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/farway/posture_report.hpp"
#include "internal/farway/prober.hpp"
#include "internal/farway/runtime.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"
#include "internal/posture/snapshot.hpp"

namespace torvane::daemon {

class TunnelController {
 public:
  virtual ~TunnelController() = default;
  // Brings the tunnel up from its configuration file; nothing when the tunnel that runs was
  // built from what the file holds now.
  virtual Status Up(const Context& ctx) = 0;
  // Tears the tunnel down; always succeeds.
  virtual Status Down(const Context& ctx) = 0;
  virtual Status EnsureRoutes(const Context& ctx) = 0;
  // Network-change recovery of the tunnel's routes.
  virtual Status Reconnect(const Context& ctx) = 0;
  virtual Status ReconcileDefaultRoute(const Context& ctx, bool reassert) = 0;
  virtual void DropDefaultRouteIfStale() = 0;
  // The configuration file the next Up reads: the one the runtime's writer keeps, in the
  // folder the agent's configuration names. A controller that reads no file ignores it.
  virtual void SetConfigPath(const std::string&) {}
  // Whether a tunnel runs whose routes need upkeep; the 1 s route upkeep skips the
  // controller while none does. A controller that cannot tell says yes.
  virtual bool HoldsTunnel() const { return true; }
};

// Optional: a controller that keeps some destinations on the physical gateway asks for the
// list through this.
class bypassListAcceptor {
 public:
  virtual ~bypassListAcceptor() = default;
  virtual void SetBypassIPsFn(std::function<std::vector<std::string>()> fn) = 0;
};

// Optional: a controller whose tunnel must pass the host's kill switch is told through this
// how to ask for that (its interface and endpoint "host:port"; an empty endpoint when down).
class egressAllowAcceptor {
 public:
  virtual ~egressAllowAcceptor() = default;
  virtual void SetEgressAllowFn(std::function<Status(const std::string&, const std::string&)> fn) = 0;
};

// Names the address, port 443, that proves the egress tunnel carries traffic to the public
// internet, for a closed network with a host of its own.
inline constexpr const char* kFarwayEgressProbeEnv = "TORVANE_FARWAY_EGRESS_PROBE";
// The variable's value (blank counts as unset), else the public default. A value that is no
// IPv4 address is an error, never the public default: whoever set it meant that one not to
// be used.
Result<std::string> farwayEgressProbeAddr(const char* fromEnv);

// Names the Farway interface in place of "kelvofarway", for agents run side by side on one
// machine, each in a network namespace of its own: the engines' configuration sockets share
// one folder across namespaces, so a second interface of the same name is refused there.
inline constexpr const char* kFarwayIfaceEnv = "TORVANE_FARWAY_IFACE";
// The variable's value (blank counts as unset), else "kelvofarway". A value the engine cannot
// take as an interface name is an error, never the default.
Result<std::string> farwayIfaceName(const char* fromEnv);

// The controller of the Farway interface ("kelvofarway" unless the variable above names
// another) and its configuration file; fails when the egress probe's variable names no
// usable address or the interface variable no usable name.
Result<std::shared_ptr<TunnelController>> BuildDefaultFarwayTunnel(const log::LoggerPtr& logger);

inline const Error ErrFarwayAlreadyEnabled{"daemon: farway subsystem already enabled"};
inline const Error ErrFarwayNotEnabled{"daemon: farway subsystem not enabled (call EnableFarway first)"};

// The attached Farway egress of one enabled period; replaced, never reused.
struct farwayState {
  std::shared_ptr<farway::Runtime> rt;
  std::shared_ptr<farway::IPCAdapter> adapter;
  // The prober the daemon made (aimed at the PoP once active); none when the caller gave one.
  std::shared_ptr<farway::TCPConnect> prober;
};

// The exit policy's verdict on this device: whether it opts in, and the state the status
// and the reconcile report ("active", "required", "available", "not_required").
bool farwayPolicyOptIn(const api::ExitPolicy& policy);
bool enforcedGatewayExit(const api::ExitPolicy& policy);
std::string farwayPolicyState(bool running, const api::ExitPolicy& policy);
// Renew once less than a day is left, or less than a third of the lifetime when the
// credentials were given for under three days: credentials of a day or less would otherwise
// be renewed at every reconcile, and each renewal rebuilds the egress tunnel. An unknown
// expiry never asks for it; an unknown lifetime keeps the day.
bool farwayNeedsRenewal(std::optional<TimePoint> expiry, std::optional<Duration> lifetime, TimePoint now);

// Lays the policy state over a status record and, while the policy requires Farway and it
// is not active, the connecting hint; no policy (no exit section): "not_required" only.
void overlayFarwayStatus(ipc::StatusResult& status, const std::string& farwayState, const api::ExitPolicy* policy);

// The posture collection as the Farway credentials request reports it.
farway::PostureSnapshot farwayPostureSnapshot(const posture::Snapshot& snap);

}  // namespace torvane::daemon
