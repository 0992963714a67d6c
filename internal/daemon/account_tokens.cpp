#include "internal/daemon/account_tokens.hpp"

namespace torvane::daemon {

Status persistAccountState(const std::string& stateDir, const std::string& accountID, state::AgentState& st,
                           Clock& clock) {
  return state::PersistStateForAccount(stateDir, accountID, st, clock);
}

Status adoptRefreshedTokens(const std::string& stateDir, state::AgentState& st,
                            const auth::DeviceAuthPollResponse& refreshed, api::Client* client, Clock& clock) {
  if (!refreshed.AuthToken.empty()) st.AccessToken = refreshed.AuthToken;
  if (!refreshed.RefreshToken.empty()) st.RefreshToken = refreshed.RefreshToken;
  if (!refreshed.ExpiresAt.empty()) st.SetTokenExpiry(refreshed.ExpiresAt, clock);
  Status saved = persistAccountState(stateDir, state::AccountIDOf(st), st, clock);
  if (client != nullptr) client->UpdateAccessToken(st.AccessToken);
  return saved;
}

}  // namespace torvane::daemon
