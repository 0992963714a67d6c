// Unattended enrolment: the first connect attempt of a device deployed with an enrolment
// token or running with an OIDC workload-identity token turns that token into an agent
// identity, a WireGuard key pair and a stored account state.
#include "internal/auth/exchanges.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/security/transport.hpp"
#include "internal/wg/keys.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kPlatform = "windows/amd64";
constexpr Duration kEnrollHTTPTimeout = std::chrono::seconds(10);
constexpr Duration kExchangeTimeout = std::chrono::seconds(30);
constexpr Duration kRegisterTimeout = std::chrono::seconds(10);

Result<security::HTTPClient> enrollmentClient(const config::Config& cfg, const log::LoggerPtr& logger) {
  auto client = security::NewPinnedHTTPClient(cfg.Security.TLSPins, cfg.Security.TLSPinsRequired(),
                                              kEnrollHTTPTimeout, logger);
  if (!client) return fail(wrap("tls pins", client.error()));
  return client;
}

}  // namespace

Result<state::AgentState> Runtime::tryUnattendedEnrollment(const Context& ctx, const config::Config& cfg) {
  auto st = state::LoadState(cfg.StateDir);
  if (!st) return st;
  if (!st->AgentID.empty()) return st;

  std::string token = cfg.Auth.EnrollmentToken;
  if (token.empty()) token = auth::LoadEnrollmentToken();
  if (!token.empty()) {
    if (auto enrolled = tokenAutoEnroll(ctx, cfg, token); !enrolled) {
      logger->warn("auto-enrollment with enrollment token failed", {{"error", enrolled.error()}});
    } else if (st = state::LoadState(cfg.StateDir); !st || !st->AgentID.empty()) {
      return st;
    }
  }

  std::string oidc = cfg.Auth.OIDCToken;
  if (oidc.empty()) oidc = auth::LoadOIDCToken();
  if (!oidc.empty()) {
    if (auto enrolled = oidcAutoEnroll(ctx, cfg, oidc); !enrolled) {
      logger->warn("auto-enrollment with OIDC token failed", {{"error", enrolled.error()}});
    } else {
      st = state::LoadState(cfg.StateDir);
    }
  }
  return st;
}

Status Runtime::tokenAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& token) {
  auto client = enrollmentClient(cfg, logger);
  if (!client) return fail(client.error());
  const std::string hostname = auth::GetHostname();

  auth::TokenAuthResponse exchanged;
  {
    auto [xctx, cancel] = withTimeout(ctx, kExchangeTimeout);
    CancelGuard guard(cancel);
    auto r = auth::TokenAuth(xctx, cfg.ControlPlane.URL, token, hostname, *client, std::string(kPlatform));
    if (!r) return fail(wrap("token auth", r.error()));
    exchanged = std::move(*r);
  }
  return completeAutoEnroll(ctx, cfg, exchanged.AgentID, exchanged.TenantID, exchanged.Ephemeral, exchanged.AuthToken,
                            exchanged.ExpiresAt, "token");
}

Status Runtime::oidcAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& token) {
  auto client = enrollmentClient(cfg, logger);
  if (!client) return fail(client.error());
  const std::string hostname = auth::GetHostname();
  const std::string tenantID = auth::LoadTenantID();
  if (tenantID.empty()) return fail("TORVANE_TENANT_ID is required for OIDC enrollment");

  auth::OIDCAuthResponse exchanged;
  {
    auto [xctx, cancel] = withTimeout(ctx, kExchangeTimeout);
    CancelGuard guard(cancel);
    auto r = auth::OIDCAuth(xctx, cfg.ControlPlane.URL, token, tenantID, *client, hostname, std::string(kPlatform));
    if (!r) return fail(wrap("oidc auth", r.error()));
    exchanged = std::move(*r);
  }
  return completeAutoEnroll(ctx, cfg, exchanged.AgentID, exchanged.TenantID, exchanged.Ephemeral, exchanged.AuthToken,
                            exchanged.ExpiresAt, "oidc");
}

Status Runtime::completeAutoEnroll(const Context& ctx, const config::Config& cfg, const std::string& agentID,
                                  const std::string& tenantID, bool ephemeral, const std::string& authToken,
                                  const std::string& expiresAt, const std::string& enrollmentMethod) {
  if (auto st = ctx.check(); !st) return st;

  auto privateKey = wg::generatePrivateKey();
  if (!privateKey) return fail(wrap("generate wireguard key", privateKey.error()));
  auto publicKey = wg::publicKeyOf(*privateKey);
  if (!publicKey) return fail(wrap("generate wireguard key", publicKey.error()));
  const std::string publicKeyText = wg::keyString(*publicKey);

  auto client = api::NewClient(cfg.ControlPlane.URL, cfg.Security.TLSPins, cfg.Security.TLSPinsRequired(), authToken,
                               logger);
  if (!client) return fail(wrap("create api client", client.error()));

  api::RegisterResponse reg;
  {
    auto [rctx, cancel] = withTimeout(ctx, kRegisterTimeout);
    CancelGuard guard(cancel);
    api::RegisterRequest req;
    req.AgentID = agentID;
    req.Hostname = auth::GetHostname();
    req.WGPublicKey = publicKeyText;
    req.Platform = std::string(kPlatform);
    req.Version = buildinfo::Version;
    auto r = (*client)->Register(rctx, req);
    if (!r) return fail(wrap("register agent", r.error()));
    reg = std::move(*r);
  }
  logger->info("agent auto-enrolled via " + enrollmentMethod,
               {{"tunnel_cidr", reg.TunnelCIDR}, {"ephemeral", ephemeral}});

  state::AgentState st;
  st.AgentID = reg.AgentID.empty() ? agentID : reg.AgentID;
  st.TenantID = reg.TenantID.empty() ? tenantID : reg.TenantID;
  st.AccessToken = authToken;
  st.AccessTokenExpiresAt = expiresAt;
  st.WGPrivateKey = wg::keyString(*privateKey);
  st.WGPublicKey = publicKeyText;
  st.PolicyVersion = reg.ConfigVersion.empty() ? "0" : reg.ConfigVersion;
  st.TunnelCIDR = reg.TunnelCIDR;
  st.TunnelIPv6 = reg.TunnelIPv6;
  st.TunnelIPv6CIDR = reg.TunnelIPv6CIDR;
  st.Ephemeral = ephemeral;
  st.EnrollmentMethod = enrollmentMethod;

  if (auto c = ctx.check(); !c) return c;
  if (auto w = state::PersistState(cfg.StateDir, st); !w) return fail(wrap("persist state", w.error()));
  // Stored but not announced: the next connect attempt finds the identity in the state.
  if (auto c = ctx.check(); !c) return c;

  setAuthOK(true);
  {
    WriterLock lock(mu);
    status.PolicyVersion = st.PolicyVersion;
    status.TunnelIP = extractIP(st.TunnelCIDR);
  }
  fireAuthCompleteHook(st.TenantID, st.AgentID, [authToken] { return authToken; });
  return ok();
}

}  // namespace torvane::daemon
