// A Daemon for tests of the commands: answers with what the test set, records each call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/cli/daemon.hpp"
#include "internal/ipc/handler.hpp"
#include "internal/ipc/methods.hpp"

namespace torvane::cli {

// It serves each method through the pipe's table, as the agent's handler would, but without
// the server's own checks: a command's arguments reach the test as they were sent.
class FakeDaemon final : public Daemon,
                         public Closer,
                         public ipc::Handler,
                         public ipc::UpdateHandler,
                         public ipc::UpdateCheckHandler,
                         public ipc::FarwayHandler {
 public:
  ipc::StatusResult status;
  ipc::SettingsResult settings;
  ipc::AccountsListResult accounts;
  ipc::LoginStatusResult loginStatus;
  // Answers of LoginStatus before loginStatus applies, one per call.
  std::deque<Result<ipc::LoginStatusResult>> loginStatusSequence;
  // Runs at each LoginStatus, before it answers.
  std::function<void()> onLoginStatus;
  ipc::LoginStartResult loginStart;
  ipc::FarwayStatusResult farway;
  std::vector<std::string> logLines;
  // Runs at each GetLogs, before it answers (a test grows the log here).
  std::function<void()> onGetLogs;
  std::map<std::string, Error> errors;  // method → its failure
  ipc::ApplySettingsArgs lastSettings;
  bool closed = false;

  // "Method arg1 arg2" per call.
  std::vector<std::string> calls;
  // The deadline the last Failover was sent with.
  std::optional<TimePoint> failoverDeadline;
  // The deadline the last Stop was sent with.
  std::optional<TimePoint> stopDeadline;

  Status Close() override {
    closed = true;
    return {};
  }

  Result<Json> exchange(const Context& ctx, std::string_view method, const std::optional<Json>& payload) override {
    std::optional<Result<Json>> answer;
    ipc::forEachMethod([&](const auto& m) {
      if (!answer && m.spec.name == method) answer = serve(ctx, m, payload);
    });
    if (!answer) return std::unexpected<Error>(Error(std::string(ipc::ErrTextUnknownMethod)));
    return std::move(*answer);
  }

  Status ApplySettings(const Context&, const ipc::ApplySettingsArgs& a, const ipc::Caller&) override {
    lastSettings = a;
    return record("ApplySettings", {});
  }
  Status Failover(const Context& ctx, const std::string& id) override {
    failoverDeadline = ctx.deadline();
    return record("Failover", {id});
  }
  Result<std::vector<std::string>> GetLogs(const Context&, int64_t n) override {
    auto st = record("GetLogs", {std::to_string(n)});
    if (onGetLogs) onGetLogs();
    return with(std::move(st), logLines);
  }
  Result<ipc::SettingsResult> GetSettings(const Context&) override { return with(record("GetSettings", {}), settings); }
  Result<ipc::StatusResult> GetStatus(const Context&) override { return with(record("GetStatus", {}), status); }
  Result<ipc::AccountsListResult> ListAccounts(const Context&) override {
    return with(record("ListAccounts", {}), accounts);
  }
  Result<ipc::LoginStatusResult> LoginStatus(const Context&) override {
    auto st = record("LoginStatus", {});
    if (onLoginStatus) onLoginStatus();
    if (!loginStatusSequence.empty()) {
      auto r = loginStatusSequence.front();
      loginStatusSequence.pop_front();
      return r;
    }
    return with(st, loginStatus);
  }
  Status Logout(const Context&) override { return record("Logout", {}); }
  Status FarwayEnroll(const Context&) override { return record("FarwayEnroll", {}); }
  Status FarwayRevoke(const Context&, const std::string& reason) override { return record("FarwayRevoke", {reason}); }
  Result<ipc::FarwayStatusResult> FarwayStatus(const Context&) override { return with(record("FarwayStatus", {}), farway); }
  Status FarwaySwitchRegion(const Context&, const std::string& region, const std::string& trigger) override {
    return record("FarwaySwitchRegion", {region, trigger});
  }
  Status RefreshPolicy(const Context&) override { return record("RefreshPolicy", {}); }
  Status RemoveAccount(const Context&, const std::string& id) override { return record("RemoveAccount", {id}); }
  Status SelectExitNode(const Context&, const std::string& id) override { return record("SelectExitNode", {id}); }
  Status SetExitNodeEnabled(const Context&, bool on) override {
    return record("SetExitNodeEnabled", {on ? "true" : "false"});
  }
  Status Start(const Context&) override { return record("Start", {}); }
  Result<ipc::LoginStartResult> StartLogin(const Context&) override { return with(record("StartLogin", {}), loginStart); }
  Result<ipc::LoginStartResult> StartOIDCLogin(const Context&, const std::string& token,
                                               const std::string& tenant) override {
    return with(record("StartOIDCLogin", {token, tenant}), loginStart);
  }
  Result<ipc::LoginStartResult> StartTokenLogin(const Context&, const std::string& token) override {
    return with(record("StartTokenLogin", {token}), loginStart);
  }
  Status Stop(const Context& ctx) override {
    stopDeadline = ctx.deadline();
    return record("Stop", {});
  }
  Status SwitchAccount(const Context&, const std::string& id) override { return record("SwitchAccount", {id}); }
  Status InstallUpdate(const Context&) override { return record("InstallUpdate", {}); }
  Status CheckForUpdate(const Context&) override { return record("CheckForUpdate", {}); }
  Status CancelUpdate(const Context&) override { return record("CancelUpdate", {}); }

 private:
  template <class M>
  Result<Json> serve(const Context& ctx, const M& m, const std::optional<Json>& payload) {
    typename M::Args args{};
    if constexpr (!std::is_same_v<typename M::Args, ipc::NoArgs>) {
      if (payload) (void)ipc::decode(*payload, args);
    }
    auto reply = m.serve(*this, ctx, args, ipc::Caller{});
    if (!reply) return std::unexpected<Error>(reply.error());
    if constexpr (std::is_void_v<typename M::Answer>) {
      return Json(nullptr);
    } else {
      return Json(*reply);
    }
  }

  Status record(const std::string& method, const std::vector<std::string>& args) {
    std::string line = method;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (auto it = errors.find(method); it != errors.end()) return std::unexpected<Error>(it->second);
    return {};
  }
  template <class T>
  static Result<T> with(const Status& st, const T& v) {
    if (!st) return std::unexpected<Error>(st.error());
    return v;
  }
};

}  // namespace torvane::cli
