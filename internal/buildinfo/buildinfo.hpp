// The program's version, commit and build date. The build stamps them; while a value is
// still its placeholder ("dev", "unknown") the environment may supply it at start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace torvane::buildinfo {

// Written once by InitFromEnvironment at start-up, read-only afterwards.
extern std::string Version;    // without a leading "v", e.g. 0.1.154; "dev" when unstamped
extern std::string Commit;     // abbreviated revision; "unknown" when unstamped
extern std::string BuildDate;  // RFC 3339 in UTC; "unknown" when unstamped

inline constexpr std::string_view kPlaceholderVersion = "dev";
inline constexpr std::string_view kPlaceholderUnknown = "unknown";

// Surrounding white space and then one leading lower-case "v" removed.
std::string Semver(std::string_view text);

struct Info {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  bool operator==(const Info&) const = default;
};

// The start-up rule over given values: the version normalised with Semver; then
// TORVANE_VERSION, TORVANE_COMMIT and TORVANE_BUILD_DATE (trimmed, when non-empty) each
// replace only a placeholder. `getenv` returns the empty text for an unset variable.
Info resolve(Info stamped, const std::function<std::string(const char*)>& getenv);

// Applies resolve to the stamped values and the process environment. Each program's main
// calls it once, before any other component runs.
void InitFromEnvironment();

}  // namespace torvane::buildinfo
