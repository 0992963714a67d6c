#include "internal/base/text.hpp"
#include "internal/cli/uninstall.hpp"

// Our Debian packages, removed with dpkg.
namespace torvane::cli {

const uninstallPlatform kUninstallPlatform{
    .installer = "dpkg",
    // Earlier packages kept their programs in /opt/Torvane/bin; what they left there goes. The
    // programs themselves are dpkg's, in /usr, and go with their packages.
    .defaultProgramFiles = "/opt",
    .elevationHint = "Run it as root, for example: sudo kelvoctl uninstall\n",
    .desktopEntry = "usr/share/applications/torvane.desktop",
    .tokenSourcesHelp =
        "The uninstall token may also come from the environment variable TORVANE_UNINSTALL_TOKEN, or\n"
        "with -token-stdin from standard input. A -token value is visible to every local user while\n"
        "the command runs (ps, /proc/PID/cmdline); the environment and standard input are not (a\n"
        "process's environment is readable only by its own user and root).\n",
};

Result<std::vector<std::string>> LookupInstalledPackages(const Context& ctx, const UninstallEnv& env) {
  std::vector<std::string> args = env.dpkgOptions;
  args.insert(args.end(), {"--show", "--showformat=${Package}\\t${db:Status-Status}\\n"});
  args.insert(args.end(), kUninstallPackages.begin(), kUninstallPackages.end());
  // dpkg-query exits 1 when some of the names are unknown; the known ones are still listed.
  auto r = process::run(ctx, "dpkg-query", args, {.combineOutput = false});
  if (!r) return fail(wrap("dpkg-query", r.error()));
  if (r->exitCode != 0 && r->exitCode != 1) {
    return fail(Error(fmt::format("dpkg-query: {}: {}", process::exitError(*r).message(),
                                  text::trimSpace(r->err)), process::exitError(*r)));
  }
  std::vector<std::string> found;
  for (const auto& pkg : kUninstallPackages) {
    for (const auto& line : text::split(r->out, "\n")) {
      const auto cols = text::split(line, "\t");
      if (cols.size() != 2 || cols[0] != pkg) continue;
      // Removed packages that kept their configuration need no removal step of ours.
      if (cols[1] != "not-installed" && cols[1] != "config-files") found.push_back(pkg);
    }
  }
  if (found.empty()) return failf("no installed packages among {}", text::join(kUninstallPackages, ", "));
  return found;
}

Result<process::Output> removeInstalledPackage(const Context& ctx, const UninstallEnv& env, const std::string& pkg,
                                               const std::string& token) {
  std::vector<std::string> args = env.dpkgOptions;
  args.insert(args.end(), env.dpkgRemoveOptions.begin(), env.dpkgRemoveOptions.end());
  // The tool and the desktop program depend on the agent, whose removal comes first because
  // it decides whether anything goes: dpkg lets it go while they are still installed, and
  // they are removed right after it.
  if (removalGatesTheRest(pkg)) args.emplace_back("--force-depends");
  args.insert(args.end(), {"--purge", pkg});
  // The token goes to the removal script through the environment, never on a command line
  // that every local user can read; an empty one is set too, so that none is inherited.
  return process::run(ctx, "dpkg", args, {.env = {std::string(kUninstallTokenEnv) + "=" + token}});
}

bool removalGatesTheRest(const std::string& pkg) { return pkg == kUninstallPackages.front(); }

bool holdsDesktopProgram(const std::string& pkg) { return pkg == "torvane"; }

bool absolutePath(std::string_view path) { return path.starts_with('/'); }

}  // namespace torvane::cli
