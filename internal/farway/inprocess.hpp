// The egress tunnel controller the agent uses in operation: it reads the configuration file
// the coordinator's writer has just written and brings up the in-process egress tunnel of
// the tunnel engine with the bypass addresses the daemon supplies, then forwards the daemon's
// default-route upkeep to that tunnel. Every operation holds the controller's one lock from
// start to end, so calls on the tunnel, which has no lock of its own, never overlap.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/farway/tunnel.hpp"
#include "internal/log/log.hpp"
#include "internal/wg/inprocess_config.hpp"

namespace torvane::farway {

// What the bring-up of the in-process tunnel takes, read from the configuration file: the
// tunnel engine's own record, so that nothing copies it field by field on the way.
using wg::InProcessTunnelConfig;

// A running egress tunnel of the tunnel engine.
class EgressTunnel {
 public:
  virtual ~EgressTunnel() = default;
  virtual Status EnsureRoutes() = 0;
  virtual Status ReconcileDefaultRoute(bool reassert) = 0;
  virtual void DropDefaultRouteIfStale() = 0;
  // Network-change recovery, the bypass routes of the bring-up added again.
  virtual Status Reconnect() = 0;
  // Default route and IPv6 block, bypass routes, device: all gone.
  virtual void teardown() = 0;
};

// The tunnel engine's bring-up: the running tunnel with the default route taken, or an error
// after the engine has torn down whatever it set up.
using BringUpFunc = std::function<Result<std::unique_ptr<EgressTunnel>>(const InProcessTunnelConfig&,
                                                                          Duration handshakeTimeout, log::LoggerPtr)>;

inline constexpr Duration kMaxHandshakeTimeout = std::chrono::seconds(60);
inline constexpr size_t kMaxConfLine = 64 * 1024;
inline constexpr size_t kMaxConfFile = 1024 * 1024;

// "incomplete config (need [Interface] PrivateKey+Address and [Peer] PublicKey+Endpoint)"
inline const Error ErrIncompleteConf{
    "incomplete config (need [Interface] PrivateKey+Address and [Peer] PublicKey+Endpoint)"};

// The fields between commas, trimmed, empty ones dropped.
std::vector<std::string> splitCSVFields(std::string_view text);
// The acceptance rule of the configuration file. Errors never quote the file's lines.
Result<InProcessTunnelConfig> parseFarwayConfText(std::string_view text, const std::string& iface);
Result<InProcessTunnelConfig> parseFarwayConf(const std::string& path, const std::string& iface);

// <PROGRAMDATA>/Torvane/wg.
std::string defaultFarwayWGDir();
// Interface "kelvofarway", file "kelvofarway.conf" in the default folder.
TunnelConfig FarwayTunnelDefaults();

class InProcessController final : public TunnelController {
 public:
  InProcessController(TunnelConfig cfg, log::LoggerPtr logger, BringUpFunc bringUp, Clock& clock = systemClock());

  Status Down(const Context& ctx) override EXCLUDES(mu_);
  Status EnsureRoutes(const Context& ctx) override EXCLUDES(mu_);
  // Reads the file and brings the tunnel up, waiting for the handshake as long as ctx
  // allows, at most 60 s. Nothing when the running tunnel was built from what the file holds;
  // a running tunnel of other credentials comes down first, whether or not the new one
  // comes up.
  Status Up(const Context& ctx) override EXCLUDES(mu_, pathMu_);

  void SetBypassIPsFn(std::function<std::vector<std::string>()> fn) EXCLUDES(mu_);
  // Lets the tunnel (its interface, its endpoint "host:port") past the host's firewall
  // before the bring-up handshakes, and takes that away (empty endpoint) once it is down. A
  // refusal fails the bring-up: an egress that the firewall blocks carries nothing.
  using EgressAllowFunc = std::function<Status(const std::string& iface, const std::string& endpoint)>;
  void SetEgressAllowFn(EgressAllowFunc fn) EXCLUDES(mu_);
  Status Reconnect(const Context& ctx) EXCLUDES(mu_);
  void DropDefaultRouteIfStale() EXCLUDES(mu_);
  Status ReconcileDefaultRoute(const Context& ctx, bool reassert) EXCLUDES(mu_);

  // The file Up reads: the runtime's writer may be pointed at another folder by the
  // configuration (farway.wg_config_dir), known only after the controller was built. It
  // never waits for a bring-up in progress, which reads the path at its start.
  void SetConfigPath(const std::string& path) EXCLUDES(pathMu_);
  std::string configPath() const EXCLUDES(pathMu_);
  bool running() const EXCLUDES(mu_);
  // running() without the lock, which a bring-up holds for up to a minute: for the 1 s route
  // upkeep, which must not wait to learn that there is nothing to do.
  bool holdsTunnel() const { return holdsTunnel_.load(); }

 private:
  Duration handshakeTimeout(const Context& ctx) const;
  void teardownLocked() REQUIRES(mu_);
  // The firewall's allowance for the egress; an empty endpoint takes it away.
  Status allowEgressLocked(const std::string& endpoint) REQUIRES(mu_);

  log::LoggerPtr logger_;
  BringUpFunc bringUp_;
  Clock& clock_;
  const std::string iface_;
  mutable Mutex mu_;
  // A leaf lock: taken alone or inside mu_, never the other way round.
  mutable Mutex pathMu_;
  std::string configPath_ GUARDED_BY(pathMu_);
  std::unique_ptr<EgressTunnel> tun_ GUARDED_BY(mu_);
  // What the file held when tun_ was brought up (without the bypass list, which is not the
  // file's).
  InProcessTunnelConfig builtFrom_ GUARDED_BY(mu_);
  std::function<std::vector<std::string>()> bypassIPsFn_ GUARDED_BY(mu_);
  EgressAllowFunc egressAllowFn_ GUARDED_BY(mu_);
  std::atomic<bool> holdsTunnel_{false};
};

}  // namespace torvane::farway
