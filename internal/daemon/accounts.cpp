// The account handlers: list the signed-in accounts, switch the active one, remove one.
// Changing the active account takes the whole connection down and brings it up again on
// the other account's credentials.
#include "internal/daemon/daemon.hpp"
#include "internal/state/accounts.hpp"

namespace torvane::daemon {

Result<ipc::AccountsListResult> Daemon::ListAccounts(const Context&) {
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(cfg.error());
  auto index = state::LoadAccountsIndex(cfg->StateDir);
  if (!index) return fail(index.error());
  ipc::AccountsListResult res;
  res.ActiveID = index->ActiveID;
  for (const auto& a : index->Accounts) {
    ipc::AccountSummary s;
    s.ID = a.ID;
    s.TenantID = a.TenantID;
    s.OrgName = a.OrgName;
    s.UserEmail = a.UserEmail;
    s.EnrollmentMethod = a.EnrollmentMethod;
    s.CreatedAt = a.CreatedAt;
    s.LastUsed = a.LastUsed;
    s.Active = !a.ID.empty() && a.ID == index->ActiveID;
    res.Accounts.push_back(std::move(s));
  }
  return res;
}

Status Daemon::withAccountChange(const Context& ctx, const std::string& accountID,
                                 const std::function<Status(Runtime&, const Context&)>& body) {
  if (accountID.empty()) return fail("accountID is empty");
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  Runtime& r = *held;
  // The pipe's context never ends: a stuck engine stop or sign-in must not hold the caller
  // for ever.
  auto [bctx, cancel] = withTimeout(ctx, kAccountChangeBudget, clock);
  CancelGuard cancelBudget(cancel);
  if (auto st = r.lockLoginTransition(bctx); !st) return fail(wrap("lock login transition", st.error()));
  deferred unlock([&r] { r.unlockLoginTransition(); });
  MutexLock transition(r.engineCtl.transitionMutex());
  return body(r, bctx);
}

Result<std::pair<config::Config, state::AccountsIndex>> Daemon::accountsHolding(const std::string& accountID) {
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(wrap("load config", cfg.error()));
  auto index = state::LoadAccountsIndex(cfg->StateDir);
  if (!index) return fail(wrap("load accounts index", index.error()));
  if (!index->FindAccount(accountID)) return failf("account not found: {}", accountID);
  return std::pair{std::move(*cfg), std::move(*index)};
}

Status Daemon::SwitchAccount(const Context& ctx, const std::string& accountID) {
  return withAccountChange(ctx, accountID, [&](Runtime& r, const Context& bctx) -> Status {
    // Before anything is looked at: under this policy no switch is allowed at all.
    if (r.DisconnectBlockedByPolicy()) {
      logger->warn("account switch blocked by device policy (disable_disconnect=enforce_on)");
      return fail(ErrDisconnectBlocked);
    }
    auto found = accountsHolding(accountID);
    if (!found) return fail(found.error());
    const auto& [cfg, index] = *found;
    logger->info("switching active account", {{"from", index.ActiveID}, {"to", accountID}});
    if (auto st = leaveActiveAccount(r, bctx, "account switch"); !st) return st;
    if (auto st = state::SetActiveAccount(cfg.StateDir, accountID, clock); !st) {
      return fail(wrap("set active account", st.error()));
    }
    if (auto st = r.ReloadFromActiveState(); !st) return fail(wrap("reload runtime", st.error()));
    r.startEngine();
    return ok();
  });
}

Status Daemon::RemoveAccount(const Context& ctx, const std::string& accountID) {
  return withAccountChange(ctx, accountID, [&](Runtime& r, const Context& bctx) -> Status {
    auto found = accountsHolding(accountID);
    if (!found) return fail(found.error());
    const auto& [cfg, index] = *found;
    const bool wasActive = accountID == index.ActiveID;
    if (wasActive && r.DisconnectBlockedByPolicy()) {
      logger->warn("active-account removal blocked by device policy (disable_disconnect=enforce_on)");
      return fail(ErrDisconnectBlocked);
    }
    logger->info("removing account", {{"account_id", accountID}, {"was_active", wasActive}});
    if (wasActive) {
      if (auto st = leaveActiveAccount(r, bctx, "active account removed"); !st) return st;
    }
    auto [nextActive, del] = state::DeleteAccount(cfg.StateDir, accountID, clock);
    if (!del) return fail(wrap("delete account", del.error()));
    if (!wasActive) return ok();

    if (auto st = r.ReloadFromActiveState(); !st) return fail(wrap("reload runtime", st.error()));
    if (!nextActive.empty() && r.AuthOK()) {
      r.startEngine();
    } else {
      r.noteDisconnectedAfterAccountChange();
    }
    return ok();
  });
}

Status Daemon::leaveActiveAccount(Runtime& r, const Context& ctx, const std::string& trustReason) {
  r.stopEngineInternal();
  if (auto st = r.WaitForEngineStop(ctx); !st) return fail(wrap("wait for engine stop", st.error()));
  (void)r.webProxy.clearManagedTrust(trustReason);
  r.setAuthOK(false);
  ClearFarwayIdentity();
  DisableFarway(ctx);
  if (auto st = r.cancelLoginAndWait(ctx); !st) return fail(wrap("cancel login", st.error()));
  return ok();
}

}  // namespace torvane::daemon
