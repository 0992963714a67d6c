#include "apps/desktop/tray/tray_fetch.hpp"

namespace torvane::tray {

namespace {

// One bounded read from the agent; out keeps its value when the call fails.
template <typename T, typename Call>
Status readAgent(Shell& shell, T& out, Call call) {
  return shell.callAgent(kReadBound, [&](const Context& ctx, ipcclient::Client& c) -> Status {
    auto r = call(c, ctx);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return {};
  });
}

// The account the sign-in record names, when it names one.
std::optional<ipc::AccountSummary> signedInAccount(const ipc::LoginStatusResult& login) {
  if (!login.Authorized || (login.Email.empty() && login.OrgName.empty())) return std::nullopt;
  ipc::AccountSummary a;
  a.UserEmail = login.Email;
  a.OrgName = login.OrgName;
  a.Active = true;
  return a;
}

// The list's active account: the one it names active, else the first marked
// active, else the first; null for an empty list.
const ipc::AccountSummary* pickAccount(const ipc::AccountsListResult& list) {
  if (!list.ActiveID.empty()) {
    for (const auto& a : list.Accounts) {
      if (a.ID == list.ActiveID) return &a;
    }
  }
  for (const auto& a : list.Accounts) {
    if (a.Active) return &a;
  }
  return list.Accounts.empty() ? nullptr : &list.Accounts.front();
}

}  // namespace

bool trayStatusFetcher::accountsFreshLocked() const {
  return accountsKnown_ && cachedAcct_ && clock_.since(cachedAcctAt_) < kAccountFreshFor;
}

bool trayStatusFetcher::shouldReadAccounts(bool reachable, bool signedInKnown) {
  if (!reachable) return false;
  if (!signedInKnown) return true;
  ExclusiveLock lk(mu_);
  return !accountsFreshLocked();
}

void trayStatusFetcher::refreshAccounts(Shell& shell) {
  ipc::AccountsListResult list;
  const Status listErr =
      readAgent(shell, list, [](ipcclient::Client& c, const Context& ctx) { return c.ListAccounts(ctx); });
  if (!listErr) return;
  const ipc::AccountSummary* picked = pickAccount(list);
  if (!picked) return;
  ExclusiveLock lk(mu_);
  cachedAcct_ = *picked;
  cachedAcctAt_ = clock_.now();
  accountsKnown_ = true;
}

std::optional<ipc::AccountSummary> trayStatusFetcher::accountToShow(std::optional<ipc::AccountSummary> signedIn) {
  ExclusiveLock lk(mu_);
  if (!signedIn) return cachedAcct_;
  if (cachedAcct_) {
    if (signedIn->UserEmail.empty()) signedIn->UserEmail = cachedAcct_->UserEmail;
    if (signedIn->OrgName.empty()) signedIn->OrgName = cachedAcct_->OrgName;
  }
  return signedIn;
}

std::pair<traySnapshot, ipc::StatusResult> trayStatusFetcher::fetchSnapshot(Shell& shell) {
  ipc::StatusResult status;
  const Status statusErr =
      readAgent(shell, status, [](ipcclient::Client& c, const Context& ctx) { return c.GetStatus(ctx); });
  const bool reachable = statusErr.has_value();
  if (!reachable) status = {};

  bool authorized = false;
  std::optional<ipc::AccountSummary> signedIn;
  ipc::LoginStatusResult login;
  const Status loginErr =
      readAgent(shell, login, [](ipcclient::Client& c, const Context& ctx) { return c.LoginStatus(ctx); });
  if (loginErr) {
    authorized = login.Authorized;
    signedIn = signedInAccount(login);
  }
  if (reachable && !authorized && tunnelUp(status)) authorized = true;

  if (shouldReadAccounts(reachable, signedIn.has_value())) refreshAccounts(shell);
  const auto account = accountToShow(std::move(signedIn));
  const AgentAbsence why = reachable ? AgentAbsence::Down : agentAbsence(statusErr.error());
  return {buildTraySnapshot(reachable, account, authorized, status, why), std::move(status)};
}

}  // namespace torvane::tray
