#include "internal/farway/engine_tunnel.hpp"

#include "internal/wg/farway_tunnel.hpp"

namespace torvane::farway {

namespace {

class engineTunnel final : public EgressTunnel {
 public:
  explicit engineTunnel(std::unique_ptr<wg::FarwayTunnel> t) : t_(std::move(t)) {}
  Status EnsureRoutes() override { return t_->EnsureRoutes(); }
  Status ReconcileDefaultRoute(bool reassert) override { return t_->ReconcileDefaultRoute(reassert); }
  void DropDefaultRouteIfStale() override { t_->DropDefaultRouteIfStale(); }
  Status Reconnect() override { return t_->Reconnect(); }
  void teardown() override { t_->teardown(); }

 private:
  std::unique_ptr<wg::FarwayTunnel> t_;
};

}  // namespace

BringUpFunc engineBringUp() {
  return [](const InProcessTunnelConfig& cfg, Duration handshakeTimeout,
            log::LoggerPtr logger) -> Result<std::unique_ptr<EgressTunnel>> {
    auto t = wg::BringUpFarwayTunnel(cfg, handshakeTimeout, std::move(logger));
    if (!t) return fail(t.error());
    return std::unique_ptr<EgressTunnel>(std::make_unique<engineTunnel>(std::move(*t)));
  };
}

}  // namespace torvane::farway
