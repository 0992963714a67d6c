// A Daemon for tests of the commands: answers with what the test set, records each call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/cli/daemon.hpp"

namespace torvane::cli {

class FakeDaemon final : public Daemon, public Closer {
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

  Status Close() override {
    closed = true;
    return {};
  }

  Status ApplySettings(const Context&, const ipc::ApplySettingsArgs& a) override {
    lastSettings = a;
    return record("ApplySettings", {});
  }
  Status Failover(const Context&, const std::string& id) override { return record("Failover", {id}); }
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
  Status Stop(const Context&) override { return record("Stop", {}); }
  Status SwitchAccount(const Context&, const std::string& id) override { return record("SwitchAccount", {id}); }

 private:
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
