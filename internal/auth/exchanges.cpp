#include "internal/auth/exchanges.hpp"

#include <algorithm>
#include <cstdlib>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/platform/hostname.hpp"

namespace torvane::auth {

// Bodies and answers only this file builds or reads.
struct DeviceAuthPollRequest {
  std::string DeviceToken;
};
struct RefreshRequest {
  std::string RefreshToken;
};
// A refused exchange's answer.
struct ErrorAnswer {
  std::string Error;
};
TORVANE_RECORD_DECLARE(DeviceAuthPollRequest)
TORVANE_RECORD_DECLARE(RefreshRequest)
TORVANE_RECORD_DECLARE(ErrorAnswer)

using json::always;
using json::omit;

// The agent only writes the requests and only reads the answers; each has one table all the same.

TORVANE_RECORD_DEFINE(DeviceAuthInitRequest, "auth.DeviceAuthInitRequest", [](auto& r, auto&& f) {
  f("agent_id", r.AgentID, omit);
})

TORVANE_RECORD_DEFINE(DeviceAuthInitResponse, "auth.DeviceAuthInitResponse", [](auto& r, auto&& f) {
  f("device_code", r.DeviceCode, always);
  f("device_token", r.DeviceToken, always);
  f("user_code_url", r.UserCodeURL, always);
  f("expires_in", r.ExpiresIn, always);
  f("poll_interval_sec", r.PollIntervalSec, always);
})

TORVANE_RECORD_DEFINE(DeviceAuthPollRequest, "auth.DeviceAuthPollRequest", [](auto& r, auto&& f) {
  f("device_token", r.DeviceToken, always);
})

TORVANE_RECORD_DEFINE(DeviceAuthPollResponse, "auth.DeviceAuthPollResponse", [](auto& r, auto&& f) {
  f("status", r.Status, always);
  f("tenant_id", r.TenantID, always);
  f("agent_id", r.AgentID, always);
  f("auth_token", r.AuthToken, always);
  f("refresh_token", r.RefreshToken, always);
  f("expires_at", r.ExpiresAt, always);
})

TORVANE_RECORD_DEFINE(RefreshRequest, "auth.RefreshRequest", [](auto& r, auto&& f) {
  f("refresh_token", r.RefreshToken, always);
})

TORVANE_RECORD_DEFINE(TokenAuthRequest, "auth.TokenAuthRequest", [](auto& r, auto&& f) {
  f("token", r.Token, always);
  f("hostname", r.Hostname, omit);
  f("platform", r.Platform, omit);
})

TORVANE_RECORD_DEFINE(TokenAuthResponse, "auth.TokenAuthResponse", [](auto& r, auto&& f) {
  f("status", r.Status, always);
  f("agent_id", r.AgentID, always);
  f("tenant_id", r.TenantID, always);
  f("auth_token", r.AuthToken, always);
  f("expires_at", r.ExpiresAt, always);
  f("ephemeral", r.Ephemeral, always);
})

TORVANE_RECORD_DEFINE(OIDCAuthRequest, "auth.OIDCAuthRequest", [](auto& r, auto&& f) {
  f("token", r.Token, always);
  f("tenant_id", r.TenantID, always);
  f("hostname", r.Hostname, omit);
  f("platform", r.Platform, omit);
})

TORVANE_RECORD_DEFINE(EntraDeviceInfo, "auth.EntraDeviceInfo", [](auto& r, auto&& f) {
  f("hostname", r.Hostname, omit);
  f("entra_device_id", r.EntraDeviceID, omit);
  f("platform", r.Platform, omit);
})

TORVANE_RECORD_DEFINE(EntraAuthRequest, "auth.EntraAuthRequest", [](auto& r, auto&& f) {
  f("entra_token", r.EntraToken, always);
  f("device_info", r.DeviceInfo, omit);
})

TORVANE_RECORD_DEFINE(EntraAuthResponse, "auth.EntraAuthResponse", [](auto& r, auto&& f) {
  f("agent_id", r.AgentID, always);
  f("tenant_id", r.TenantID, always);
  f("auth_token", r.AuthToken, always);
})

TORVANE_RECORD_DEFINE(ErrorAnswer, "auth.ErrorAnswer", [](auto& r, auto&& f) {
  f("error", r.Error, omit);
})

namespace {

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
  if (auto body = json::unmarshalRecord<ErrorAnswer>(resp.body); body && !body->Error.empty()) {
    return Error(body->Error, HTTPStatus{resp.status});
  }
  return security::serverReturned(resp.status, resp.body);
}

// OAuth `error` codes, lower-cased, with which servers refuse a refresh token for good.
constexpr std::string_view kInvalidGrantCodes[] = {"invalid_grant", "invalid_refresh_token", "invalid refresh token"};

// A refused refresh: the status and body as always, and ErrInvalidGrant in the chain when the
// answer's `error` code says so, decoded here once so no caller reads the text.
Error refreshRefused(const security::Response& resp) {
  if (auto body = json::unmarshalRecord<ErrorAnswer>(resp.body); body) {
    const std::string code = text::toLower(body->Error);
    if (std::find(std::begin(kInvalidGrantCodes), std::end(kInvalidGrantCodes), code) != std::end(kInvalidGrantCodes)) {
      return security::serverReturned(resp.status, resp.body, ErrInvalidGrant);
    }
  }
  return security::serverReturned(resp.status, resp.body);
}

template <class T>
Result<T> tokenExchange(const Context& ctx, const security::HTTPClient& client, const std::string& url,
                        const std::string& body, Result<T> (*decodeAnswer)(std::string_view)) {
  if (auto st = needPinned(client); !st) return fail(st.error());
  auto resp = post(ctx, client, url, body);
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

Result<DeviceAuthInitResponse> decodeDeviceAuthInitResponse(std::string_view body) {
  return json::unmarshalRecord<DeviceAuthInitResponse>(body);
}

Result<DeviceAuthPollResponse> decodeDeviceAuthPollResponse(std::string_view body) {
  return json::unmarshalRecord<DeviceAuthPollResponse>(body);
}

Result<TokenAuthResponse> decodeTokenAuthResponse(std::string_view body) {
  return json::unmarshalRecord<TokenAuthResponse>(body);
}

Result<EntraAuthResponse> decodeEntraAuthResponse(std::string_view body) {
  return json::unmarshalRecord<EntraAuthResponse>(body);
}

Result<DeviceAuthInitResponse> InitiateDeviceAuth(const std::string& baseURL, const security::HTTPClient& client,
                                                  const DeviceAuthInitRequest* req) {
  if (auto st = needPinned(client); !st) return fail(st.error());
  std::optional<std::string> body;
  if (req != nullptr && !req->AgentID.empty()) {
    body = json::marshalRecord(*req);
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
  const std::string payload = json::marshalRecord(DeviceAuthPollRequest{deviceToken});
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
  auto req = security::NewRequest("POST", baseURL + "/v1/agent/auth/refresh",
                                  json::marshalRecord(RefreshRequest{refreshToken}));
  if (!req) return fail(wrap("create refresh request", req.error()));
  req->headers.set("Content-Type", "application/json");
  auto resp = client.Do(Context::background(), *req, kMaxAnswer);
  if (!resp) return fail(wrap("execute refresh request", resp.error()));
  if (resp->status != 200) return fail(refreshRefused(*resp));
  auto out = decodeDeviceAuthPollResponse(resp->body);
  if (!out) return fail(wrap("parse refresh response", out.error()));
  return out;
}

Result<TokenAuthResponse> TokenAuth(const Context& ctx, const std::string& baseURL, const std::string& token,
                                    const std::string& hostname, const security::HTTPClient& client,
                                    const std::string& platform) {
  const std::string body = json::marshalRecord(TokenAuthRequest{token, hostname, platform});
  return tokenExchange<TokenAuthResponse>(ctx, client, baseURL + "/v1/agent/auth/token", body,
                                          decodeTokenAuthResponse);
}

Result<OIDCAuthResponse> OIDCAuth(const Context& ctx, const std::string& baseURL, const std::string& token,
                                  const std::string& tenantID, const security::HTTPClient& client,
                                  const std::string& hostname, const std::string& platform) {
  const std::string body = json::marshalRecord(OIDCAuthRequest{token, tenantID, hostname, platform});
  return tokenExchange<OIDCAuthResponse>(ctx, client, baseURL + "/v1/agent/auth/oidc", body, decodeTokenAuthResponse);
}

Result<EntraAuthResponse> EntraAuth(const Context& ctx, const std::string& baseURL, const std::string& entraToken,
                                    const EntraDeviceInfo* info, const security::HTTPClient& client) {
  EntraAuthRequest req{entraToken, info != nullptr ? std::make_shared<EntraDeviceInfo>(*info) : nullptr};
  return tokenExchange<EntraAuthResponse>(ctx, client, baseURL + "/v1/agent/auth/entra", json::marshalRecord(req),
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
