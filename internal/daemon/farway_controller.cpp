// The Farway tunnel controller the service host attaches: the in-process egress tunnel of
// this machine, a second WireGuard device beside the agent's own.
#include "internal/daemon/services_farway.hpp"

#include <cstdlib>

#include "internal/base/text.hpp"
#include "internal/farway/engine_tunnel.hpp"
#include "internal/farway/inprocess.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/wg/farway_tunnel.hpp"

namespace torvane::daemon {

namespace {

class inProcessFarway final : public TunnelController, public bypassListAcceptor {
 public:
  explicit inProcessFarway(const log::LoggerPtr& logger)
      : c_(farway::FarwayTunnelDefaults(), logger, farway::engineBringUp()) {}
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

 private:
  farway::InProcessController c_;
};

}  // namespace

Result<std::string> farwayEgressProbeAddr(const char* fromEnv) {
  const std::string_view value = fromEnv ? text::trimSpace(fromEnv) : std::string_view();
  if (value.empty()) return std::string(wg::farwayEgressProbeAddr);
  auto addr = platform::Addr::parse(value);
  if (!addr || !addr->is4()) {
    return failf("{} {}: want an IPv4 address", kFarwayEgressProbeEnv, text::quote(value));
  }
  return addr->str();
}

Result<std::shared_ptr<TunnelController>> BuildDefaultFarwayTunnel(const log::LoggerPtr& logger) {
  // Read once at service start, before any tunnel comes up.
  auto probe = farwayEgressProbeAddr(std::getenv(kFarwayEgressProbeEnv));
  if (!probe) return fail(probe.error());
  wg::farwayEgressProbe = *probe;
  return std::shared_ptr<TunnelController>(std::make_shared<inProcessFarway>(logger));
}

}  // namespace torvane::daemon
