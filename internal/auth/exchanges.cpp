#include "internal/auth/exchanges.hpp"

#include <cstdlib>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/cpnet.hpp"

namespace torvane::auth {
namespace {

Result<Json> parseObject(std::string_view body, std::string_view record) {
  auto j = json::parse(body);
  if (!j) return fail(j.error());
  if (!j->is_object() && !j->is_null()) {
    return failf("json: cannot unmarshal {} into Go value of type auth.{}", j->is_array() ? "array" : j->is_string() ? "string" : j->is_boolean() ? "bool" : "number", record);
  }
  return j;
}

template <class T, class Fill>
Result<T> decode(std::string_view body, std::string_view record, Fill fill) {
  auto j = parseObject(body, record);
  if (!j) return fail(j.error());
  T out{};
  if (j->is_null()) return out;
  json::Reader r(*j, record);
  fill(r, out);
  if (auto st = r.finish(); !st) return fail(st.error());
  return out;
}

Status needPinned(const security::HTTPClient& client) {
  if (!client.valid()) return fail(ErrNoPinnedClient);
  return ok();
}

// Encodes, posts and reads at most 1 MiB of the answer.
Result<security::Response> post(const Context& ctx, const security::HTTPClient& client, const std::string& url,
                                 std::optional<std::string> body) {
  const bool hasBody = body.has_value();
  auto req = security::NewRequest("POST", url, std::move(body));
  if (!req) return fail(wrap("create request", req.error()));
  if (hasBody) req->headers.set("Content-Type", "application/json");
  auto resp = client.Do(ctx, *req, kMaxAnswer);
  if (!resp) return fail(wrap("execute request", resp.error()));
  return resp;
}

// A refused token, OIDC or Entra exchange: the server's own message when it sent one.
Error exchangeError(const security::Response& resp) {
  if (auto j = json::parse(resp.body); j && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) return Error(it->get<std::string>());
  }
  return security::serverReturned(resp.status, resp.body);
}

template <class T>
Result<T> tokenExchange(const Context& ctx, const security::HTTPClient& client, const std::string& url,
                        const Json& body, Result<T> (*decodeAnswer)(std::string_view)) {
  if (auto st = needPinned(client); !st) return fail(st.error());
  auto resp = post(ctx, client, url, json::marshal(body));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(exchangeError(*resp));
  auto out = decodeAnswer(resp->body);
  if (!out) return fail(wrap("parse response", out.error()));
  if (out->AuthToken.empty()) return fail("no auth token in response");
  return out;
}

std::string tokenFromEnvironment(const char* valueVar, const char* fileVar) {
  if (std::string v = getenvHook(valueVar); !v.empty()) return std::string(text::trimSpace(v));
  if (std::string path = getenvHook(fileVar); !path.empty()) {
    auto data = files::readFile(path, 1 << 20);
    if (data) return std::string(text::trimSpace(*data));
  }
  return {};
}

}  // namespace

void to_json(Json& j, const DeviceAuthInitRequest& v) {
  j = Json::object();
  json::putOmitEmpty(j, "agent_id", v.AgentID);
}

void to_json(Json& j, const TokenAuthRequest& v) {
  j = Json::object();
  j["token"] = v.Token;
  json::putOmitEmpty(j, "hostname", v.Hostname);
  json::putOmitEmpty(j, "platform", v.Platform);
}

void to_json(Json& j, const OIDCAuthRequest& v) {
  j = Json::object();
  j["token"] = v.Token;
  j["tenant_id"] = v.TenantID;
  json::putOmitEmpty(j, "hostname", v.Hostname);
  json::putOmitEmpty(j, "platform", v.Platform);
}

void to_json(Json& j, const EntraDeviceInfo& v) {
  j = Json::object();
  json::putOmitEmpty(j, "hostname", v.Hostname);
  json::putOmitEmpty(j, "entra_device_id", v.EntraDeviceID);
  json::putOmitEmpty(j, "platform", v.Platform);
}

void to_json(Json& j, const EntraAuthRequest& v) {
  j = Json::object();
  j["entra_token"] = v.EntraToken;
  if (v.DeviceInfo) {
    Json info;
    to_json(info, *v.DeviceInfo);
    j["device_info"] = info;
  }
}

Result<DeviceAuthInitResponse> decodeDeviceAuthInitResponse(std::string_view body) {
  return decode<DeviceAuthInitResponse>(body, "DeviceAuthInitResponse", [](json::Reader& r, DeviceAuthInitResponse& v) {
    r.get("device_code", v.DeviceCode)
        .get("device_token", v.DeviceToken)
        .get("user_code_url", v.UserCodeURL)
        .get("expires_in", v.ExpiresIn)
        .get("poll_interval_sec", v.PollIntervalSec);
  });
}

Result<DeviceAuthPollResponse> decodeDeviceAuthPollResponse(std::string_view body) {
  return decode<DeviceAuthPollResponse>(body, "DeviceAuthPollResponse", [](json::Reader& r, DeviceAuthPollResponse& v) {
    r.get("status", v.Status)
        .get("tenant_id", v.TenantID)
        .get("agent_id", v.AgentID)
        .get("auth_token", v.AuthToken)
        .get("refresh_token", v.RefreshToken)
        .get("expires_at", v.ExpiresAt);
  });
}

Result<TokenAuthResponse> decodeTokenAuthResponse(std::string_view body) {
  return decode<TokenAuthResponse>(body, "TokenAuthResponse", [](json::Reader& r, TokenAuthResponse& v) {
    r.get("status", v.Status)
        .get("agent_id", v.AgentID)
        .get("tenant_id", v.TenantID)
        .get("auth_token", v.AuthToken)
        .get("expires_at", v.ExpiresAt)
        .get("ephemeral", v.Ephemeral);
  });
}

