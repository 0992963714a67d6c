#include "internal/farway/credentials.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace torvane::farway {

using json::always;
using json::omit;

TORVANE_RECORD_DEFINE(IssueRequest, "credentials.IssueRequest", [](auto& r, auto&& f) {
  f("posture", r.Posture, always);
  f("region_hint", r.RegionHint, omit);
  f("client_nonce", r.ClientNonce, always);
})

TORVANE_RECORD_DEFINE(RegionSwitchRequest, "credentials.RegionSwitchRequest", [](auto& r, auto&& f) {
  f("new_region", r.NewRegion, always);
  f("posture", r.Posture, always);
  f("client_nonce", r.ClientNonce, always);
  f("trigger", r.Trigger, always);
})

TORVANE_RECORD_DEFINE(RevokeRequest, "credentials.RevokeRequest", [](auto& r, auto&& f) {
  f("reason", r.Reason, always);
})

TORVANE_RECORD_DEFINE(RevokeResponse, "credentials.RevokeResponse", [](auto& r, auto&& f) {
  f("agent_id", r.AgentID, always);
  f("revoked_at", r.RevokedAt, always);
})

TORVANE_RECORD_DEFINE(IssueResponse, "credentials.IssueResponse", [](auto& r, auto&& f) {
  f("peer_id", r.PeerID, always);
  f("wg_private_key", r.WGPrivateKey, always);
  f("wg_server_pubkey", r.WGServerPubkey, always);
  f("hmac_key_hex", r.HMACKeyHex, always);
  f("endpoint_host_port", r.EndpointHostPort, always);
  f("pop_id", r.PopID, always);
  f("pop_region", r.PopRegion, always);
  f("shard_idx", r.ShardIdx, always);
  f("tunnel_address", r.TunnelAddress, omit);
  f("allowed_ips", r.AllowedIPs, always);
  f("dns", r.DNS, omit);
  f("expires_at", r.ExpiresAt, always);
  f("client_nonce", r.ClientNonce, omit);
})

namespace {

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool shortPlainLine(std::string_view s) {
  if (s.empty() || s.size() > kMaxReasonLength || !text::validUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string bodyReason(std::string_view body) {
  auto j = json::parse(body);
  if (!j || !j->is_object()) return {};
  for (const char* key : {"error", "message"}) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) continue;
    std::string s(text::trimSpace(it->get_ref<const std::string&>()));
    if (shortPlainLine(s)) return s;
  }
  return {};
}

Error statusError(int status, std::string_view body) {
  const std::string reason = bodyReason(body);
  auto withReason = [&](std::string head) { return reason.empty() ? head : head + ": " + reason; };
  const HTTPStatus hs{status};
  switch (status) {
    case 401: return Error(withReason(ErrUnauthorized.message()), hs, ErrUnauthorized);
    case 403: return Error(withReason(ErrPostureFailed.message()), hs, ErrPostureFailed);
    case 404: return Error(withReason(ErrAgentNotFound.message()), hs, ErrAgentNotFound);
    case 503: return Error(withReason(ErrNoEligiblePoP.message()), hs, ErrNoEligiblePoP);
    default: break;
  }
  if (status >= 500) return Error(withReason(fmt::format("{}: status {}", ErrTransient.message(), status)), hs, ErrTransient);
  return Error(withReason(fmt::format("unexpected status {}", status)), hs);
}

Result<std::shared_ptr<CredentialsClient>> CredentialsClient::New(CredentialsConfig cfg) {
  if (cfg.BaseURL.empty()) return fail("credentials: BaseURL required");
  if (cfg.TenantID.empty() || cfg.AgentID.empty()) return fail("credentials: TenantID + AgentID required");
  if (!cfg.TokenFn) return fail("credentials: TokenFn required");
  return std::make_shared<CredentialsClient>(std::move(cfg));
}

namespace {

security::HTTPClient httpClientFor(const CredentialsConfig& cfg) {
  auto transport = cfg.Transport ? cfg.Transport : std::make_shared<security::Transport>();
  return security::HTTPClient(std::move(transport),
                              cfg.HTTPTimeout > Duration::zero() ? cfg.HTTPTimeout : DefaultHTTPTimeout);
}

}  // namespace

CredentialsClient::CredentialsClient(CredentialsConfig cfg) : cfg_(std::move(cfg)), http_(httpClientFor(cfg_)) {}

Status CredentialsClient::do_(const Context& ctx, const std::string& path, const std::string& body,
                              const std::function<Status(std::string_view)>& decodeInto) {
  auto req = security::NewRequest("POST", trimSlash(cfg_.BaseURL) + path, body);
  if (!req) return fail(req.error());
  req->headers.set("Content-Type", "application/json");
  req->headers.set("Accept", "application/json");
  if (std::string token = cfg_.TokenFn(); !token.empty()) req->headers.set("Authorization", "Bearer " + token);

  auto resp = http_.Do(ctx, *req, kMaxResponseBody);
  if (!resp) return fail(Error(ErrTransient.message() + ": " + resp.error().message(), ErrTransient));
  if (resp->status != 200) return fail(statusError(resp->status, resp->body));
  if (!decodeInto) return {};
  // A body cut at the cap fails to decode, as it should: half a set of credentials is none.
  if (auto st = decodeInto(resp->body); !st) return fail(wrap("decode", st.error()));
  return {};
}

namespace {

// The answer of one request decoded as T.
template <class T>
std::function<Status(std::string_view)> decodeInto(T& out) {
  return [&out](std::string_view body) -> Status {
    auto r = json::unmarshalRecord<T>(body);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  };
}

}  // namespace

Result<IssueResponse> CredentialsClient::Issue(const Context& ctx, const IssueRequest& req) {
  IssueResponse out;
  if (auto st = do_(ctx, "/v1/agent/kelvo-farway/credentials", json::marshalRecord(req), decodeInto(out)); !st) {
    return fail(st.error());
  }
  return out;
}

Result<IssueResponse> CredentialsClient::RegionSwitch(const Context& ctx, const RegionSwitchRequest& req) {
  IssueResponse out;
  if (auto st = do_(ctx, "/v1/agent/kelvo-farway/credentials/region-switch", json::marshalRecord(req), decodeInto(out));
      !st) {
    return fail(st.error());
  }
  return out;
}

Result<RevokeResponse> CredentialsClient::Revoke(const Context& ctx, const std::string& reason) {
  if (reason.empty()) return fail("credentials.Revoke: reason required");
  RevokeResponse out;
  if (auto st = do_(ctx, "/v1/agent/kelvo-farway/revoke", json::marshalRecord(RevokeRequest{reason}), decodeInto(out));
      !st) {
    return fail(st.error());
  }
  return out;
}

}  // namespace torvane::farway
