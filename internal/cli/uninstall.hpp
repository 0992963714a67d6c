// "kelvoctl uninstall": removes our Debian packages with dpkg (the agent's own removal step
// checks the uninstall token), then what they leave behind: the program folder, the desktop
// program's start at logon and its desktop entry. It talks neither to the agent nor to the
// network.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace torvane::cli {

// Our packages, in removal order: the agent first, since its removal may be refused (tamper
// protection) and then nothing else is removed, so the tool is still there for a retry.
inline const std::vector<std::string> kUninstallPackages{"wardend", "torvane", "kelvoctl"};
// The variable that carries the uninstall token to the agent package's removal script.
inline constexpr std::string_view kUninstallTokenEnv = "TORVANE_UNINSTALL_TOKEN";

// What the command reads and runs, so that tests can point it at a throwaway dpkg database.
struct UninstallEnv {
  std::istream* In = nullptr;
  std::ostream* Out = nullptr;
  std::ostream* Err = nullptr;
  std::function<const char*(const char*)> getenv;
  std::function<bool()> isElevated;
  // Options put before every dpkg and dpkg-query action (--root, --admindir, ...).
  std::vector<std::string> dpkgOptions;
  // Options for dpkg's removals alone (--force-... that dpkg-query does not know).
  std::vector<std::string> dpkgRemoveOptions;
  // Ends running desktop programs; the number ended.
  std::function<Result<int>()> killDesktopGUI;
  // Turns the desktop program's start at logon off; true when there was an entry.
  std::function<Result<bool>()> removeStartupEntry;
};

// The process's own streams, environment and system.
UninstallEnv systemUninstallEnv();

// Runs the command with the arguments after "uninstall"; returns the exit code.
int runUninstall(const Context& ctx, const std::vector<std::string>& args, UninstallEnv& env);

// Our packages that dpkg knows as installed (fully or half), in removal order.
Result<std::vector<std::string>> LookupInstalledPackages(const Context& ctx, const std::vector<std::string>& dpkgOptions);

// An absolute folder from an environment variable: the fallback when the variable is
// unset, nothing when it is set but empty or relative (such a value would make every path
// built from it relative to the working folder).
std::optional<std::string> absoluteFolderFromEnv(const std::function<const char*(const char*)>& getenv,
                                                 const char* name, std::string_view fallback);

}  // namespace torvane::cli
