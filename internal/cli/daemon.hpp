// The tool's own view of the agent: the pipe operations the commands use. The pipe client
// implements it; tests give a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipc/types.hpp"
#include "internal/ipcclient/client.hpp"

namespace torvane::cli {

class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual Status ApplySettings(const Context& ctx, const ipc::ApplySettingsArgs& args) = 0;
  virtual Status Failover(const Context& ctx, const std::string& gatewayID) = 0;
  virtual Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t lines) = 0;
  virtual Result<ipc::SettingsResult> GetSettings(const Context& ctx) = 0;
  virtual Result<ipc::StatusResult> GetStatus(const Context& ctx) = 0;
  virtual Result<ipc::AccountsListResult> ListAccounts(const Context& ctx) = 0;
  virtual Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) = 0;
  virtual Status Logout(const Context& ctx) = 0;
  virtual Status FarwayEnroll(const Context& ctx) = 0;
  virtual Status FarwayRevoke(const Context& ctx, const std::string& reason) = 0;
  virtual Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) = 0;
  virtual Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) = 0;
  virtual Status RefreshPolicy(const Context& ctx) = 0;
  virtual Status RemoveAccount(const Context& ctx, const std::string& accountID) = 0;
  virtual Status SelectExitNode(const Context& ctx, const std::string& exitNodeID) = 0;
  virtual Status SetExitNodeEnabled(const Context& ctx, bool enabled) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Result<ipc::LoginStartResult> StartLogin(const Context& ctx) = 0;
  virtual Result<ipc::LoginStartResult> StartOIDCLogin(const Context& ctx, const std::string& token,
                                                       const std::string& tenantID) = 0;
  virtual Result<ipc::LoginStartResult> StartTokenLogin(const Context& ctx, const std::string& token) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  virtual Status SwitchAccount(const Context& ctx, const std::string& accountID) = 0;
};

// A daemon handle that also owns a connection to release when the command ends.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

using Dialer = std::function<Result<std::shared_ptr<Daemon>>(const Context&)>;

// The pipe client as a Daemon.
class ClientDaemon final : public Daemon, public Closer {
 public:
  explicit ClientDaemon(std::unique_ptr<ipcclient::Client> c) : c_(std::move(c)) {}
  Status Close() override { return c_->Close(); }

  Status ApplySettings(const Context& ctx, const ipc::ApplySettingsArgs& args) override {
    return c_->ApplySettings(ctx, args);
  }
  Status Failover(const Context& ctx, const std::string& id) override { return c_->Failover(ctx, id); }
  Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t n) override { return c_->GetLogs(ctx, n); }
  Result<ipc::SettingsResult> GetSettings(const Context& ctx) override { return c_->GetSettings(ctx); }
  Result<ipc::StatusResult> GetStatus(const Context& ctx) override { return c_->GetStatus(ctx); }
  Result<ipc::AccountsListResult> ListAccounts(const Context& ctx) override { return c_->ListAccounts(ctx); }
  Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) override { return c_->LoginStatus(ctx); }
  Status Logout(const Context& ctx) override { return c_->Logout(ctx); }
  Status FarwayEnroll(const Context& ctx) override { return c_->FarwayEnroll(ctx); }
  Status FarwayRevoke(const Context& ctx, const std::string& reason) override { return c_->FarwayRevoke(ctx, reason); }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) override { return c_->FarwayStatus(ctx); }
  Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) override {
    return c_->FarwaySwitchRegion(ctx, region, trigger);
  }
  Status RefreshPolicy(const Context& ctx) override { return c_->RefreshPolicy(ctx); }
  Status RemoveAccount(const Context& ctx, const std::string& id) override { return c_->RemoveAccount(ctx, id); }
  Status SelectExitNode(const Context& ctx, const std::string& id) override { return c_->SelectExitNode(ctx, id); }
  Status SetExitNodeEnabled(const Context& ctx, bool enabled) override { return c_->SetExitNodeEnabled(ctx, enabled); }
  Status Start(const Context& ctx) override { return c_->Start(ctx); }
  Result<ipc::LoginStartResult> StartLogin(const Context& ctx) override { return c_->StartLogin(ctx); }
  Result<ipc::LoginStartResult> StartOIDCLogin(const Context& ctx, const std::string& token,
                                               const std::string& tenantID) override {
    return c_->StartOIDCLogin(ctx, token, tenantID);
  }
  Result<ipc::LoginStartResult> StartTokenLogin(const Context& ctx, const std::string& token) override {
    return c_->StartTokenLogin(ctx, token);
  }
  Status Stop(const Context& ctx) override { return c_->Stop(ctx); }
  Status SwitchAccount(const Context& ctx, const std::string& id) override { return c_->SwitchAccount(ctx, id); }

 private:
  std::unique_ptr<ipcclient::Client> c_;
};

// A dialer over the pipe client with these options (tests relax the server check).
Dialer pipeDialer(ipcclient::DialOptions opts);
// The program's dialer: the agent's socket, served by root.
Result<std::shared_ptr<Daemon>> realDialer(const Context& ctx);

}  // namespace torvane::cli
