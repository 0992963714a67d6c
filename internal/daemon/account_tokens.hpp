// The session's writes of its own account state: the tokens a refresh hands over and the state
// file they are kept in.
#pragma once

#include <string>

#include "internal/api/client.hpp"
#include "internal/auth/exchanges.hpp"
#include "internal/base/error.hpp"
#include "internal/state/state.hpp"

namespace torvane::daemon {

// Saves st as the state of accountID and leaves the active account alone: a sign-in may have
// made another account active while a run was still working with this one.
// Its stamps come from clock, as do all of this file's.
Status persistAccountState(const std::string& stateDir, const std::string& accountID, state::AgentState& st,
                           Clock& clock);

// Takes the tokens a refresh answered into st (each one the answer carries), saves st as its
// own account's state and, when a client is given, makes it send the new access token. Returns
// the outcome of the save; the client gets the token whatever it is.
Status adoptRefreshedTokens(const std::string& stateDir, state::AgentState& st,
                            const auth::DeviceAuthPollResponse& refreshed, api::Client* client, Clock& clock);

}  // namespace torvane::daemon
