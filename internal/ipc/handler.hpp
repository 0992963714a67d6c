// What the pipe server calls for each method: the agent's request handler (the Daemon) and
// the optional interfaces the server looks for on it at run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipc/access.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::ipc {

// Every operation gets a context that is never cancelled: a request runs to completion within
// the operation's own limits even when its client hangs up or the server stops, and only its
// answer is then dropped. Operations of different connections run at the same time.
class Handler {
 public:
  virtual ~Handler() = default;
  // `caller` is who sent the request: only an administrator may change the TLS pins.
  virtual Status ApplySettings(const Context& ctx, const ApplySettingsArgs& args, const Caller& caller) = 0;
  virtual Status Failover(const Context& ctx, const std::string& gatewayID) = 0;
  virtual Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t tail) = 0;
  virtual Result<SettingsResult> GetSettings(const Context& ctx) = 0;
  virtual Result<StatusResult> GetStatus(const Context& ctx) = 0;
  virtual Result<AccountsListResult> ListAccounts(const Context& ctx) = 0;
  virtual Result<LoginStatusResult> LoginStatus(const Context& ctx) = 0;
  virtual Status Logout(const Context& ctx) = 0;
  virtual Status RefreshPolicy(const Context& ctx) = 0;
  virtual Status RemoveAccount(const Context& ctx, const std::string& accountID) = 0;
  virtual Status SelectExitNode(const Context& ctx, const std::string& exitNodeID) = 0;
  virtual Status SetExitNodeEnabled(const Context& ctx, bool enabled) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Result<LoginStartResult> StartLogin(const Context& ctx) = 0;
  virtual Result<LoginStartResult> StartOIDCLogin(const Context& ctx, const std::string& token,
                                                  const std::string& tenantID) = 0;
  virtual Result<LoginStartResult> StartTokenLogin(const Context& ctx, const std::string& token) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  virtual Status SwitchAccount(const Context& ctx, const std::string& accountID) = 0;
};

class UpdateHandler {
 public:
  virtual ~UpdateHandler() = default;
  virtual Status InstallUpdate(const Context& ctx) = 0;
};

class UpdateCheckHandler {
 public:
  virtual ~UpdateCheckHandler() = default;
  virtual Status CancelUpdate(const Context& ctx) = 0;
  virtual Status CheckForUpdate(const Context& ctx) = 0;
};

class FarwayHandler {
 public:
  virtual ~FarwayHandler() = default;
  virtual Status FarwayEnroll(const Context& ctx) = 0;
  virtual Status FarwayRevoke(const Context& ctx, const std::string& reason) = 0;
  virtual Result<FarwayStatusResult> FarwayStatus(const Context& ctx) = 0;
  virtual Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) = 0;
};

class ManagedModeProvider {
 public:
  virtual ~ManagedModeProvider() = default;
  virtual bool ManagedMode() = 0;
};

class IPCStatusSink {
 public:
  virtual ~IPCStatusSink() = default;
  virtual void SetIPCStatus(bool available, const std::string& reason) = 0;
};

}  // namespace torvane::ipc
