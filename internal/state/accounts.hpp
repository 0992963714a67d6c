// The accounts index, accounts.json in the state folder: the known accounts and the active one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"

namespace torvane::state {

struct AccountSummary {
  std::string ID{};
  std::string TenantID{};
  std::string OrgName{};
  std::string UserEmail{};
  std::string EnrollmentMethod{};
  std::string CreatedAt{};  // RFC 3339 UTC
  std::string LastUsed{};   // RFC 3339 UTC: last persist or switch

  bool operator==(const AccountSummary&) const = default;
};

struct AccountsIndex {
  int64_t Version = 1;
  std::string ActiveID{};
  std::vector<AccountSummary> Accounts{};

  // The first entry with that id, or nullptr.
  const AccountSummary* FindAccount(std::string_view id) const;
  AccountSummary* FindAccount(std::string_view id);
  // Replaces the entry with the same id (keeping its order and the old values of fields the
  // new summary leaves empty) or adds it and re-sorts by id. Ignores an empty id.
  // An empty last_used or created_at is stamped with clock's time.
  void UpsertAccount(AccountSummary summary, Clock& clock = systemClock());
  // Removes every entry with that id and clears ActiveID when it named it.
  bool RemoveAccountEntry(std::string_view id);
};

inline constexpr std::string_view kAccountsIndexFile = "accounts.json";

// Each operation below reads the time it stamps, and waits between the tries of a file
// replacement, on the clock it is given.
// Loads the index, moving a single-account state folder into the accounts layout first.
Result<AccountsIndex> LoadAccountsIndex(const std::string& stateDir, Clock& clock = systemClock());
Status SaveAccountsIndex(const std::string& stateDir, const AccountsIndex& index, Clock& clock = systemClock());
Status SetActiveAccount(const std::string& stateDir, const std::string& id, Clock& clock = systemClock());
// Removes the account and its folder; returns the active identifier afterwards (the most
// recently used remaining account when the active one was deleted).
std::pair<std::string, Status> DeleteAccount(const std::string& stateDir, const std::string& id,
                                             Clock& clock = systemClock());

TORVANE_RECORD_DECLARE(AccountSummary)
TORVANE_RECORD_DECLARE(AccountsIndex)
json::Json toJson(const AccountsIndex& index);
Result<AccountsIndex> parseAccountsIndex(std::string_view data);

}  // namespace torvane::state
