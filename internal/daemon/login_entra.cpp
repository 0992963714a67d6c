// The Entra sign-in that "StartLogin" tries first when configured: the device's Entra token,
// traded with the control plane for an agent identity, then the sign-in completion.
#include "internal/daemon/daemon.hpp"
#include "internal/base/text.hpp"
#include "internal/entra/entra.hpp"

namespace torvane::daemon {

Result<auth::EntraAuthResponse> Daemon::tryEntraAutoLogin(const Context& ctx, const config::Config& cfg,
                                                          const security::HTTPClient& client) {
  auto join = entra::DetectJoinStatus();
  if (!join) return fail(wrap("detect entra join", join.error()));
  if (!join->IsEntraJoined) return fail("device not Entra-joined");
  logger->info("device is Entra-joined", {{"entra_tenant_id", join->TenantID},
                                          {"entra_device_id", join->DeviceID},
                                          {"tenant_name", join->TenantName}});
  if (cfg.Auth.EntraClientID.empty()) return fail("entra_client_id not configured");

  entra::TokenResult token;
  {
    auto [actx, cancel] = withTimeout(ctx, kExchangeTimeout, clock);
    CancelGuard guard(cancel);
    auto got = entra::NewTokenAcquirer(cfg.Auth.EntraClientID).AcquireToken(actx);
    if (!got) return fail(wrap("acquire token", got.error()));
    token = std::move(*got);
  }
  logger->debug("acquired Entra token", {{"expires_at", text::formatRFC3339(token.ExpiresAt)}});

  auth::EntraDeviceInfo info{auth::GetHostname(), join->DeviceID, std::string(kSignInPlatform)};
  auth::EntraAuthResponse answer;
  {
    auto [xctx, cancel] = withTimeout(ctx, kExchangeTimeout, clock);
    CancelGuard guard(cancel);
    auto exchanged = auth::EntraAuth(xctx, cfg.ControlPlane.URL, token.AccessToken, &info, client);
    if (!exchanged) return fail(wrap("entra auth", exchanged.error()));
    answer = std::move(*exchanged);
  }
  return completeEntraLogin(ctx, cfg, answer);
}

Result<auth::EntraAuthResponse> Daemon::completeEntraLogin(const Context& ctx, const config::Config& cfg,
                                                           const auth::EntraAuthResponse& answer) {
  auto st = completeInteractiveLogin(ctx, cfg, {answer.AgentID, answer.TenantID, answer.AuthToken}, nullptr,
                                     "agent registered via Entra auto-login",
                                     "Entra login successful, starting engine");
  if (!st) return fail(st.error());
  const std::string token = answer.AuthToken;
  SetFarwayIdentity(st->TenantID, st->AgentID, [token] { return token; });
  (void)ReconcileFarwayFromIdentity();
  return answer;
}

}  // namespace torvane::daemon
