// Non-interactive sign-in over the pipe: an enrolment token or a workload's OIDC token,
// exchanged with the control plane and completed as an enrolment.
#include "internal/auth/exchanges.hpp"
#include "internal/daemon/daemon.hpp"

namespace torvane::daemon {

namespace {

ipc::LoginStartResult autoLoginSucceeded() {
  ipc::LoginStartResult res;
  res.AutoLoginSucceeded = true;
  return res;
}

}  // namespace

Result<std::pair<config::Config, security::HTTPClient>> Daemon::prepareEnrollmentLogin(Runtime& r,
                                                                                       const Context& tctx,
                                                                                       std::string_view attemptLine) {
  // Before the configuration: a sign-in that then fails has still ended the pending one.
  if (auto st = r.cancelLoginAndWait(tctx); !st) return fail(wrap("cancel previous login", st.error()));
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(cfg.error());
  auto client = loginHTTPClient(*cfg, logger);
  if (!client) return fail(client.error());
  logger->info(attemptLine);
  return std::pair{std::move(*cfg), std::move(*client)};
}

Result<ipc::LoginStartResult> Daemon::StartTokenLogin(const Context& ctx, const std::string& token) {
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  auto began = held->beginLoginTransition(ctx);
  if (!began) return fail(began.error());
  const Context tctx = began->first;
  deferred hold([&r = *held, generation = began->second] { r.finishLoginTransition(generation); });

  auto prepared = prepareEnrollmentLogin(*held, tctx, "attempting enrollment token login");
  if (!prepared) return fail(prepared.error());
  const auto& [cfg, client] = *prepared;
  auth::TokenAuthResponse answer;
  {
    auto [xctx, cancel] = withTimeout(tctx, kExchangeTimeout, clock);
    CancelGuard guard(cancel);
    auto exchanged = auth::TokenAuth(xctx, cfg.ControlPlane.URL, token, auth::GetHostname(), client,
                                     std::string(kSignInPlatform));
    if (!exchanged) return fail(wrap("token auth", exchanged.error()));
    answer = std::move(*exchanged);
  }
  if (auto st = completeEnrollmentLogin(tctx, cfg, answer, "token"); !st) return fail(st.error());
  logger->info("enrollment token login successful", {{"agent_id", answer.AgentID}, {"ephemeral", answer.Ephemeral}});
  return autoLoginSucceeded();
}

Result<ipc::LoginStartResult> Daemon::StartOIDCLogin(const Context& ctx, const std::string& token,
                                                     const std::string& tenantID) {
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  auto began = held->beginLoginTransition(ctx);
  if (!began) return fail(began.error());
  const Context tctx = began->first;
  deferred hold([&r = *held, generation = began->second] { r.finishLoginTransition(generation); });

  auto prepared = prepareEnrollmentLogin(*held, tctx, "attempting OIDC workload identity login");
  if (!prepared) return fail(prepared.error());
  const auto& [cfg, client] = *prepared;
  const std::string tenant = tenantID.empty() ? auth::LoadTenantID() : tenantID;
  if (tenant.empty()) return fail(ErrOIDCTenantRequired);
  auth::OIDCAuthResponse answer;
  {
    auto [xctx, cancel] = withTimeout(tctx, kExchangeTimeout, clock);
    CancelGuard guard(cancel);
    auto exchanged = auth::OIDCAuth(xctx, cfg.ControlPlane.URL, token, tenant, client, auth::GetHostname(),
                                    std::string(kSignInPlatform));
    if (!exchanged) return fail(wrap("oidc auth", exchanged.error()));
    answer = std::move(*exchanged);
  }
  if (auto st = completeEnrollmentLogin(tctx, cfg, answer, "oidc"); !st) return fail(st.error());
  logger->info("OIDC login successful", {{"agent_id", answer.AgentID}, {"ephemeral", answer.Ephemeral}});
  return autoLoginSucceeded();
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
