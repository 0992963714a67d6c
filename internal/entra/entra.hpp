// Entra ID join detection and silent token acquisition: the local half of Entra sign-in. The
// join state comes from `dsregcmd /status`; the token from the sign-in helper program or,
// failing it, from a PowerShell script that asks the web authentication broker silently.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/exectrust.hpp"
#include "internal/platform/paths.hpp"

namespace torvane::entra {

struct JoinStatus {
  bool IsEntraJoined = false;
  bool IsHybridJoined = false;  // Entra-joined and also joined to an on-premises domain
  std::string TenantID;
  std::string DeviceID;
  std::string TenantName;

  bool operator==(const JoinStatus&) const = default;
};

struct TokenResult {
  std::string AccessToken;
  TimePoint ExpiresAt{};
  std::optional<torvane::Error> Error;  // never set: failures are returned instead
};

class TokenAcquirer {
 public:
  std::string ClientID;    // the organisation's registered application (a UUID)
  std::string HelperPath;  // the helper program, or empty

  // Bounded only by ctx; a child still running when ctx ends is killed.
  Result<TokenResult> AcquireToken(const Context& ctx) const;

 private:
  friend TokenAcquirer NewTokenAcquirer(std::string clientID, Clock& clock);
  Result<TokenResult> acquireViaHelper(const Context& ctx) const;
  Result<TokenResult> acquireViaPowerShell(const Context& ctx) const;
  TokenResult tokenFor(std::string token, Duration lifetime) const;

  Clock* clock_ = &systemClock();  // dates the tokens' expiry
};

// How long dsregcmd may take: as long as the caller gives the token acquisition, so that a
// hung tool cannot hold up the sign-in start.
inline constexpr Duration kDsregcmdTimeout = std::chrono::seconds(30);

// Runs dsregcmd from the system folder (never through the search path), ending it after
// kDsregcmdTimeout. A machine without the tool is not joined.
Result<JoinStatus> DetectJoinStatus(Clock& clock = systemClock());
// What was found, and the reader's error (a line longer than 64 KiB stops the reading).
std::pair<JoinStatus, Status> parseDsregcmdOutput(std::string_view output);
// The text after the line's first colon, trimmed; empty without a colon.
std::string extractValue(std::string_view line);

// The helper program in the program's own folder, else in <ProgramFiles>/Torvane; empty when
// neither exists.
std::string findHelperPath();
TokenAcquirer NewTokenAcquirer(std::string clientID, Clock& clock = systemClock());

// A UUID of 8-4-4-4-12 hexadecimal digits in either case, nothing around it.
bool validClientID(std::string_view clientID);

// Where system tools live, relative to SystemRoot.
std::string dsregcmdPath();
std::string powershellPath();

// Seams, replaced in tests.
inline std::function<std::string()> systemRootHook = platform::systemRoot;
inline std::function<std::string()> programFilesHook = platform::programFiles;
inline std::function<Result<std::string>()> executablePathHook = platform::executablePath;
inline std::function<Status(const std::string&)> checkTrustedExecutableHook = platform::checkTrustedExecutable;
inline std::function<void(std::string_view)> stderrHook;

}  // namespace torvane::entra
