#include <algorithm>
#include <cctype>

#include "internal/base/text.hpp"
#include "internal/cli/uninstall.hpp"
#include "internal/platform/registry.hpp"

// The Torvane MSI product, found in the installed programs' list and removed with msiexec.
namespace torvane::cli {
namespace {

// msiexec's "the removal succeeded; a restart completes it" (ERROR_SUCCESS_REBOOT_REQUIRED).
constexpr int kSuccessRestartRequired = 3010;

// "{8-4-4-4-12}" in hexadecimal: the only subkey names Windows Installer writes there, and
// the only text that goes on msiexec's command line.
bool productCode(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

const uninstallPlatform kUninstallPlatform{
    .installer = "msiexec",
    .defaultProgramFiles = "C:\\Program Files",
    .elevationHint = "",
    .desktopEntry = "",
    .tokenSourcesHelp =
        "The uninstall token may also come from the environment variable TORVANE_UNINSTALL_TOKEN, or\n"
        "with -token-stdin from standard input, which keep it off this command's command line.\n",
};

Result<std::vector<std::string>> LookupInstalledPackages(const Context&, const UninstallEnv& env) {
  std::shared_ptr<platform::Registry> reg = env.registry ? env.registry : platform::machineRegistry();
  auto names = reg->listSubkeys(kInstalledProgramsKey);
  if (!names) return fail(wrap("list installed programs", names.error()));
  std::vector<std::string> found;
  for (const auto& name : names->value_or(std::vector<std::string>{})) {
    if (!productCode(name)) continue;
    auto key = reg->readKey(std::string(kInstalledProgramsKey) + "\\" + name);
    if (!key || !*key) continue;
    auto displayName = (*key)->getString("DisplayName");
    auto msi = (*key)->getDWORD("WindowsInstaller");
    if (displayName && *displayName == kProductName && msi && *msi == 1) found.push_back(name);
  }
  if (found.empty()) return failf("no installed product named {}", kProductName);
  std::sort(found.begin(), found.end());
  return found;
}

Result<process::Output> removeInstalledPackage(const Context& ctx, const UninstallEnv&, const std::string& pkg,
                                               const std::string& token) {
  if (!productCode(pkg)) return failf("{} is not a product code", text::quote(pkg));
  std::vector<std::string> args{"/x", pkg, "/qn", "/norestart"};
  // Windows Installer hands a removal step nothing but the product's properties. The command
  // line of an elevated msiexec is readable by administrators only; the package keeps the
  // property out of its logs.
  if (!token.empty()) args.push_back(std::string(kUninstallTokenProperty) + "=" + token);
  auto r = process::run(ctx, "msiexec", args);
  if (r && r->exitCode == kSuccessRestartRequired) r->exitCode = 0;
  return r;
}

// One product holds the agent and everything else.
bool removalGatesTheRest(const std::string&) { return true; }
bool holdsDesktopProgram(const std::string&) { return true; }

bool absolutePath(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  return drive || path.starts_with("\\\\");
}

}  // namespace torvane::cli
