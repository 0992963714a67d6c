// A stand-in for the agent's Daemon until the connection engine exists: it runs no IPC
// server and no engine, logs that it started, and waits for the service context to end.
// It never reports tamper protection.
#pragma once

#include <mutex>
#include <string>

#include "internal/log/log.hpp"
#include "internal/service/hosted_daemon.hpp"

namespace torvane::wardend {

class PlaceholderDaemon final : public service::HostedDaemon {
 public:
  PlaceholderDaemon(std::string cfgPath, log::LoggerPtr logger);

  Status RunWithIPC(const Context& ctx) override;
  service::LatestValue<bool>& TamperProtection() override { return tamper_; }
  void ReconcileInteractiveUser() override {}
  void RestartIPC() override {}
  void SetLogFilePath(const std::string& path) override;
  Status AttachDefaultFarwayTunnel() override { return ok(); }

 private:
  std::string cfgPath_;
  log::LoggerPtr logger_;
  std::mutex mu_;
  std::string logFile_;
  service::LatestValue<bool> tamper_;
};

}  // namespace torvane::wardend
