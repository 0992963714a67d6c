// Everything the agent remembers about one signed-in account between runs, one encrypted file
// per account under the state folder, and the plain accounts index (accounts.hpp) that names
// the active one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"

namespace torvane::state {

// The values of a device-policy switch; empty means the control plane left it to the user.
inline constexpr std::string_view kEnforceOn = "enforce_on";
inline constexpr std::string_view kEnforceOff = "enforce_off";

// The part of the control plane's device policy that must hold before the control plane is
// reached again. Switches are kEnforceOn, kEnforceOff or empty.
struct CachedDevicePolicy {
  std::string AutoConnect{};
  std::string DisableDisconnect{};
  std::string TamperProtection{};
  std::string KillSwitch{};
  std::string UninstallTokenHash{};  // lower-case hex SHA-256 of the uninstall token

  bool operator==(const CachedDevicePolicy&) const = default;
};

struct AgentState {
  std::string AgentID{};  // also the account identifier
  std::string TenantID{};
  std::string AccessToken{};
  std::string RefreshToken{};
  std::string AccessTokenExpiresAt{};  // RFC 3339, as the control plane gave it
  std::string AccessTokenIssuedAt{};   // RFC 3339 UTC, set by SetTokenExpiry
  std::string WGPrivateKey{};
  std::string WGPublicKey{};
  std::string PolicyVersion{};
  std::string TunnelCIDR{};
  std::string TunnelIPv6{};
  std::string TunnelIPv6CIDR{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
  bool Ephemeral = false;
  std::string EnrollmentMethod{};  // "token", "oidc" or empty
  std::string OrgName{};
  std::string UserEmail{};
  std::optional<CachedDevicePolicy> DevicePolicy{};
  bool ExitNodeEnabled = false;
  std::string SelectedExitNodeID{};
  bool ExitSelectionAuto = false;

  // Stores the expiry and stamps the issue time (empty when expiresAt is empty).
  void SetTokenExpiry(std::string expiresAt, Clock& clock = systemClock());

  bool operator==(const AgentState&) const = default;
};

// Two identities that map to the same account folder ("a/b" and "a_b").
inline const Error ErrAccountFolderTaken{"account folder belongs to another account"};

// Each operation below reads the time it stamps or compares with, and waits between the tries
// of a file replacement, on the clock it is given.
// The active account's state; an empty state when no account is active or its file is missing.
Result<AgentState> LoadState(const std::string& stateDir, Clock& clock = systemClock());
// One account's state; an empty state for an empty identifier or a missing file.
Result<AgentState> LoadStateForAccount(const std::string& stateDir, const std::string& accountID);
// The account a state is written under: its agent_id, or "legacy" without one.
std::string AccountIDOf(const AgentState& state);
// Writes the state under its own identity (agent_id, or "legacy") and makes that account
// active. Stamps created_at (once) and updated_at into the caller's record.
Status PersistState(const std::string& stateDir, AgentState& state, Clock& clock = systemClock());
// Writes the state into accountID's folder without changing the active account.
Status PersistStateForAccount(const std::string& stateDir, const std::string& accountID, AgentState& state,
                              Clock& clock = systemClock());

// Whether the access token should be renewed, and the time it has left. The connection
// engine passes 0.5: renew when less than half of the token's lifetime remains.
std::pair<bool, Duration> IsAccessTokenNearExpiry(const AgentState& state, double fraction,
                                                   Clock& clock = systemClock());

// The account folder's name: ASCII letters, digits, "-" and "_" kept, every other character
// (each Unicode character, not each byte) one "_"; "legacy" for an empty identifier.
std::string sanitizeAccountID(std::string_view accountID);
std::string accountDir(const std::string& stateDir, std::string_view accountID);

// The JSON forms, keys in the order above, empty optional fields left out.
TORVANE_RECORD_DECLARE(CachedDevicePolicy)
TORVANE_RECORD_DECLARE(AgentState)
json::Json toJson(const AgentState& s);
// Decodes state JSON; keys the record lacks are ignored, wrong types fail.
Result<AgentState> parseAgentState(std::string_view data);

}  // namespace torvane::state
