// The Farway tunnel controller the service host attaches: the in-process egress tunnel of
// this machine, a second WireGuard device beside the agent's own.
#include "internal/daemon/services_farway.hpp"

#include <cstdlib>

#include "internal/base/text.hpp"
#include "internal/farway/engine_tunnel.hpp"
#include "internal/farway/inprocess.hpp"
#include "internal/farway/wgconfig.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/wgengine.hpp"
#include "internal/wg/farway_tunnel.hpp"

namespace torvane::daemon {

namespace {

class inProcessFarway final : public TunnelController, public bypassListAcceptor, public egressAllowAcceptor {
 public:
  inProcessFarway(farway::TunnelConfig cfg, const log::LoggerPtr& logger)
      : c_(std::move(cfg), logger, farway::engineBringUp()) {}
  Status Up(const Context& ctx) override { return c_.Up(ctx); }
  Status Down(const Context& ctx) override { return c_.Down(ctx); }
  Status EnsureRoutes(const Context& ctx) override { return c_.EnsureRoutes(ctx); }
  Status Reconnect(const Context& ctx) override { return c_.Reconnect(ctx); }
  Status ReconcileDefaultRoute(const Context& ctx, bool reassert) override {
    return c_.ReconcileDefaultRoute(ctx, reassert);
  }
  void DropDefaultRouteIfStale() override { c_.DropDefaultRouteIfStale(); }
  void SetConfigPath(const std::string& path) override { c_.SetConfigPath(path); }
  bool HoldsTunnel() const override { return c_.holdsTunnel(); }
  void SetBypassIPsFn(std::function<std::vector<std::string>()> fn) override { c_.SetBypassIPsFn(std::move(fn)); }
  void SetEgressAllowFn(std::function<Status(const std::string&, const std::string&)> fn) override {
    c_.SetEgressAllowFn(std::move(fn));
  }

 private:
  farway::InProcessController c_;
};

// A variable's value; blank counts as unset.
std::string_view envValue(const char* fromEnv) { return fromEnv ? text::trimSpace(fromEnv) : std::string_view(); }

}  // namespace

Result<std::string> farwayEgressProbeAddr(const char* fromEnv) {
  const std::string_view value = envValue(fromEnv);
  if (value.empty()) return std::string(wg::farwayEgressProbeAddr);
  auto addr = platform::Addr::parse(value);
  if (!addr || !addr->is4()) {
    return failf("{} {}: want an IPv4 address", kFarwayEgressProbeEnv, text::quote(value));
  }
  return addr->str();
}

Result<std::string> farwayIfaceName(const char* fromEnv) {
  const std::string_view value = envValue(fromEnv);
  if (value.empty()) return std::string(farway::kDefaultInterfaceName);
  if (auto st = platform::validInterfaceName(value); !st) return fail(wrap(kFarwayIfaceEnv, st.error()));
  return std::string(value);
}

Result<std::shared_ptr<TunnelController>> BuildDefaultFarwayTunnel(const log::LoggerPtr& logger) {
  // Read once at service start, before any tunnel comes up.
  auto probe = farwayEgressProbeAddr(std::getenv(kFarwayEgressProbeEnv));
  if (!probe) return fail(probe.error());
  auto iface = farwayIfaceName(std::getenv(kFarwayIfaceEnv));
  if (!iface) return fail(iface.error());
  wg::farwayEgressProbe = *probe;
  farway::TunnelConfig cfg = farway::FarwayTunnelDefaults();
  cfg.InterfaceName = *iface;
  return std::shared_ptr<TunnelController>(std::make_shared<inProcessFarway>(std::move(cfg), logger));
}

}  // namespace torvane::daemon
