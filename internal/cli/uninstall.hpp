// "kelvoctl uninstall": removes our installation with the system's installer (our Debian
// packages with dpkg here, the Torvane MSI product with msiexec on Windows; the agent's own
// removal step checks the uninstall token), then what it leaves behind: the program folder,
// the desktop program's start at logon and, here, its desktop entry. It talks neither to the
// agent nor to the network.
#pragma once

#include <functional>
#include <memory>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/registry.hpp"

namespace torvane::cli {

// Our packages, in removal order: the agent first, since its removal may be refused (tamper
// protection) and then nothing else is removed, so the tool is still there for a retry.
inline const std::vector<std::string> kUninstallPackages{"wardend", "torvane", "kelvoctl"};
// The variable that carries the uninstall token to the agent package's removal script; the
// command takes the token from it too when no flag gives one.
inline constexpr std::string_view kUninstallTokenEnv = "TORVANE_UNINSTALL_TOKEN";

// Windows: the product's name in the installed programs' list, and the MSI property its
// removal step reads the token from.
inline constexpr std::string_view kProductName = "Torvane";
inline constexpr std::string_view kUninstallTokenProperty = "UNINSTALL_TOKEN";
inline constexpr std::string_view kInstalledProgramsKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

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
  // Ends the running desktop programs of this executable; the number ended.
  std::function<Result<int>(const std::string& exePath)> killDesktopGUI;
  // Turns the desktop program's start at logon off; true when there was an entry.
  std::function<Result<bool>()> removeStartupEntry;
  // Windows: the registry whose installed programs' list names our product.
  std::shared_ptr<platform::Registry> registry;
};

// The process's own streams, environment and system.
UninstallEnv systemUninstallEnv();

// Runs the command with the arguments after "uninstall"; returns the exit code.
int runUninstall(const Context& ctx, const std::vector<std::string>& args, UninstallEnv& env);

// Our packages that dpkg knows as installed (fully or half), in removal order; on Windows
// the product codes of our MSI product, as the installed programs' list names them.
Result<std::vector<std::string>> LookupInstalledPackages(const Context& ctx, const UninstallEnv& env);

// The system's removal of one of them, the token handed to its removal step.
Result<process::Output> removeInstalledPackage(const Context& ctx, const UninstallEnv& env, const std::string& pkg,
                                               const std::string& token);
// True when nothing else may go once this one's removal failed (the agent's, which tamper
// protection may refuse: the tool stays for a retry).
bool removalGatesTheRest(const std::string& pkg);
// True when the desktop program goes with this one, so that it must end before.
bool holdsDesktopProgram(const std::string& pkg);
// Whether the path is absolute by the system's rules ("/srv", "C:\Program Files").
bool absolutePath(std::string_view path);

// What else differs between the systems.
struct uninstallPlatform {
  std::string_view installer;            // the program removeInstalledPackage runs
  std::string_view defaultProgramFiles;  // where the program folder sits when ProgramFiles is unset
  std::string_view elevationHint;        // the line after "must be run as Administrator", if any
  std::string_view desktopEntry;         // the menu entry below the system root; empty: none
  std::string_view tokenSourcesHelp;     // the usage's word on where the token may come from
};
extern const uninstallPlatform kUninstallPlatform;

// An absolute folder from an environment variable: the fallback when the variable is
// unset, nothing when it is set but empty or relative (such a value would make every path
// built from it relative to the working folder).
std::optional<std::string> absoluteFolderFromEnv(const std::function<const char*(const char*)>& getenv,
                                                 const char* name, std::string_view fallback);

}  // namespace torvane::cli
