// The Daemon as the service host runs it (internal/service's HostedDaemon): the host reads the
// Daemon's own tamper-protection slot, and the IPC server's start function is fixed when the
// adapter is built.
#pragma once

#include <memory>
#include <string>

#include "internal/daemon/daemon.hpp"
#include "internal/service/hosted_daemon.hpp"

namespace torvane::daemon {

class ServiceHostAdapter final : public service::HostedDaemon {
 public:
  // startIPC may be empty: the daemon then runs without a pipe.
  ServiceHostAdapter(std::shared_ptr<Daemon> d, StartIPCFunc startIPC);

  Status RunWithIPC(const Context& ctx, std::function<void()> serving) override;
  LatestValue<bool>& TamperProtection() override { return d_->TamperProtectionChan(); }
  void ReconcileInteractiveUser() override { d_->ReconcileInteractiveUser(); }
  void RestartIPC() override { d_->RestartIPC(); }
  void SetLogFilePath(const std::string& path) override { d_->SetLogFilePath(path); }
  void KeepEnforcedKillSwitchAtEnd() override { d_->KeepEnforcedKillSwitchAtEnd(); }
  Status AttachDefaultFarwayTunnel() override;

  Daemon& daemon() { return *d_; }

 private:
  std::shared_ptr<Daemon> d_;
  StartIPCFunc startIPC_;
};

// The factory service::Run takes: a new Daemon per run (with New's services and clock),
// wrapped for the host.
service::DaemonFactory NewServiceHostFactory(StartIPCFunc startIPC, ServicesFactory services = nullptr,
                                             Clock& clock = systemClock());

}  // namespace torvane::daemon
