#include "internal/ipcclient/client.hpp"

#include <chrono>

#include <fmt/format.h>

namespace torvane::ipcclient {
namespace {

TimePoint deadlineOf(const Context& ctx, Duration bound) {
  if (auto d = ctx.deadline()) return *d;
  return std::chrono::system_clock::now() + bound;
}

Json object(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json j = Json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return j;
}

}  // namespace

Result<std::unique_ptr<Client>> Dial(const Context& ctx, DialOptions opts) {
  std::string path = opts.path.empty() ? platform::agentSocketPath() : opts.path;
  auto conn = platform::dialLocal(path, deadlineOf(ctx, kDialBound));
  if (!conn) return fail(wrap("dial pipe", conn.error()));
  if (opts.serverUID) {
    auto server = conn->peerCredentials();
    if (!server) return fail(wrap("dial pipe", server.error()));
    if (server->uid != *opts.serverUID) {
      return fail(Error(fmt::format("dial pipe: {} is served by uid {}, not by the agent's uid {}", path, server->uid,
                                    *opts.serverUID)));
    }
  }
  return std::make_unique<Client>(std::move(*conn));
}

Status Client::Close() {
  if (closed_.exchange(true)) return fail(ErrClientClosed);
  // Shutting down wakes a call blocked in a read; the descriptor itself goes with the Client.
  conn_.shutdown();
  return ok();
}

Result<std::string> Client::readLineLocked(TimePoint deadline) {
  size_t scanned = 0;
  for (;;) {
    if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      if (nl >= kMaxAnswerBytes) {
        buffer_.clear();
        return fail(ErrAnswerTooLong);
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    scanned = buffer_.size();
    if (buffer_.size() >= kMaxAnswerBytes) {
      buffer_.clear();
      return fail(ErrAnswerTooLong);
    }
    char chunk[4096];
    auto n = conn_.read(chunk, sizeof chunk, deadline);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrEOF);
    buffer_.append(chunk, *n);
  }
}

Status Client::call(const Context& ctx, std::string_view method, const std::optional<Json>& payload, Json* out) {
  MutexLock lk(mu_);
  if (closed_.load()) return fail(ErrClientClosed);
  ipc::Request req;
  req.ID = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  req.Method = method;
  req.Payload = payload;
  std::string line = ipc::marshal(req);
  line.push_back('\n');
  if (auto st = conn_.writeAll(line, deadlineOf(ctx, kExchangeBound)); !st) {
    // A server that turned the connection away may have said why before it closed (too many
    // connections): its words tell the user more than the broken pipe does.
    if (errors::is(st.error(), platform::ErrConnectionReset)) {
      if (auto said = readLineLocked(std::chrono::system_clock::now())) {
        auto resp = ipc::unmarshal<ipc::Response>(*said);
        if (resp && !resp->OK && !resp->Error.empty()) return fail(Error(resp->Error));
      }
    }
    return st;
  }

  auto answer = readLineLocked(deadlineOf(ctx, kExchangeBound));
  if (!answer) return fail(answer.error());
  auto resp = ipc::unmarshal<ipc::Response>(*answer);
  if (!resp) return fail(resp.error());
  if (!resp->OK) return fail(Error(resp->Error));
  if (out != nullptr && resp->Result) *out = std::move(*resp->Result);
  return ok();
}

template <class T>
Result<T> Client::callFor(const Context& ctx, std::string_view method, const std::optional<Json>& payload) {
  Json result;
  if (auto st = call(ctx, method, payload, &result); !st) return fail(st.error());
  T out{};
  if (!result.is_null()) {
    if (auto st = ipc::decode(result, out); !st) return fail(st.error());
  }
  return out;
}

Status Client::ApplySettings(const Context& ctx, const ipc::ApplySettingsArgs& args) {
  return call(ctx, "ApplySettings", Json(args), nullptr);
}
Status Client::CancelUpdate(const Context& ctx) { return call(ctx, "CancelUpdate", std::nullopt, nullptr); }
Status Client::CheckForUpdate(const Context& ctx) { return call(ctx, "CheckForUpdate", std::nullopt, nullptr); }
Status Client::Failover(const Context& ctx, const std::string& gatewayID) {
  return call(ctx, "Failover", object({{"gateway_id", gatewayID}}), nullptr);
}
Status Client::FarwayEnroll(const Context& ctx) { return call(ctx, "FarwayEnroll", std::nullopt, nullptr); }
Status Client::FarwayRevoke(const Context& ctx, const std::string& reason) {
  return call(ctx, "FarwayRevoke", Json(ipc::FarwayRevokeArgs{reason}), nullptr);
}
Result<ipc::FarwayStatusResult> Client::FarwayStatus(const Context& ctx) {
  return callFor<ipc::FarwayStatusResult>(ctx, "FarwayStatus", std::nullopt);
}
Status Client::FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) {
  return call(ctx, "FarwaySwitchRegion", Json(ipc::FarwaySwitchRegionArgs{region, trigger}), nullptr);
}
Result<std::vector<std::string>> Client::GetLogs(const Context& ctx, int64_t tail) {
  Json result;
  if (auto st = call(ctx, "GetLogs", object({{"tail", tail}}), &result); !st) return fail(st.error());
  std::vector<std::string> lines;
  if (result.is_null()) return lines;
  if (!result.is_array()) return fail(Error("json: cannot unmarshal " + std::string(result.type_name()) +
                                            " into Go value of type []string"));
  for (const auto& l : result) {
    if (!l.is_string()) return fail(Error("json: cannot unmarshal " + std::string(l.type_name()) +
                                          " into Go value of type string"));
    lines.push_back(l.get<std::string>());
  }
  return lines;
}
Result<ipc::SettingsResult> Client::GetSettings(const Context& ctx) {
  return callFor<ipc::SettingsResult>(ctx, "GetSettings", std::nullopt);
}
Result<ipc::StatusResult> Client::GetStatus(const Context& ctx) {
  return callFor<ipc::StatusResult>(ctx, "GetStatus", std::nullopt);
}
Status Client::InstallUpdate(const Context& ctx) { return call(ctx, "InstallUpdate", std::nullopt, nullptr); }
Result<ipc::AccountsListResult> Client::ListAccounts(const Context& ctx) {
  return callFor<ipc::AccountsListResult>(ctx, "ListAccounts", std::nullopt);
}
Result<ipc::LoginStatusResult> Client::LoginStatus(const Context& ctx) {
  return callFor<ipc::LoginStatusResult>(ctx, "LoginStatus", std::nullopt);
}
Status Client::Logout(const Context& ctx) { return call(ctx, "Logout", std::nullopt, nullptr); }
Status Client::RefreshPolicy(const Context& ctx) { return call(ctx, "RefreshPolicy", std::nullopt, nullptr); }
Status Client::RemoveAccount(const Context& ctx, const std::string& accountID) {
  return call(ctx, "RemoveAccount", object({{"account_id", accountID}}), nullptr);
}
Status Client::SelectExitNode(const Context& ctx, const std::string& exitNodeID) {
  return call(ctx, "SelectExitNode", object({{"exit_node_id", exitNodeID}}), nullptr);
}
Status Client::SetExitNodeEnabled(const Context& ctx, bool enabled) {
  return call(ctx, "SetExitNodeEnabled", object({{"enabled", enabled}}), nullptr);
}
Status Client::Start(const Context& ctx) { return call(ctx, "Start", std::nullopt, nullptr); }
Result<ipc::LoginStartResult> Client::StartLogin(const Context& ctx) {
  return callFor<ipc::LoginStartResult>(ctx, "StartLogin", std::nullopt);
}
Result<ipc::LoginStartResult> Client::StartOIDCLogin(const Context& ctx, const std::string& token,
                                                     const std::string& tenantID) {
  // Keys of a built payload go in sorted order.
  Json payload = Json::object();
  if (!tenantID.empty()) payload["tenant_id"] = tenantID;
  payload["token"] = token;
  return callFor<ipc::LoginStartResult>(ctx, "StartOIDCLogin", payload);
}
Result<ipc::LoginStartResult> Client::StartTokenLogin(const Context& ctx, const std::string& token) {
  return callFor<ipc::LoginStartResult>(ctx, "StartTokenLogin", object({{"token", token}}));
}
Status Client::Stop(const Context& ctx) { return call(ctx, "Stop", std::nullopt, nullptr); }
Status Client::SwitchAccount(const Context& ctx, const std::string& accountID) {
  return call(ctx, "SwitchAccount", object({{"account_id", accountID}}), nullptr);
}

}  // namespace torvane::ipcclient
