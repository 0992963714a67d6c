// Gathers one reading of the agent for the notification-area item: the status, the sign-in
// state and, at most every 15 s while the sign-in record already names the account, the
// accounts list; turns it into the item's snapshot.
#pragma once

#include <optional>
#include <utility>

#include "apps/desktop/tray/tray_model.hpp"
#include "apps/desktop/tray/tray_shell.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::tray {

inline constexpr Duration kReadBound = std::chrono::seconds(3);
inline constexpr Duration kAccountFreshFor = std::chrono::seconds(15);

class trayStatusFetcher {
 public:
  explicit trayStatusFetcher(Clock& clock) : clock_(clock) {}

  // The snapshot and the status it was built from (a zero record when the status call
  // failed). Safe to call from several tasks at once.
  std::pair<traySnapshot, ipc::StatusResult> fetchSnapshot(Shell& shell);

 private:
  bool accountsFreshLocked() const REQUIRES(mu_);
  // Whether this reading asks for the accounts list: always while the sign-in record names
  // no account, else only once the cached one has gone stale.
  bool shouldReadAccounts(bool reachable, bool signedInKnown) EXCLUDES(mu_);
  // Reads the accounts list and caches its active account.
  void refreshAccounts(Shell& shell) EXCLUDES(mu_);
  // The signed-in account completed from the cache, or the cached account alone.
  std::optional<ipc::AccountSummary> accountToShow(std::optional<ipc::AccountSummary> signedIn) EXCLUDES(mu_);

  Clock& clock_;
  mutable Mutex mu_;
  std::optional<ipc::AccountSummary> cachedAcct_ GUARDED_BY(mu_);
  TimePoint cachedAcctAt_ GUARDED_BY(mu_){};
  bool accountsKnown_ GUARDED_BY(mu_) = false;
};

}  // namespace torvane::tray
