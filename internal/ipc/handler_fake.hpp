// A request handler for tests of the server and its clients: records each call with its
// arguments, answers with what the test put in, and can hold a method until the test lets
// it go (or its context ends). Offers every optional interface.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/ipc/handler.hpp"

namespace torvane::ipc {

class FakeHandler : public Handler,
                    public UpdateHandler,
                    public UpdateCheckHandler,
                    public FarwayHandler,
                    public ManagedModeProvider,
                    public IPCStatusSink {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> args;
  };

  // What the test sets up front.
  StatusResult status;
  SettingsResult settings;
  std::vector<std::string> logLines;
  AccountsListResult accounts;
  LoginStatusResult loginStatus;
  LoginStartResult loginStart;
  FarwayStatusResult farwayStatus;
  bool managedMode = false;
  std::map<std::string, Error> errors;  // method → error it answers
  // Methods held until release() (or until their context ends) before they answer.
  std::set<std::string> hold;

  // What the server did.
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::optional<Call> last() const {
    std::lock_guard lk(mu_);
    if (calls_.empty()) return std::nullopt;
    return calls_.back();
  }
  std::optional<ApplySettingsArgs> lastSettings;
  std::optional<Caller> lastCaller;
  std::optional<std::pair<bool, std::string>> ipcStatus;
  // Lets the held calls of a method (all methods: empty name) go, and those still to come.
  void release(const std::string& method = "") {
    std::lock_guard lk(mu_);
    released_.insert(method);
    cv_.notify_all();
  }
  // Methods whose context ended while they were held.
  bool sawCancel(const std::string& method, Duration within) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return cancelled_.count(method) != 0; });
  }
  // Methods that have returned to the server.
  bool finished(const std::string& method, Duration within) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] { return finished_.count(method) != 0; });
  }
  bool entered(const std::string& method, Duration within) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, within, [&] {
      for (const auto& c : calls_) {
        if (c.method == method) return true;
      }
      return false;
    });
  }

  Status ApplySettings(const Context& ctx, const ApplySettingsArgs& args, const Caller& caller) override {
    {
      std::lock_guard lk(mu_);
      lastSettings = args;
      lastCaller = caller;
    }
    return finish(ctx, "ApplySettings", {});
  }
  Status Failover(const Context& ctx, const std::string& id) override { return finish(ctx, "Failover", {id}); }
  Result<std::vector<std::string>> GetLogs(const Context& ctx, int64_t tail) override {
    return with(finish(ctx, "GetLogs", {std::to_string(tail)}), logLines);
  }
  Result<SettingsResult> GetSettings(const Context& ctx) override { return with(finish(ctx, "GetSettings", {}), settings); }
  Result<StatusResult> GetStatus(const Context& ctx) override { return with(finish(ctx, "GetStatus", {}), status); }
  Result<AccountsListResult> ListAccounts(const Context& ctx) override {
    return with(finish(ctx, "ListAccounts", {}), accounts);
  }
  Result<LoginStatusResult> LoginStatus(const Context& ctx) override {
    return with(finish(ctx, "LoginStatus", {}), loginStatus);
  }
  Status Logout(const Context& ctx) override { return finish(ctx, "Logout", {}); }
  Status RefreshPolicy(const Context& ctx) override { return finish(ctx, "RefreshPolicy", {}); }
  Status RemoveAccount(const Context& ctx, const std::string& id) override { return finish(ctx, "RemoveAccount", {id}); }
  Status SelectExitNode(const Context& ctx, const std::string& id) override { return finish(ctx, "SelectExitNode", {id}); }
  Status SetExitNodeEnabled(const Context& ctx, bool enabled) override {
    return finish(ctx, "SetExitNodeEnabled", {enabled ? "true" : "false"});
  }
  Status Start(const Context& ctx) override { return finish(ctx, "Start", {}); }
  Result<LoginStartResult> StartLogin(const Context& ctx) override {
    return with(finish(ctx, "StartLogin", {}), loginStart);
  }
  Result<LoginStartResult> StartOIDCLogin(const Context& ctx, const std::string& token,
                                          const std::string& tenantID) override {
    return with(finish(ctx, "StartOIDCLogin", {token, tenantID}), loginStart);
  }
  Result<LoginStartResult> StartTokenLogin(const Context& ctx, const std::string& token) override {
    return with(finish(ctx, "StartTokenLogin", {token}), loginStart);
  }
  Status Stop(const Context& ctx) override { return finish(ctx, "Stop", {}); }
  Status SwitchAccount(const Context& ctx, const std::string& id) override { return finish(ctx, "SwitchAccount", {id}); }

  Status InstallUpdate(const Context& ctx) override { return finish(ctx, "InstallUpdate", {}); }
  Status CancelUpdate(const Context& ctx) override { return finish(ctx, "CancelUpdate", {}); }
  Status CheckForUpdate(const Context& ctx) override { return finish(ctx, "CheckForUpdate", {}); }

  Status FarwayEnroll(const Context& ctx) override { return finish(ctx, "FarwayEnroll", {}); }
  Status FarwayRevoke(const Context& ctx, const std::string& reason) override {
    return finish(ctx, "FarwayRevoke", {reason});
  }
  Result<FarwayStatusResult> FarwayStatus(const Context& ctx) override {
    return with(finish(ctx, "FarwayStatus", {}), farwayStatus);
  }
  Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) override {
    return finish(ctx, "FarwaySwitchRegion", {region, trigger});
  }

  bool ManagedMode() override { return managedMode; }
  void SetIPCStatus(bool available, const std::string& reason) override {
    std::lock_guard lk(mu_);
    ipcStatus = {available, reason};
  }

 private:
  Status finish(const Context& ctx, const std::string& method, std::vector<std::string> args) {
    std::unique_lock lk(mu_);
    calls_.push_back({method, std::move(args)});
    cv_.notify_all();
    if (hold.count(method) != 0) {
      // Bounded, so that a test that never lets go fails instead of hanging; the context
      // is polled, since its end wakes nothing here.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (released_.count(method) == 0 && released_.count("") == 0 && std::chrono::steady_clock::now() < until) {
        if (ctx.isDone()) {
          cancelled_.insert(method);
          break;
        }
        cv_.wait_for(lk, std::chrono::milliseconds(5));
      }
    }
    finished_.insert(method);
    cv_.notify_all();
    auto it = errors.find(method);
    if (it != errors.end()) return fail(it->second);
    return ok();
  }
  template <class T>
  static Result<T> with(const Status& st, const T& value) {
    if (!st) return fail(st.error());
    return value;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::set<std::string> cancelled_;
  std::set<std::string> released_;
  std::set<std::string> finished_;
};

}  // namespace torvane::ipc
