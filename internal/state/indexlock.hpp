// The index lock and the index operations that run with it held. Every read-modify-write of
// accounts.json and of the account folders holds it from start to end.
#pragma once

#include <string>

#include "internal/base/mutex.hpp"
#include "internal/state/accounts.hpp"

namespace torvane::state {

// Held by every read-modify-write of the index in this process.
extern Mutex indexMu;

// LoadAccountsIndex and SaveAccountsIndex without taking the lock.
Result<AccountsIndex> loadAccountsIndexLocked(const std::string& stateDir, Clock& clock) REQUIRES(indexMu);
Status saveAccountsIndexLocked(const std::string& stateDir, AccountsIndex index, Clock& clock) REQUIRES(indexMu);

}  // namespace torvane::state
