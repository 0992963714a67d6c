// The Farway egress tunnel on this machine: a second WireGuard device, driven like the
// agent's own (its own engine child, interface, bypass routes), with one peer, the point of
// presence. It takes the IPv4 split default route only after a handshake and a TCP round
// trip through it have succeeded, and only together with the IPv6 block; it gives the route
// back when the handshake goes stale or IPv6 cannot stay blocked.
//
// The tunnel has no lock of its own: its one owner (the Farway controller) serialises every
// call. The bypass host routes take routeStateMu like the agent's interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/wg/device.hpp"
#include "internal/wg/inprocess_config.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::wg {

inline constexpr Duration farwayHandshakeFresh = std::chrono::seconds(150);
inline constexpr Duration farwayIPv6ReassertEvery = std::chrono::seconds(30);
inline constexpr Duration egressProbeTimeout = std::chrono::seconds(12);
inline constexpr Duration farwayDefaultHandshakeWait = std::chrono::seconds(15);
// A public anycast resolver that answers on 443; pinned onto the tunnel during the proof.
inline constexpr std::string_view farwayEgressProbeAddr = "1.1.1.1";
inline constexpr uint16_t farwayEgressProbePort = 443;

// Leaf seams, replaced by tests and by the namespace lab (which has no public resolver).
inline std::function<Status(const std::string& cidr, const std::string& iface)> farwayAddV4Route = osAddOnLinkRoute;
inline std::function<void(const std::string& cidr, const std::string& iface)> farwayDelV4Route =
    [](const std::string& cidr, const std::string& iface) { (void)osDeleteOnLinkRoute(cidr, iface); };
// One TCP connect to the probe within the limit.
Status farwayDialProbe(const std::string& ip, uint16_t port, Duration timeout);
inline std::function<Status(const std::string& ip, uint16_t port, Duration timeout)> farwayDialProbeFn =
    farwayDialProbe;
inline std::string farwayEgressProbe = std::string(farwayEgressProbeAddr);

class FarwayTunnel {
 public:
  ~FarwayTunnel();
  FarwayTunnel(const FarwayTunnel&) = delete;
  FarwayTunnel& operator=(const FarwayTunnel&) = delete;

  Status EnsureRoutes();
  Status ReconcileDefaultRoute(bool reassert);
  void DropDefaultRouteIfStale();
  Status Reconnect();
  Status recoverAfterNetworkChange(const std::function<void()>& refreshBypass);
  void refreshBypassRoutes();
  Status UpdateBypassIPs(const std::vector<std::string>&) { return ok(); }
  void teardown();

  bool hasFreshHandshake();
  bool defaultInstalled() const { return defaultInstalled_; }
  bool ipv6Blocked() const { return ipv6Blocked_; }
  const std::vector<std::string>& bypass() const { return bypass_; }
  const std::string& iface() const { return iface_; }
  userspaceDevice* device() const { return dev_.get(); }

 private:
  friend Result<std::unique_ptr<FarwayTunnel>> BringUpFarwayTunnel(const InProcessTunnelConfig&, Duration,
                                                                    log::LoggerPtr, Clock&);
  FarwayTunnel(std::string iface, log::LoggerPtr logger, Clock& clock)
      : iface_(std::move(iface)), logger_(std::move(logger)), clock_(clock) {}
  // The pauses of the handshake wait and the egress proof: bring-up runs in the controller's
  // call with its own limits, and nothing else cancels it.
  void sleepFor(Duration d) { (void)clock_.sleep(Context::background(), d); }

  Status waitForHandshake(Duration timeout);
  Status verifyEgress(Duration timeout);
  Status reassertIPv6FailClosed(TimePoint now);
  void dropDefaultRoutes();

  std::string iface_;
  std::shared_ptr<userspaceDevice> dev_;
  std::vector<std::string> bypass_;
  bool defaultInstalled_ = false;
  bool ipv6Blocked_ = false;
  TimePoint lastIPv6Reassert_{};
  log::LoggerPtr logger_;
  // Handshake ages, the IPv6 block's re-assertion and the bring-up's waits.
  Clock& clock_;
};

// The running tunnel holding the default route, or an error with everything set up undone.
Result<std::unique_ptr<FarwayTunnel>> BringUpFarwayTunnel(const InProcessTunnelConfig& cfg, Duration handshakeTimeout,
                                                           log::LoggerPtr logger, Clock& clock = systemClock());

// ---- internals, for tests ----
bool handshakeEstablished(std::string_view ipcText);
bool handshakeFresh(std::string_view ipcText, TimePoint now, Duration maxAge);
Result<std::string> b64KeyToHex(std::string_view b64);
Result<std::string> endpointHostIP(std::string_view endpoint);
std::string ipcConfigString(const std::string& privHex, const std::string& pubHex, const InProcessTunnelConfig& cfg);

}  // namespace torvane::wg
