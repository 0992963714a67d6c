#include "internal/daemon/ipc_handler.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "internal/config/config.hpp"
#include "internal/security/pins.hpp"

namespace torvane::daemon {
Result<ipc::StatusResult> IPCHandler::GetStatus(const Context&) { return d_.GetStatus(); }

Result<ipc::SettingsResult> IPCHandler::GetSettings(const Context&) {
  auto cfg = config::Load(d_.cfgPath);
  if (!cfg) return fail(wrap("load config", cfg.error()));
  ipc::SettingsResult s;
  s.LogLevel = cfg->LogLevel;
  s.LaunchOnStartup = cfg->Preferences.LaunchOnStartup;
  s.AutoConnect = cfg->Preferences.AutoConnect;
  if (auto rt = d_.runtime()) {
    if (auto policy = rt->devicePolicy.inForce()) copyEnforcedPolicy(*policy, s);
  }
  return s;
}

Status IPCHandler::ApplySettings(const Context&, const ipc::ApplySettingsArgs& args, const ipc::Caller& caller) {
  auto cfg = config::Load(d_.cfgPath);
  if (!cfg) return fail(cfg.error());
  if (!args.LogLevel.empty()) cfg->LogLevel = args.LogLevel;
  if (args.TLSPins) {
    if (args.TLSPins->empty() && !cfg->Security.TLSPins.empty()) return fail(ErrCannotClearPins);
    if (*args.TLSPins != cfg->Security.TLSPins && !caller.administrator) {
      d_.logger->warn("ApplySettings refused a TLS pin change from a non-administrator", {{"uid", caller.peer.uid}});
      return fail(ErrPinsNeedAdministrator);
    }
    // A malformed pin saved here would only fail the next connect, long after the request
    // that wrote it was answered as a success.
    if (*args.TLSPins != cfg->Security.TLSPins) {
      if (auto parsed = security::parsePins(*args.TLSPins); !parsed) return fail(wrap("TLS pins", parsed.error()));
    }
    cfg->Security.TLSPins = *args.TLSPins;
  }
  if (args.LaunchOnStartup) cfg->Preferences.LaunchOnStartup = *args.LaunchOnStartup;
  if (args.AutoConnect) cfg->Preferences.AutoConnect = *args.AutoConnect;
  if (auto st = config::Save(d_.cfgPath, *cfg); !st) return st;
  if (auto rt = d_.runtime()) {
    rt->SetTrustPolicyStatus(cfg->Security);
    // The new pins take effect in the engine's fresh run.
    rt->RestartEngine();
  }
  return ok();
}

Result<std::vector<std::string>> tailLogFile(const std::string& path, int64_t tail) {
  if (tail <= 0) tail = kDefaultLogTail;
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(systemError("open " + path, errno));
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return fail(Error("seek " + path + ": failed"));
  std::streamoff from = size > kMaxLogReadBytes ? size - kMaxLogReadBytes : 0;
  in.seekg(from);
  std::string data(static_cast<size_t>(size - from), '\0');
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    return fail(Error("read " + path + ": failed"));
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(data.substr(start));
      break;
    }
    lines.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() > static_cast<size_t>(tail)) lines.erase(lines.begin(), lines.end() - tail);
  return lines;
}

Result<std::vector<std::string>> IPCHandler::GetLogs(const Context&, int64_t tail) {
  return tailLogFile(d_.logFilePath(), tail);
}

Status IPCHandler::Failover(const Context&, const std::string& gatewayID) {
  auto rt = d_.runtime();
  if (!rt) return fail(ErrFailoverNotReady);
  if (!rt->activeFailoverSupervisor()) return fail(ErrFailoverNotReady);
  // The session loop moves the routes and logs the outcome.
  return rt->FailoverToGateway(gatewayID);
}

Status IPCHandler::Start(const Context&) {
  d_.logger->info("Start command received via IPC");
  auto rt = d_.runtime();
  if (!rt) {
    d_.logger->warn("Start called but runtime is nil");
    return ok();
  }
  if (auto st = rt->StartEngineUser(); !st) {
    d_.logger->warn("StartEngineUser blocked", {{"error", st.error()}});
    return st;
  }
  d_.logger->info("StartEngine called");
  return ok();
}

// A user's disconnect also takes the Farway egress down; the revoke runs on its own, so the
// answer does not wait for the control plane.
Status IPCHandler::Stop(const Context&) {
  d_.logger->info("Stop command received via IPC");
  auto rt = d_.runtime();
  if (!rt) return ok();
  if (auto st = rt->StopEngine(true); !st) {
    d_.logger->warn("StopEngine blocked", {{"error", st.error()}});
    return st;
  }
  d_.logger->info("StopEngine called");
  d_.standDownFarwayInBackground();
  return ok();
}

Status IPCHandler::RefreshPolicy(const Context&) {
  d_.logger->info("RefreshPolicy requested via IPC");
  auto rt = d_.runtime();
  if (!rt) return fail(ErrRuntimeNotInitialized);
  rt->RestartEngine();
  return ok();
}

Result<ipc::AccountsListResult> IPCHandler::ListAccounts(const Context& ctx) { return d_.ListAccounts(ctx); }
Result<ipc::LoginStatusResult> IPCHandler::LoginStatus(const Context& ctx) { return d_.LoginStatus(ctx); }
Status IPCHandler::Logout(const Context& ctx) { return d_.Logout(ctx); }
Status IPCHandler::RemoveAccount(const Context& ctx, const std::string& accountID) {
  return d_.RemoveAccount(ctx, accountID);
}
Status IPCHandler::SelectExitNode(const Context& ctx, const std::string& exitNodeID) {
  return d_.SelectExitNode(ctx, exitNodeID);
}
Status IPCHandler::SetExitNodeEnabled(const Context& ctx, bool enabled) { return d_.SetExitNodeEnabled(ctx, enabled); }
Result<ipc::LoginStartResult> IPCHandler::StartLogin(const Context& ctx) { return d_.StartLogin(ctx); }
Result<ipc::LoginStartResult> IPCHandler::StartOIDCLogin(const Context& ctx, const std::string& token,
                                                         const std::string& tenantID) {
  return d_.StartOIDCLogin(ctx, token, tenantID);
}
Result<ipc::LoginStartResult> IPCHandler::StartTokenLogin(const Context& ctx, const std::string& token) {
  return d_.StartTokenLogin(ctx, token);
}
Status IPCHandler::SwitchAccount(const Context& ctx, const std::string& accountID) {
  return d_.SwitchAccount(ctx, accountID);
}

StartIPCFunc PipeServer(ipc::ServerOptions opts) {
  return [opts](log::LoggerPtr logger, Daemon& d) -> Result<StopIPCFunc> {
    // The server keeps the handler for as long as a request runs, after its stop too.
    auto stop = ipc::StartServerWithHandler(std::move(logger), std::make_shared<IPCHandler>(d), opts);
    if (!stop) return fail(stop.error());
    return StopIPCFunc(std::move(*stop));
  };
}

}  // namespace torvane::daemon
