// Unattended enrolment: the first connect attempt of a device deployed with an enrolment
// token or running with an OIDC workload-identity token turns that token into an agent
// identity, a WireGuard key pair and a stored account state.
#include "internal/auth/exchanges.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/signin.hpp"
#include "internal/security/transport.hpp"

namespace torvane::daemon {

namespace {


Result<security::HTTPClient> enrollmentClient(const config::Config& cfg, const log::LoggerPtr& logger) {
  auto client = security::NewPinnedHTTPClient(cfg.Security.TLSPins, cfg.Security.TLSPinsRequired(),
                                              kLoginHTTPTimeout, logger);
  if (!client) return fail(wrap("tls pins", client.error()));
  return client;
}

}  // namespace

Result<state::AgentState> Runtime::tryUnattendedEnrollment(const Context& ctx, const config::Config& cfg) {
  auto st = state::LoadState(cfg.StateDir);
  if (!st) return fail(wrap("load state", st.error()));
  if (!st->AgentID.empty()) return st;

  std::string token = cfg.Auth.EnrollmentToken;
  if (token.empty()) token = auth::LoadEnrollmentToken();
  if (!token.empty()) {
    logger->info("attempting auto-enrollment via enrollment token");
    if (auto enrolled = tokenAutoEnroll(ctx, cfg, token); !enrolled) {
      logger->warn("enrollment token auto-enroll failed", {{"error", enrolled.error()}});
    } else {
      st = state::LoadState(cfg.StateDir);
      if (!st) return fail(wrap("reload state after token enrollment", st.error()));
      if (!st->AgentID.empty()) return st;
    }
  }

  std::string oidc = cfg.Auth.OIDCToken;
  if (oidc.empty()) oidc = auth::LoadOIDCToken();
  if (!oidc.empty()) {
    logger->info("attempting auto-enrollment via OIDC workload identity");
    if (auto enrolled = oidcAutoEnroll(ctx, cfg, oidc); !enrolled) {
      logger->warn("OIDC auto-enroll failed", {{"error", enrolled.error()}});
    } else {
      st = state::LoadState(cfg.StateDir);
      if (!st) return fail(wrap("reload state after OIDC enrollment", st.error()));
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
    auto r = auth::TokenAuth(xctx, cfg.ControlPlane.URL, token, hostname, *client, std::string(kSignInPlatform));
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
    auto r = auth::OIDCAuth(xctx, cfg.ControlPlane.URL, token, tenantID, *client, hostname, std::string(kSignInPlatform));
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

  const signInAnswer answer{agentID, tenantID, authToken};
  auto dev = registerNewDevice(ctx, cfg, logger, answer, auth::GetHostname());
  if (!dev) return fail(dev.error());
  logger->info("agent auto-enrolled via " + enrollmentMethod,
               {{"tunnel_cidr", dev->reg.TunnelCIDR}, {"ephemeral", ephemeral}});

  state::AgentState st = signedInState(*dev, answer);
  st.AccessTokenExpiresAt = expiresAt;
  st.Ephemeral = ephemeral;
  st.EnrollmentMethod = enrollmentMethod;

  if (auto c = ctx.check(); !c) return c;
  if (auto w = state::PersistState(cfg.StateDir, st, clock); !w) return fail(wrap("persist state", w.error()));
  // Stored but not announced: the next connect attempt finds the identity in the state.
  if (auto c = ctx.check(); !c) return c;

  setAuthOK(true);
  noteSignedInStatus(st);
  fireAuthCompleteHook(st.TenantID, st.AgentID, [authToken] { return authToken; });
  return ok();
}

}  // namespace torvane::daemon