Result<EntraAuthResponse> decodeEntraAuthResponse(std::string_view body) {
  return decode<EntraAuthResponse>(body, "EntraAuthResponse", [](json::Reader& r, EntraAuthResponse& v) {
    r.get("agent_id", v.AgentID).get("tenant_id", v.TenantID).get("auth_token", v.AuthToken);
  });
}

Result<DeviceAuthInitResponse> InitiateDeviceAuth(const std::string& baseURL, const security::HTTPClient& client,
                                                  const DeviceAuthInitRequest* req) {
  if (auto st = needPinned(client); !st) return fail(st.error());
  std::optional<std::string> body;
  if (req != nullptr && !req->AgentID.empty()) {
    Json j;
    to_json(j, *req);
    body = json::marshal(j);
  }
  auto resp = post(Context::background(), client, baseURL + "/v1/agent/auth/device", std::move(body));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(security::serverReturned(resp->status, resp->body));
  auto out = decodeDeviceAuthInitResponse(resp->body);
  if (!out) return fail(wrap("parse response", out.error()));
  return out;
}

Result<DeviceAuthPollResponse> PollDeviceAuth(const Context& ctx, const std::string& baseURL,
                                              const std::string& deviceToken, Duration pollInterval,
                                              const security::HTTPClient& client, Clock& clock) {
  if (auto st = needPinned(client); !st) return fail(st.error());
  if (pollInterval <= Duration::zero()) pollInterval = kDefaultPollInterval;
  Json body = Json::object();
  body["device_token"] = deviceToken;
  const std::string payload = json::marshal(body);
  const std::string url = baseURL + "/v1/agent/auth/device/poll";
  Ticker ticker = clock.newTicker(pollInterval);
  struct StopTicker {
    Ticker& t;
    ~StopTicker() { t.stop(); }
  } stopTicker{ticker};
  for (;;) {
    bool ended = false;
    Select sel;
    sel.recv<TimePoint>(ticker.c(), [](std::optional<TimePoint>) {});
    sel.done(ctx, [&] { ended = true; });
    (void)sel.wait();
    if (ended) return fail(*ctx.err());
    // Every failure short of approval just waits for the next tick.
    auto resp = post(ctx, client, url, payload);
    if (!resp || resp->status != 200) continue;
    auto answer = decodeDeviceAuthPollResponse(resp->body);
    if (answer && answer->Status == "authorized") return answer;
  }
}

Result<DeviceAuthPollResponse> RefreshDeviceAuth(const std::string& baseURL, const std::string& refreshToken,
                                                 const security::HTTPClient& client) {
  if (auto st = needPinned(client); !st) return fail(st.error());
  Json body = Json::object();
  body["refresh_token"] = refreshToken;
  auto req = security::NewRequest("POST", baseURL + "/v1/agent/auth/refresh", json::marshal(body));
  if (!req) return fail(wrap("create refresh request", req.error()));
  req->headers.set("Content-Type", "application/json");
  auto resp = client.Do(Context::background(), *req, kMaxAnswer);
  if (!resp) return fail(wrap("execute refresh request", resp.error()));
  if (resp->status != 200) return fail(security::serverReturned(resp->status, resp->body));
  auto out = decodeDeviceAuthPollResponse(resp->body);
  if (!out) return fail(wrap("parse refresh response", out.error()));
  return out;
}

Result<TokenAuthResponse> TokenAuth(const Context& ctx, const std::string& baseURL, const std::string& token,
                                    const std::string& hostname, const security::HTTPClient& client,
                                    const std::string& platform) {
  Json body;
  to_json(body, TokenAuthRequest{token, hostname, platform});
  return tokenExchange<TokenAuthResponse>(ctx, client, baseURL + "/v1/agent/auth/token", body,
                                          decodeTokenAuthResponse);
}

Result<OIDCAuthResponse> OIDCAuth(const Context& ctx, const std::string& baseURL, const std::string& token,
                                  const std::string& tenantID, const security::HTTPClient& client,
                                  const std::string& hostname, const std::string& platform) {
  Json body;
  to_json(body, OIDCAuthRequest{token, tenantID, hostname, platform});
  return tokenExchange<OIDCAuthResponse>(ctx, client, baseURL + "/v1/agent/auth/oidc", body, decodeTokenAuthResponse);
}

Result<EntraAuthResponse> EntraAuth(const Context& ctx, const std::string& baseURL, const std::string& entraToken,
                                    const EntraDeviceInfo* info, const security::HTTPClient& client) {
  EntraAuthRequest req{entraToken, info != nullptr ? std::make_shared<EntraDeviceInfo>(*info) : nullptr};
  Json body;
  to_json(body, req);
  return tokenExchange<EntraAuthResponse>(ctx, client, baseURL + "/v1/agent/auth/entra", body,
                                          decodeEntraAuthResponse);
}

std::string defaultGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

Result<std::string> defaultHostName() { return platform::hostName(); }

std::string GetHostname() {
  auto h = hostNameHook();
  if (!h || h->empty()) return "unknown";
  return *h;
}

std::string LoadEnrollmentToken() { return tokenFromEnvironment("TORVANE_ENROLLMENT_TOKEN", "TORVANE_ENROLLMENT_TOKEN_FILE"); }

std::string LoadOIDCToken() { return tokenFromEnvironment("TORVANE_OIDC_TOKEN", "TORVANE_OIDC_TOKEN_FILE"); }

std::string LoadTenantID() { return std::string(text::trimSpace(getenvHook("TORVANE_TENANT_ID"))); }

}  // namespace torvane::auth
