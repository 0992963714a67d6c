#include "apps/desktop/tray/tray_fetch.hpp"

namespace torvane::tray {

bool trayStatusFetcher::accountsFreshLocked() const {
  return accountsKnown_ && cachedAcct_ && clock_.since(cachedAcctAt_) < kAccountFreshFor;
}

std::pair<traySnapshot, ipc::StatusResult> trayStatusFetcher::fetchSnapshot(Shell& shell) {
  ipc::StatusResult status;
  const Status statusErr = shell.callAgent(kReadBound, [&](const Context& ctx, ipcclient::Client& c) -> Status {
    auto r = c.GetStatus(ctx);
    if (!r) return fail(r.error());
    status = std::move(*r);
    return {};
  });
  const bool reachable = statusErr.has_value();
  if (!reachable) status = {};

  bool authorized = false;
  std::optional<ipc::AccountSummary> fromLogin;
  ipc::LoginStatusResult login;
  const Status loginErr = shell.callAgent(kReadBound, [&](const Context& ctx, ipcclient::Client& c) -> Status {
    auto r = c.LoginStatus(ctx);
    if (!r) return fail(r.error());
    login = std::move(*r);
    return {};
  });
  if (loginErr) {
    authorized = login.Authorized;
    if (authorized && (!login.Email.empty() || !login.OrgName.empty())) {
      ipc::AccountSummary a;
      a.UserEmail = login.Email;
      a.OrgName = login.OrgName;
      a.Active = true;
      fromLogin = std::move(a);
    }
  }
  if (reachable && !authorized && tunnelUp(status)) authorized = true;

  bool readAccounts = false;
  if (reachable) {
    if (fromLogin) {
      ExclusiveLock lk(mu_);
      readAccounts = !accountsFreshLocked();
    } else {
      readAccounts = true;
    }
  }
  if (readAccounts) {
    ipc::AccountsListResult list;
    const Status listErr = shell.callAgent(kReadBound, [&](const Context& ctx, ipcclient::Client& c) -> Status {
      auto r = c.ListAccounts(ctx);
      if (!r) return fail(r.error());
      list = std::move(*r);
      return {};
    });
    if (listErr) {
      const ipc::AccountSummary* picked = nullptr;
      if (!list.ActiveID.empty()) {
        for (const auto& a : list.Accounts) {
          if (a.ID == list.ActiveID) {
            picked = &a;
            break;
          }
        }
      }
      if (!picked) {
        for (const auto& a : list.Accounts) {
          if (a.Active) {
            picked = &a;
            break;
          }
        }
      }
      if (!picked && !list.Accounts.empty()) picked = &list.Accounts.front();
      if (picked) {
        ExclusiveLock lk(mu_);
        cachedAcct_ = *picked;
        cachedAcctAt_ = clock_.now();
        accountsKnown_ = true;
      }
    }
  }

  std::optional<ipc::AccountSummary> account;
  {
    ExclusiveLock lk(mu_);
    if (fromLogin) {
      account = std::move(fromLogin);
      if (cachedAcct_) {
        if (account->UserEmail.empty()) account->UserEmail = cachedAcct_->UserEmail;
        if (account->OrgName.empty()) account->OrgName = cachedAcct_->OrgName;
      }
    } else {
      account = cachedAcct_;
    }
  }
  return {buildTraySnapshot(reachable, account, authorized, status), std::move(status)};
}

}  // namespace torvane::tray
