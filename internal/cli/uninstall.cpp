#include "internal/cli/uninstall.hpp"

#include <cstdlib>
#include <iostream>

#include "internal/base/files.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/procfind.hpp"
#include "internal/platform/programnames.hpp"
#include "internal/platform/terminal.hpp"
#include "internal/startup/startup.hpp"

namespace torvane::cli {

namespace {

// Where the program folder sits when ProgramFiles is unset: where our packages install.
constexpr std::string_view kDefaultProgramFiles = "/opt";
constexpr std::string_view kProductFolder = "Torvane";
// The desktop program's menu entry, below the system root.
constexpr std::string_view kDesktopEntry = "usr/share/applications/torvane.desktop";

Result<int> killDesktopPrograms() {
  auto pids = platform::processesByExecutableName(platform::executableName("Torvane"));
  if (!pids) return fail(pids.error());
  int ended = 0;
  for (int pid : *pids) ended += platform::killProcess(pid) ? 1 : 0;
  if (ended == 0) return fail("no desktop program running");
  return ended;
}

std::vector<std::string> dpkgArgs(const UninstallEnv& env, std::vector<std::string> tail) {
  std::vector<std::string> a = env.dpkgOptions;
  a.insert(a.end(), env.dpkgRemoveOptions.begin(), env.dpkgRemoveOptions.end());
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// Reads one line as a single word, as Go's fmt.Scanln does: an empty line, several words
// or the end of input are failures.
Result<std::string> readWord(std::istream* in) {
  std::string line;
  if (in == nullptr || !std::getline(*in, line)) return fail("EOF");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto words = text::fields(line);
  if (words.empty()) return fail("unexpected newline");
  if (words.size() > 1) return fail("expected newline");
  return words.front();
}

}  // namespace

std::optional<std::string> absoluteFolderFromEnv(const std::function<const char*(const char*)>& getenv,
                                                 const char* name, std::string_view fallback) {
  const char* v = getenv ? getenv(name) : nullptr;
  if (v == nullptr) return std::string(fallback);
  const std::string value(v);
  if (value.empty() || value.front() != '/') return std::nullopt;
  return value;
}

UninstallEnv systemUninstallEnv() {
  UninstallEnv env;
  env.In = &std::cin;
  env.Out = &std::cout;
  env.Err = &std::cerr;
  env.getenv = [](const char* n) -> const char* { return std::getenv(n); };
  env.isElevated = platform::runningAsRoot;
  env.killDesktopGUI = killDesktopPrograms;
  env.removeStartupEntry = startup::Remove;
  return env;
}

Result<std::vector<std::string>> LookupInstalledPackages(const Context& ctx,
                                                         const std::vector<std::string>& dpkgOptions) {
  std::vector<std::string> args = dpkgOptions;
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

int runUninstall(const Context& ctx, const std::vector<std::string>& args, UninstallEnv& env) {
  std::ostream& out = *env.Out;
  std::ostream& err = *env.Err;
  if (!env.isElevated()) {
    err << "error: this command must be run as Administrator\n"
        << "Run it as root, for example: sudo kelvoctl uninstall\n";
    return 1;
  }

  flags::FlagSet fs("uninstall");
  std::string token;
  bool quiet = false;
  fs.stringVar(&token, "token", "", "uninstall token (required when tamper protection is active)");
  fs.boolVar(&quiet, "quiet", false, "suppress confirmation prompt");
  fs.setOutput(&err);
  fs.usage = [&] {
    err << "Usage: kelvoctl uninstall [flags]\n\n";
    fs.printDefaults();
  };
  if (auto st = fs.parse(args); !st) return st.error().is(flags::ErrHelp) ? 0 : 2;

  auto pkgs = LookupInstalledPackages(ctx, env.dpkgOptions);
  if (!pkgs) {
    err << "error: could not find Torvane installation: " << pkgs.error().message() << "\n";
    return 1;
  }

  if (!quiet) {
    out << fmt::format("Found Torvane installation ({} package(s)). Uninstall? [y/N] ", pkgs->size());
    out.flush();
    auto word = readWord(env.In);
    if (!word) {
      err << "error reading input: " << word.error().message() << "\n";
      return 1;
    }
    if (*word != "y" && *word != "Y") {
      out << "Canceled.\n";
      return 0;
    }
  }

  if (auto ended = env.killDesktopGUI(); ended && *ended > 0) out << "Stopped Torvane desktop application.\n";

  // The token goes to the removal script through the environment, never on a command line
  // that every local user can read; an empty one is set too, so that none is inherited.
  const std::string tokenEnv = std::string(kUninstallTokenEnv) + "=" + token;
  int failures = 0;
  int attempted = 0;
  for (const auto& pkg : *pkgs) {
    out << "Uninstalling " << pkg << " ...\n";
    out.flush();
    ++attempted;
    auto r = process::run(ctx, "dpkg", dpkgArgs(env, {"--purge", pkg}), {.env = {tokenEnv}});
    if (!r || !r->success()) {
      const Error e = r ? process::exitError(*r) : r.error();
      err << fmt::format("warning: dpkg failed for {}: {}\n{}\n", pkg, e.message(), r ? r->out : "");
      ++failures;
      // Without the agent's removal nothing else goes, so the tool stays for a retry.
      if (pkg == kUninstallPackages.front()) break;
      continue;
    }
    out << "  OK\n";
  }
  if (failures == attempted) {
    err << "error: all uninstall attempts failed\n";
    return 1;
  }

  if (auto pf = absoluteFolderFromEnv(env.getenv, "ProgramFiles", kDefaultProgramFiles); !pf) {
    err << "warning: ProgramFiles is not an absolute path; leftover files not removed\n";
  } else if (const std::string folder = files::joinPath(*pf, kProductFolder); files::isDir(folder)) {
    out << "Cleaning up leftover files in " << folder << " ...\n";
    if (auto st = files::removeAll(files::joinPath(folder, "bin")); !st) {
      err << "warning: could not remove bin/: " << st.error().message() << "\n";
    }
    (void)files::remove(folder);  // only when nothing else is left in it
  }

  if (auto removed = env.removeStartupEntry(); removed && *removed) out << "Removed startup registry entry.\n";

  if (auto root = absoluteFolderFromEnv(env.getenv, "SystemRoot", "/"); !root) {
    err << "warning: SystemRoot is not an absolute path; desktop entry not removed\n";
  } else if (const std::string entry = files::joinPath(*root, kDesktopEntry); files::exists(entry)) {
    out << "Removing desktop entry ...\n";
    if (auto st = files::removeAll(entry); !st) {
      err << "warning: could not remove desktop entry: " << st.error().message() << "\n";
    }
  }

  if (failures == 0) {
    out << "Uninstall complete.\n";
  } else {
    out << fmt::format("Uninstall complete ({} package(s) could not be removed).\n", failures);
  }
  return 0;
}

}  // namespace torvane::cli
