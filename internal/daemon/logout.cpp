// "Logout": ends any sign-in in progress, stops the engine, removes what the account
// installed and clears its credentials, keeping only its identities for the next sign-in.
#include "internal/daemon/daemon.hpp"
#include "internal/state/accounts.hpp"

namespace torvane::daemon {

namespace {

// Whether a failed read of the stored state proves the file useless: it was read whole and
// does not decrypt or does not parse. A file that could not be read, or a key that could not
// be reached, may work on the next try and must not cost the account.
bool stateDefinitivelyUnreadable(const Error& err) {
  const std::string& msg = err.message();
  if (msg.starts_with("parse state: ")) return true;
  if (!msg.starts_with("decrypt state: ")) return false;
  return !errors::is(err, ErrPermission) && !errors::is(err, ErrNotExist) &&
         msg.find("entropy") == std::string::npos;
}

}  // namespace

Status Daemon::Logout(const Context& ctx) {
  Status result = logoutSteps(ctx);
  // The client shows the error, but a sign-out that left credentials behind must be in the
  // agent's own log too; the policy refusal has logged its own line.
  if (!result && !errors::is(result.error(), ErrDisconnectBlocked)) {
    logger->warn("logout failed", {{"error", result.error()}});
  }
  return result;
}

Status Daemon::logoutSteps(const Context&) {
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  Runtime& r = *held;
  logger->info("logout requested");
  auto [cleanupCtx, cancel] = withTimeout(Context::background(), kLogoutBudget, clock);
  CancelGuard cancelCleanup(cancel);

  if (auto st = r.lockLoginTransitionForLogout(cleanupCtx); !st) {
    return fail(wrap("lock login transition", st.error()));
  }
  deferred unlock([&r] { r.unlockLoginTransition(); });

  if (r.DisconnectBlockedByPolicy()) {
    logger->warn("logout blocked by device policy (disable_disconnect=enforce_on)");
    return fail(ErrDisconnectBlocked);
  }
  if (auto st = r.cancelLoginAndWait(cleanupCtx); !st) {
    logger->warn("login cancellation did not finish before logout cleanup deadline", {{"error", st.error()}});
  }
  (void)r.StopEngine(false);
  if (auto st = r.WaitForEngineStop(cleanupCtx); !st) return fail(wrap("wait for engine cleanup", st.error()));
  (void)r.webProxy.clearManagedTrust("logout");
  r.setAuthOK(false);
  ClearFarwayIdentity();
  DisableFarway(cleanupCtx);

  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(wrap("load config", cfg.error()));
  auto st = state::LoadState(cfg->StateDir);
  if (st && !st->AgentID.empty()) {
    logger->info("clearing credentials, preserving agent ID for re-login", {{"agent_id", st->AgentID}});
    state::AgentState minimal;
    minimal.AgentID = st->AgentID;
    minimal.TenantID = st->TenantID;
    if (auto w = state::PersistStateForAccount(cfg->StateDir, st->AgentID, minimal, clock); !w) {
      return fail(wrap("persist minimal state", w.error()));
    }
  } else if (!st && !stateDefinitivelyUnreadable(st.error())) {
    logger->warn("stored state could not be read; keeping the account", {{"error", st.error()}});
    return fail(wrap("load state", st.error()));
  } else if (auto index = state::LoadAccountsIndex(cfg->StateDir); index && !index->ActiveID.empty()) {
    if (auto [active, del] = state::DeleteAccount(cfg->StateDir, index->ActiveID, clock); !del) {
      return fail(wrap("delete active account", del.error()));
    }
  }
  r.ResetForLogout();
  logger->info("logout complete - state cleared");
  return ok();
}

}  // namespace torvane::daemon
