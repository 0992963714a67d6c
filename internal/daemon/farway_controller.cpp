// The Farway tunnel controller the service host attaches: the in-process egress tunnel of
// this machine, a second WireGuard device beside the agent's own.
#include "internal/daemon/services_farway.hpp"
#include "internal/farway/engine_tunnel.hpp"
#include "internal/farway/inprocess.hpp"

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
  bool HoldsTunnel() const override { return c_.holdsTunnel(); }
  void SetBypassIPsFn(std::function<std::vector<std::string>()> fn) override { c_.SetBypassIPsFn(std::move(fn)); }

 private:
  farway::InProcessController c_;
};

}  // namespace

Result<std::shared_ptr<TunnelController>> BuildDefaultFarwayTunnel(const log::LoggerPtr& logger) {
  return std::shared_ptr<TunnelController>(std::make_shared<inProcessFarway>(logger));
}

}  // namespace torvane::daemon
