// The sign-in exchanges against /v1/agent/auth/: the device authorization flow, the refresh
// of its token, and the enrolment-token, OIDC and Entra exchanges. Plain functions over the
// caller's pinned HTTP client; they keep no state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"
#include "internal/security/http.hpp"

namespace torvane::auth {

using Json = json::Json;

inline constexpr size_t kMaxAnswer = 1024 * 1024;
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(2);

// A client built without the pinned transport (a default HTTPClient) is refused: a sign-in
// must never travel over an unpinned connection.
inline const Error ErrNoPinnedClient{"sign-in needs the pinned HTTP client"};
// In the chain of a refused refresh whose answer's OAuth `error` code says the refresh token
// itself is no good (invalid_grant and its variants): asking again cannot succeed.
inline const Error ErrInvalidGrant{"invalid_grant"};

struct DeviceAuthInitRequest {
  std::string AgentID;  // a device that signs in again
};

struct DeviceAuthInitResponse {
  std::string DeviceCode;
  std::string DeviceToken;
  std::string UserCodeURL;
  int64_t ExpiresIn = 0;
  int64_t PollIntervalSec = 0;
  bool operator==(const DeviceAuthInitResponse&) const = default;
};

struct DeviceAuthPollResponse {
  std::string Status;
  std::string TenantID;
  std::string AgentID;
  std::string AuthToken;
  std::string RefreshToken;
  std::string ExpiresAt;  // RFC 3339
  bool operator==(const DeviceAuthPollResponse&) const = default;
};

struct TokenAuthRequest {
  std::string Token;
  std::string Hostname;
  std::string Platform;
};

struct TokenAuthResponse {
  std::string Status;
  std::string AgentID;
  std::string TenantID;
  std::string AuthToken;
  std::string ExpiresAt;
  bool Ephemeral = false;
  bool operator==(const TokenAuthResponse&) const = default;
};

struct OIDCAuthRequest {
  std::string Token;
  std::string TenantID;
  std::string Hostname;
  std::string Platform;
};

using OIDCAuthResponse = TokenAuthResponse;

struct EntraDeviceInfo {
  std::string Hostname;
  std::string EntraDeviceID;
  std::string Platform;
};

struct EntraAuthRequest {
  std::string EntraToken;
  std::shared_ptr<EntraDeviceInfo> DeviceInfo;
};

struct EntraAuthResponse {
  std::string AgentID;
  std::string TenantID;
  std::string AuthToken;
  bool operator==(const EntraAuthResponse&) const = default;
};

TORVANE_RECORD_DECLARE(DeviceAuthInitRequest)
TORVANE_RECORD_DECLARE(DeviceAuthInitResponse)
TORVANE_RECORD_DECLARE(DeviceAuthPollResponse)
TORVANE_RECORD_DECLARE(TokenAuthRequest)
TORVANE_RECORD_DECLARE(TokenAuthResponse)
TORVANE_RECORD_DECLARE(OIDCAuthRequest)
TORVANE_RECORD_DECLARE(EntraDeviceInfo)
TORVANE_RECORD_DECLARE(EntraAuthRequest)
TORVANE_RECORD_DECLARE(EntraAuthResponse)
Result<DeviceAuthInitResponse> decodeDeviceAuthInitResponse(std::string_view body);
Result<DeviceAuthPollResponse> decodeDeviceAuthPollResponse(std::string_view body);
Result<TokenAuthResponse> decodeTokenAuthResponse(std::string_view body);
Result<EntraAuthResponse> decodeEntraAuthResponse(std::string_view body);

// POST /v1/agent/auth/device; a body only for a request with an agent id.
Result<DeviceAuthInitResponse> InitiateDeviceAuth(const std::string& baseURL, const security::HTTPClient& client,
                                                  const DeviceAuthInitRequest* req);
// Polls every interval (2 s when not positive), the first time one interval after the start,
// until the answer's status is exactly "authorized" or ctx ends.
Result<DeviceAuthPollResponse> PollDeviceAuth(const Context& ctx, const std::string& baseURL,
                                              const std::string& deviceToken, Duration pollInterval,
                                              const security::HTTPClient& client, Clock& clock = systemClock());
Result<DeviceAuthPollResponse> RefreshDeviceAuth(const std::string& baseURL, const std::string& refreshToken,
                                                 const security::HTTPClient& client);
Result<TokenAuthResponse> TokenAuth(const Context& ctx, const std::string& baseURL, const std::string& token,
                                    const std::string& hostname, const security::HTTPClient& client,
                                    const std::string& platform);
Result<OIDCAuthResponse> OIDCAuth(const Context& ctx, const std::string& baseURL, const std::string& token,
                                  const std::string& tenantID, const security::HTTPClient& client,
                                  const std::string& hostname, const std::string& platform);
Result<EntraAuthResponse> EntraAuth(const Context& ctx, const std::string& baseURL, const std::string& entraToken,
                                    const EntraDeviceInfo* info, const security::HTTPClient& client);

// The environment's sign-in material and the host name.
std::string GetHostname();
std::string LoadEnrollmentToken();
std::string LoadOIDCToken();
std::string LoadTenantID();

// Seams: the environment ("" for unset) and the host name.
std::string defaultGetenv(const char* name);
inline std::function<std::string(const char*)> getenvHook = defaultGetenv;
Result<std::string> defaultHostName();
inline std::function<Result<std::string>()> hostNameHook = defaultHostName;

}  // namespace torvane::auth
