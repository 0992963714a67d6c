// The client of the control plane's Farway credential endpoints under
// /v1/agent/kelvo-farway/: credentials for a point of presence in a region, credentials in
// another region, and revocation. The answers hold a WireGuard private key, so nothing of
// an answer's body reaches an error text except a short reason the server wrote for people.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record_codec.hpp"
#include "internal/base/zoned_time.hpp"
#include "internal/farway/posture_report.hpp"
#include "internal/security/http.hpp"
#include "internal/security/transport.hpp"

namespace torvane::farway {

inline const Error ErrUnauthorized{"credentials: unauthorized"};
inline const Error ErrPostureFailed{"credentials: posture failed"};
inline const Error ErrAgentNotFound{"credentials: agent not found"};
inline const Error ErrNoEligiblePoP{"credentials: no eligible pop"};
inline const Error ErrTransient{"credentials: transient"};

inline constexpr Duration DefaultHTTPTimeout = std::chrono::seconds(10);
// The largest answer read: a set of credentials is well under a kilobyte, and the other
// small control-plane answers are capped at the same size.
inline constexpr size_t kMaxResponseBody = 1024 * 1024;
// The longest server-written reason an error text carries.
inline constexpr size_t kMaxReasonLength = 160;

struct IssueRequest {
  Report Posture;
  std::string RegionHint;
  std::string ClientNonce;
};

struct RegionSwitchRequest {
  std::string NewRegion;
  Report Posture;
  std::string ClientNonce;
  std::string Trigger;
};

struct RevokeRequest {
  std::string Reason;
};

struct RevokeResponse {
  std::string AgentID;
  std::optional<TimePoint> RevokedAt;
};

struct IssueResponse {
  std::string PeerID;
  std::string WGPrivateKey;
  std::string WGServerPubkey;
  std::string HMACKeyHex;
  std::string EndpointHostPort;
  std::string PopID;
  std::string PopRegion;
  uint16_t ShardIdx = 0;
  std::string TunnelAddress;
  std::vector<std::string> AllowedIPs;
  std::vector<std::string> DNS;
  // As the control plane wrote it: the status shows it in the offset it was given in.
  std::optional<ZonedTime> ExpiresAt;
  std::string ClientNonce;
  bool operator==(const IssueResponse&) const = default;
};

TORVANE_RECORD_DECLARE(IssueRequest)
TORVANE_RECORD_DECLARE(RegionSwitchRequest)
TORVANE_RECORD_DECLARE(RevokeRequest)
TORVANE_RECORD_DECLARE(RevokeResponse)
TORVANE_RECORD_DECLARE(IssueResponse)

struct CredentialsConfig {
  std::string BaseURL;
  std::string TenantID;
  std::string AgentID;
  std::function<std::string()> TokenFn;
  Duration HTTPTimeout{0};
  // None: a transport without pins (the daemon always passes its pinned one).
  std::shared_ptr<security::Transport> Transport;
};

// What the coordinator needs of the credential endpoints.
class CredentialsAPI {
 public:
  virtual ~CredentialsAPI() = default;
  virtual Result<IssueResponse> Issue(const Context& ctx, const IssueRequest& req) = 0;
  virtual Result<IssueResponse> RegionSwitch(const Context& ctx, const RegionSwitchRequest& req) = 0;
  virtual Result<RevokeResponse> Revoke(const Context& ctx, const std::string& reason) = 0;
};

class CredentialsClient final : public CredentialsAPI {
 public:
  static Result<std::shared_ptr<CredentialsClient>> New(CredentialsConfig cfg);

  Result<IssueResponse> Issue(const Context& ctx, const IssueRequest& req) override;
  Result<IssueResponse> RegionSwitch(const Context& ctx, const RegionSwitchRequest& req) override;
  Result<RevokeResponse> Revoke(const Context& ctx, const std::string& reason) override;

  explicit CredentialsClient(CredentialsConfig cfg);

 private:
  // One request; `decodeInto` (when given) reads a 200 answer's body.
  Status do_(const Context& ctx, const std::string& path, const std::string& body,
             const std::function<Status(std::string_view)>& decodeInto);

  const CredentialsConfig cfg_;
  const security::HTTPClient http_;
};

// The error for a refused answer: the status's sentinel (or none) with a short reason. The
// reason is the "error" or "message" member of a JSON body when that is a short line of
// text; anything else of the body stays out, since it may echo what the agent sent.
Error statusError(int status, std::string_view body);
// The short reason statusError uses; empty when the body offers none.
std::string bodyReason(std::string_view body);

}  // namespace torvane::farway
