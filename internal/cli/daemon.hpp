// The tool's own view of the agent: the pipe operations the commands use. The pipe client
// implements it; tests give a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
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

// The pipe client as a Daemon. A failed exchange can leave the connection out of step (a
// late answer would be read as the next request's), so the connection is closed after any
// failed call and the next call dials afresh with the same options.
class ClientDaemon final : public Daemon, public Closer {
 public:
  using DialFunc = std::function<Result<std::unique_ptr<ipcclient::Client>>(const Context&)>;
  ClientDaemon(std::unique_ptr<ipcclient::Client> c, DialFunc redial);
  // Ends the connection for good: later calls fail rather than dial.
  Status Close() override;

  Status ApplySettings(const Context& ctx, const ipc::ApplySettingsArgs& args) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.ApplySettings(ctx, args); });
  }
  Status Failover(const Context& ctx, const std::string& id) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.Failover(ctx, id); });
  }
  Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t n) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.GetLogs(ctx, n); });
  }
  Result<ipc::SettingsResult> GetSettings(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.GetSettings(ctx); });
  }
  Result<ipc::StatusResult> GetStatus(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.GetStatus(ctx); });
  }
  Result<ipc::AccountsListResult> ListAccounts(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.ListAccounts(ctx); });
  }
  Result<ipc::LoginStatusResult> LoginStatus(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.LoginStatus(ctx); });
  }
  Status Logout(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.Logout(ctx); });
  }
  Status FarwayEnroll(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.FarwayEnroll(ctx); });
  }
  Status FarwayRevoke(const Context& ctx, const std::string& reason) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.FarwayRevoke(ctx, reason); });
  }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.FarwayStatus(ctx); });
  }
  Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.FarwaySwitchRegion(ctx, region, trigger); });
  }
  Status RefreshPolicy(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.RefreshPolicy(ctx); });
  }
  Status RemoveAccount(const Context& ctx, const std::string& id) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.RemoveAccount(ctx, id); });
  }
  Status SelectExitNode(const Context& ctx, const std::string& id) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.SelectExitNode(ctx, id); });
  }
  Status SetExitNodeEnabled(const Context& ctx, bool enabled) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.SetExitNodeEnabled(ctx, enabled); });
  }
  Status Start(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.Start(ctx); });
  }
  Result<ipc::LoginStartResult> StartLogin(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.StartLogin(ctx); });
  }
  Result<ipc::LoginStartResult> StartOIDCLogin(const Context& ctx, const std::string& token,
                                               const std::string& tenantID) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.StartOIDCLogin(ctx, token, tenantID); });
  }
  Result<ipc::LoginStartResult> StartTokenLogin(const Context& ctx, const std::string& token) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.StartTokenLogin(ctx, token); });
  }
  Status Stop(const Context& ctx) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.Stop(ctx); });
  }
  Status SwitchAccount(const Context& ctx, const std::string& id) override {
    return with(ctx, [&](ipcclient::Client& c) { return c.SwitchAccount(ctx, id); });
  }

 private:
  // The open connection, dialled again when the last call failed.
  Result<std::shared_ptr<ipcclient::Client>> connection(const Context& ctx) EXCLUDES(mu_);
  // Forgets c (when it is still the connection) after a failed call on it.
  void drop(const std::shared_ptr<ipcclient::Client>& c) EXCLUDES(mu_);

  template <class Op>
  auto with(const Context& ctx, Op&& op) -> std::invoke_result_t<Op&, ipcclient::Client&> {
    auto c = connection(ctx);
    if (!c) return fail(c.error());
    auto r = op(**c);
    if (!r) drop(*c);
    return r;
  }

  const DialFunc redial_;
  Mutex mu_;
  std::shared_ptr<ipcclient::Client> c_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A dialer over the pipe client with these options (tests relax the server check).
Dialer pipeDialer(ipcclient::DialOptions opts);
// The program's dialer: the agent's socket, served by root.
Result<std::shared_ptr<Daemon>> realDialer(const Context& ctx);

}  // namespace torvane::cli
