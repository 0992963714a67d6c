// The daemon as the pipe server's request handler: every method over the Daemon and its
// Runtime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/daemon.hpp"
#include "internal/ipc/handler.hpp"
#include "internal/ipc/server.hpp"

namespace torvane::daemon {

inline const Error ErrCannotClearPins{"cannot clear TLS pins via IPC: remove them from the config file directly"};
// The pins decide whom the agent trusts as its control plane, so only root or an
// administrator may change them.
inline const Error ErrPinsNeedAdministrator{
    "changing TLS pins via IPC requires an administrator (root or the administrators group)"};
inline const Error ErrFailoverNotReady{"failover supervisor not ready"};

// "GetLogs": at most this much of the end of the log file is read.
inline constexpr int64_t kMaxLogReadBytes = 1 << 20;
inline constexpr int64_t kDefaultLogTail = ipc::kDefaultLogTail;

class IPCHandler final : public ipc::Handler,
                         public ipc::UpdateHandler,
                         public ipc::UpdateCheckHandler,
                         public ipc::ManagedModeProvider,
                         public ipc::IPCStatusSink,
                         public ipc::FarwayHandler {
 public:
  explicit IPCHandler(Daemon& d) : d_(d) {}

  Status ApplySettings(const Context& ctx, const ipc::ApplySettingsArgs& args, const ipc::Caller& caller) override;
  Status Failover(const Context& ctx, const std::string& gatewayID) override;
  Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t tail) override;
  Result<ipc::SettingsResult> GetSettings(const Context& ctx) override;
  Result<ipc::StatusResult> GetStatus(const Context& ctx) override;
  Result<ipc::AccountsListResult> ListAccounts(const Context& ctx) override;
  Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) override;
  Status Logout(const Context& ctx) override;
  Status RefreshPolicy(const Context& ctx) override;
  Status RemoveAccount(const Context& ctx, const std::string& accountID) override;
  Status SelectExitNode(const Context& ctx, const std::string& exitNodeID) override;
  Status SetExitNodeEnabled(const Context& ctx, bool enabled) override;
  Status Start(const Context& ctx) override;
  Result<ipc::LoginStartResult> StartLogin(const Context& ctx) override;
  Result<ipc::LoginStartResult> StartOIDCLogin(const Context& ctx, const std::string& token,
                                               const std::string& tenantID) override;
  Result<ipc::LoginStartResult> StartTokenLogin(const Context& ctx, const std::string& token) override;
  Status Stop(const Context& ctx) override;
  Status SwitchAccount(const Context& ctx, const std::string& accountID) override;

  Status InstallUpdate(const Context& ctx) override { return d_.InstallUpdate(ctx); }
  Status CancelUpdate(const Context& ctx) override { return d_.CancelUpdate(ctx); }
  Status CheckForUpdate(const Context& ctx) override { return d_.CheckForUpdate(ctx); }
  bool ManagedMode() override { return d_.ManagedMode(); }
  void SetIPCStatus(bool available, const std::string& reason) override { d_.SetIPCStatus(available, reason); }

  Status FarwayEnroll(const Context& ctx) override { return d_.FarwayEnroll(ctx); }
  Status FarwayRevoke(const Context& ctx, const std::string& reason) override { return d_.FarwayRevoke(ctx, reason); }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) override { return d_.FarwayStatus(ctx); }
  Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) override {
    return d_.FarwaySwitchRegion(ctx, region, trigger);
  }

 private:
  Daemon& d_;
};

// The lines of "GetLogs" from a log file: the last `tail` lines (100 for 0 or less) of at
// most its last 1 MiB.
Result<std::vector<std::string>> tailLogFile(const std::string& path, int64_t tail);

// A start function for RunWithIPC that serves the pipe with the daemon as handler.
StartIPCFunc PipeServer(ipc::ServerOptions opts = {});

}  // namespace torvane::daemon
