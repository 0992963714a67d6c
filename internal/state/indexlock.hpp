// The index lock and the index operations that run with it held. Every read-modify-write of
// accounts.json and of the account folders holds it from start to end.
#pragma once

#include <mutex>
#include <string>

#include "internal/state/accounts.hpp"

namespace torvane::state {

std::mutex& indexMu();

// LoadAccountsIndex and SaveAccountsIndex without taking the lock.
Result<AccountsIndex> loadAccountsIndexLocked(const std::string& stateDir);
Status saveAccountsIndexLocked(const std::string& stateDir, AccountsIndex index);

}  // namespace torvane::state
