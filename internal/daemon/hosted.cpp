#include "internal/daemon/hosted.hpp"

namespace torvane::daemon {

ServiceHostAdapter::ServiceHostAdapter(std::shared_ptr<Daemon> d, StartIPCFunc startIPC)
    : d_(std::move(d)), startIPC_(std::move(startIPC)) {}

Status ServiceHostAdapter::RunWithIPC(const Context& ctx, std::function<void()> serving) {
  return d_->RunWithIPC(ctx, startIPC_, std::move(serving));
}

Status ServiceHostAdapter::AttachDefaultFarwayTunnel() {
  auto controller = BuildDefaultFarwayTunnel(d_->logger);
  if (!controller) return fail(controller.error());
  d_->SetFarwayTunnel(std::move(*controller));
  return ok();
}

service::DaemonFactory NewServiceHostFactory(StartIPCFunc startIPC, ServicesFactory services, Clock& clock) {
  return [startIPC, services, clock = &clock](const std::string& cfgPath,
                                              log::LoggerPtr logger) -> std::shared_ptr<service::HostedDaemon> {
    return std::make_shared<ServiceHostAdapter>(New(cfgPath, std::move(logger), services, *clock), startIPC);
  };
}

}  // namespace torvane::daemon
