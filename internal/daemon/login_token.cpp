// Non-interactive sign-in over the pipe: an enrolment token or a workload's OIDC token,
// exchanged with the control plane and completed as an enrolment.
#include "internal/auth/exchanges.hpp"
#include "internal/daemon/daemon.hpp"

namespace torvane::daemon {

Result<ipc::LoginStartResult> Daemon::enrollmentLogin(const Context& ctx, const std::string& method,
                                                      std::string_view attemptLine, std::string_view successLine,
                                                      const enrollmentExchange& exchange) {
  return inLoginTransition(ctx, [&](Runtime& r, const Context& tctx) -> Result<ipc::LoginStartResult> {
    // Before the configuration: a sign-in that then fails has still ended the pending one.
    if (auto st = r.cancelLoginAndWait(tctx); !st) return fail(wrap("cancel previous login", st.error()));
    auto cfg = config::Load(cfgPath);
    if (!cfg) return fail(cfg.error());
    auto client = loginHTTPClient(*cfg, logger);
    if (!client) return fail(client.error());
    r.killSwitchControl().renewControlPlaneRuleForSignIn(cfg->ControlPlane.URL);
    logger->info(attemptLine);

    auto answer = exchange(tctx, *cfg, *client);
    if (!answer) return fail(answer.error());
    if (auto st = completeEnrollmentLogin(tctx, *cfg, *answer, method); !st) return fail(st.error());
    logger->info(successLine, {{"agent_id", answer->AgentID}, {"ephemeral", answer->Ephemeral}});
    ipc::LoginStartResult res;
    res.AutoLoginSucceeded = true;
    return res;
  });
}

Result<ipc::LoginStartResult> Daemon::StartTokenLogin(const Context& ctx, const std::string& token) {
  return enrollmentLogin(
      ctx, "token", "attempting enrollment token login", "enrollment token login successful",
      [&](const Context& tctx, const config::Config& cfg,
          const security::HTTPClient& client) -> Result<auth::TokenAuthResponse> {
        auto [xctx, cancel] = withTimeout(tctx, kExchangeTimeout, clock);
        CancelGuard guard(cancel);
        auto exchanged = auth::TokenAuth(xctx, cfg.ControlPlane.URL, token, auth::GetHostname(), client,
                                         std::string(kSignInPlatform));
        if (!exchanged) return fail(wrap("token auth", exchanged.error()));
        return exchanged;
      });
}

Result<ipc::LoginStartResult> Daemon::StartOIDCLogin(const Context& ctx, const std::string& token,
                                                     const std::string& tenantID) {
  return enrollmentLogin(
      ctx, "oidc", "attempting OIDC workload identity login", "OIDC login successful",
      [&](const Context& tctx, const config::Config& cfg,
          const security::HTTPClient& client) -> Result<auth::TokenAuthResponse> {
        const std::string tenant = tenantID.empty() ? auth::LoadTenantID() : tenantID;
        if (tenant.empty()) return fail(ErrOIDCTenantRequired);
        auto [xctx, cancel] = withTimeout(tctx, kExchangeTimeout, clock);
        CancelGuard guard(cancel);
        auto exchanged = auth::OIDCAuth(xctx, cfg.ControlPlane.URL, token, tenant, client, auth::GetHostname(),
                                        std::string(kSignInPlatform));
        if (!exchanged) return fail(wrap("oidc auth", exchanged.error()));
        return exchanged;
      });
}

Status Daemon::completeEnrollmentLogin(const Context& ctx, const config::Config& cfg,
                                       const auth::TokenAuthResponse& answer, const std::string& method) {
  auto st = completeInteractiveLogin(
      ctx, cfg, {answer.AgentID, answer.TenantID, answer.AuthToken},
      [&](state::AgentState& s) {
        s.Ephemeral = answer.Ephemeral;
        s.EnrollmentMethod = method;
      },
      "agent registered via " + method, method + " login successful, starting engine");
  if (!st) return fail(st.error());
  return ok();
}

}  // namespace torvane::daemon
