// The interactive sign-in over the pipe: "StartLogin" (the device-authorization flow, after
// an Entra attempt when configured), its polling task and completion, and "LoginStatus".
#include "internal/auth/exchanges.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/security/transport.hpp"
#include "internal/state/accounts.hpp"

namespace torvane::daemon {

namespace {

constexpr int kStateReadAttempts = 3;
constexpr Duration kStateReadPause = std::chrono::milliseconds(50);

// Last errors of the status record that mean the stored sign-in is no longer usable.
constexpr std::string_view kSignInLostCodes[] = {"login_required", "unauthorized", "revoked"};

Result<state::AgentState> loadStateWithRetry(const std::string& stateDir, Clock& clock) {
  Result<state::AgentState> st = state::LoadState(stateDir);
  for (int attempt = 1; attempt < kStateReadAttempts && !st; attempt++) {
    (void)clock.sleep(Context::background(), kStateReadPause);
    st = state::LoadState(stateDir);
  }
  return st;
}

// The device flow's own texts for a failed registration step, by the step's wrapping.
std::string_view registrationFailureLine(const Error& err) {
  if (err.message().starts_with("generate wireguard key")) return "failed to generate WireGuard key";
  if (err.message().starts_with("create api client")) return "failed to create API client";
  return "agent registration failed";
}

}  // namespace

Result<security::HTTPClient> loginHTTPClient(const config::Config& cfg, const log::LoggerPtr& logger) {
  return security::NewPinnedHTTPClient(cfg.Security.TLSPins, cfg.Security.TLSPinsRequired(), kLoginHTTPTimeout,
                                       logger);
}

Result<ipc::LoginStartResult> Daemon::inLoginTransition(const Context& ctx, const loginStart& body) {
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  Runtime& r = *held;
  auto began = r.beginLoginTransition(ctx);
  if (!began) return fail(began.error());
  deferred hold([&r, generation = began->second] { r.finishLoginTransition(generation); });
  return body(r, began->first);
}

Result<ipc::LoginStartResult> Daemon::StartLogin(const Context& ctx) {
  return inLoginTransition(ctx, [this](Runtime& r, const Context& tctx) { return startDeviceLogin(r, tctx); });
}

Result<ipc::LoginStartResult> Daemon::startDeviceLogin(Runtime& r, const Context& tctx) {
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(cfg.error());
  auto client = loginHTTPClient(*cfg, logger);
  if (!client) return fail(client.error());
  if (auto st = r.cancelLoginAndWait(tctx); !st) return fail(wrap("cancel previous login", st.error()));
  r.killSwitchControl().renewControlPlaneRuleForSignIn(cfg->ControlPlane.URL);

  if (cfg->Auth.EntraAutoLogin) {
    logger->info("attempting Entra ID auto-login");
    auto entra = tryEntraAutoLogin(tctx, *cfg, *client);
    if (entra) {
      logger->info("Entra auto-login successful", {{"agent_id", entra->AgentID}});
      ipc::LoginStartResult done;
      done.AutoLoginSucceeded = true;
      return done;
    }
    logger->info("Entra auto-login not available, falling back to device flow",
                 {{"reason", entra.error().message()}});
  }

  std::string hint;
  if (auto st = state::LoadState(cfg->StateDir); !st) {
    logger->warn("failed to load agent state for login hint", {{"error", st.error()}});
  } else {
    hint = st->AgentID;
  }
  // Bounded by the client's own time limit only: a sign-out cancelling the transition must
  // not leave the user without a code.
  auth::DeviceAuthInitRequest req{hint};
  auto init = auth::InitiateDeviceAuth(cfg->ControlPlane.URL, *client, hint.empty() ? nullptr : &req);
  if (!init) return fail(init.error());
  r.killSwitchControl().allowSignInPage(init->UserCodeURL);

  auto session = std::make_shared<loginSession>();
  session->userCodeURL = init->UserCodeURL;
  session->deviceCode = init->DeviceCode;
  session->deviceToken = init->DeviceToken;
  session->started = clock.now();
  session->lifetime = std::chrono::seconds(init->ExpiresIn);
  session->pollEvery = std::chrono::seconds(init->PollIntervalSec);
  if (init->PollIntervalSec <= 0) {
    // A control plane without a usable period must neither make the task spin nor fail
    // the sign-in.
    logger->warn("control plane gave no usable device poll interval; polling every 5s",
                 {{"poll_interval_sec", init->PollIntervalSec}});
    session->pollEvery = kFallbackDevicePoll;
  }
  // The poll outlives the request but not the Runtime: it ends with the Runtime's context,
  // and Runtime::Wait joins it.
  auto [pollCtx, cancel] = withTimeout(r.engineCtl.parent(), session->lifetime, clock);
  session->cancel = cancel;
  r.signIn().adopt(session);
  auto started = r.tryGoTracked([self = shared_from_this(), pollCtx, cfg = *cfg, client = *client, session] {
    self->pollLogin(pollCtx, cfg, client, session);
  });
  if (!started) {
    cancel();
    r.killSwitchControl().allowSignInPage("");
    recordLoginFailure(session, started.error().message());
    session->done.close();
    return fail(wrap("start login poll", started.error()));
  }

  ipc::LoginStartResult res;
  res.UserCodeURL = session->userCodeURL;
  res.DeviceCode = session->deviceCode;
  res.ExpiresIn = session->lifetime;
  res.PollEvery = session->pollEvery;
  return res;
}

void Daemon::recordLoginFailure(const std::shared_ptr<loginSession>& session, const std::string& text) {
  auto held = runtime();
  if (!held) return;
  held->signIn().recordFailure(session, text);
}

void Daemon::pollLogin(const Context& pollCtx, const config::Config& cfg, const security::HTTPClient& client,
                       const std::shared_ptr<loginSession>& session) {
  deferred closeDone([session] { session->done.close(); });
  // The page served this sign-in only; a later one is allowed after this task has ended.
  deferred closePage([this] {
    if (auto held = runtime()) held->killSwitchControl().allowSignInPage("");
  });

  logger->info("pollLogin started, waiting for device authorization", {{"control_plane", cfg.ControlPlane.URL}});
  auto answer = auth::PollDeviceAuth(pollCtx, cfg.ControlPlane.URL, session->deviceToken, session->pollEvery, client,
                                     clock);
  if (!answer) {
    logger->warn("device auth polling failed", {{"error", answer.error()}});
    recordLoginFailure(session, answer.error().message());
    return;
  }
  if (pollCtx.isDone()) return;
  logger->info("device authorized successfully", {{"agent_id", answer->AgentID}, {"tenant_id", answer->TenantID}});
  completeDeviceLogin(pollCtx, cfg, session, *answer);
}

void Daemon::completeDeviceLogin(const Context& pollCtx, const config::Config& cfg,
                                 const std::shared_ptr<loginSession>& session,
                                 const auth::DeviceAuthPollResponse& answer) {
  auto held = runtime();
  if (!held) return;
  Runtime& r = *held;
  const signInAnswer signIn{answer.AgentID, answer.TenantID, answer.AuthToken};

  const std::string hostname = auth::hostNameHook().value_or("");
  logger->info("registering agent with control plane", {{"hostname", hostname}});
  auto dev = registerNewDevice(pollCtx, cfg, logger, signIn, hostname);
  if (!dev) {
    const Error& cause = dev.error().cause() ? *dev.error().cause() : dev.error();
    logger->warn(registrationFailureLine(dev.error()), {{"error", cause}});
    recordLoginFailure(session, cause.message());
    return;
  }
  logger->info("agent registered successfully", {{"tunnel_cidr", dev->reg.TunnelCIDR}});

  if (!answer.AgentID.empty() && !dev->reg.AgentID.empty() && answer.AgentID != dev->reg.AgentID) {
    logger->warn("agent ID mismatch between auth and registration",
                 {{"auth_agent_id", answer.AgentID}, {"registration_agent_id", dev->reg.AgentID}});
  }
  if (!answer.TenantID.empty() && !dev->reg.TenantID.empty() && answer.TenantID != dev->reg.TenantID) {
    logger->warn("tenant ID mismatch between auth and registration",
                 {{"auth_tenant_id", answer.TenantID}, {"registration_tenant_id", dev->reg.TenantID}});
  }
  state::AgentState st = signedInState(*dev, signIn);
  st.RefreshToken = answer.RefreshToken;
  st.AccessTokenExpiresAt = answer.ExpiresAt;

  if (auto w = persistLoginStateIfActive(pollCtx, cfg, session, st); !w) {
    logger->warn("failed to persist agent state", {{"error", w.error()}});
    recordLoginFailure(session, w.error().message());
    return;
  }
  logger->info("agent state persisted", {{"state_dir", cfg.StateDir}});

  if (auto info = fetchAccountInfo(pollCtx, *dev->client, st); !info) {
    logger->warn("failed to fetch config after login", {{"error", info.error()}});
  } else {
    st.OrgName = info->OrgName;
    st.UserEmail = info->UserEmail;
    if (auto w = persistLoginStateIfActive(pollCtx, cfg, session, st); !w) {
      logger->warn("failed to persist org/email to state", {{"error", w.error()}});
      return;
    }
    logger->info("fetched account info after login", {{"org_name", st.OrgName}, {"user_email", st.UserEmail}});
  }

  if (!r.signIn().markCompleted(session, pollCtx, st.AgentID, st.TenantID)) return;
  // Held until the engine has been restarted: a sign-out waits for this step instead of
  // cutting it short.
  if (auto locked = r.lockLoginTransition(pollCtx); !locked) return;
  deferred unlock([&r] { r.unlockLoginTransition(); });
  if (!r.noteSignedInStatusIfCurrent(session, pollCtx, st)) return;
  r.setAuthOK(true);
  logger->info("login successful, restarting engine with new credentials", {{"agent_id", st.AgentID}});
  r.RestartEngine();
  const std::string token = st.AccessToken;
  SetFarwayIdentity(st.TenantID, st.AgentID, [token] { return token; });
  (void)ReconcileFarwayFromIdentity();
}

Status Daemon::persistLoginStateIfActive(const Context& ctx, const config::Config& cfg,
                                         const std::shared_ptr<loginSession>& session, state::AgentState& st) {
  if (auto c = ctx.check(); !c) return c;
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  return held->signIn().writeIfCurrent(session, ctx, [&] { return state::PersistState(cfg.StateDir, st, clock); });
}

Result<ipc::LoginStatusResult> Daemon::LoginStatus(const Context&) {
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  Runtime& r = *held;
  ipc::LoginStatusResult res;
  const std::string lastError = r.Snapshot().LastError;
  for (auto code : kSignInLostCodes) {
    if (lastError == code) {
      res.Error = lastError;
      return res;
    }
  }
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(wrap("login status: load config", cfg.error()));
  auto st = loadStateWithRetry(cfg->StateDir, clock);
  if (!st) {
    logger->warn("LoginStatus: state read failed after retries", {{"error", st.error()}});
    return fail(wrap("login status: load state", st.error()));
  }
  logger->debug("LoginStatus check",
                {{"agent_id", st->AgentID}, {"has_token", !st->AccessToken.empty()}, {"state_dir", cfg->StateDir}});
  if (!st->AgentID.empty() && !st->AccessToken.empty()) {
    res.Authorized = true;
    res.AgentID = st->AgentID;
    res.TenantID = st->TenantID;
    res.OrgName = st->OrgName;
    res.Email = st->UserEmail;
    if (res.OrgName.empty() || res.Email.empty()) {
      if (auto last = r.lastAppliedAPIConfig()) {
        if (res.OrgName.empty()) res.OrgName = last->OrgName;
        if (res.Email.empty()) res.Email = last->UserEmail;
      }
    }
    return res;
  }
  res.Error = r.signIn().lastError();
  return res;
}

Result<state::AgentState> Daemon::completeInteractiveLogin(const Context& ctx, const config::Config& cfg,
                                                           const signInAnswer& answer,
                                                           const std::function<void(state::AgentState&)>& decorate,
                                                           const std::string& registeredLine,
                                                           const std::string& successLine) {
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  Runtime& r = *held;
  if (auto c = ctx.check(); !c) return fail(c.error());
  auto dev = registerNewDevice(ctx, cfg, logger, answer, auth::GetHostname());
  if (!dev) return fail(dev.error());
  logger->info(registeredLine, {{"tunnel_cidr", dev->reg.TunnelCIDR}});

  state::AgentState st = signedInState(*dev, answer);
  if (decorate) decorate(st);
  if (auto c = ctx.check(); !c) return fail(c.error());
  if (auto w = state::PersistState(cfg.StateDir, st, clock); !w) return fail(wrap("persist state", w.error()));
  if (auto info = fetchAccountInfo(ctx, *dev->client, st)) {
    st.OrgName = info->OrgName;
    st.UserEmail = info->UserEmail;
    (void)state::PersistState(cfg.StateDir, st, clock);
  }
  if (auto c = ctx.check(); !c) return fail(c.error());
  r.noteSignedInStatus(st);
  r.setAuthOK(true);
  logger->info(successLine, {{"agent_id", st.AgentID}});
  r.RestartEngine();
  return st;
}

}  // namespace torvane::daemon
