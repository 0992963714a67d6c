#include "internal/cli/uninstall.hpp"

#include <cstdlib>
#include <iostream>

#include "internal/base/files.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/procfind.hpp"
#include "internal/platform/programnames.hpp"
#include "internal/platform/terminal.hpp"
#include "internal/startup/startup.hpp"

namespace torvane::cli {

namespace {

constexpr std::string_view kProductFolder = "Torvane";

Result<int> killDesktopPrograms(const std::string& exePath) {
  auto pids = platform::processesByExecutablePath(exePath);
  if (!pids) return fail(pids.error());
  int ended = 0;
  for (int pid : *pids) ended += platform::killProcess(pid) ? 1 : 0;
  if (ended == 0) return fail("no desktop program running");
  return ended;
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

// The token's line, without its line end or surrounding blanks; the token itself is never
// part of an error.
Result<std::string> readTokenLine(std::istream* in) {
  std::string line;
  if (in == nullptr || !std::getline(*in, line)) return fail("EOF");
  std::string token(text::trimSpace(line));
  if (token.empty()) return fail("empty line");
  return token;
}

}  // namespace

std::optional<std::string> absoluteFolderFromEnv(const std::function<const char*(const char*)>& getenv,
                                                 const char* name, std::string_view fallback) {
  const char* v = getenv ? getenv(name) : nullptr;
  if (v == nullptr) return std::string(fallback);
  const std::string value(v);
  if (!absolutePath(value)) return std::nullopt;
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

namespace {

// Asks before anything is removed; nullopt to go on, else the command's exit code.
std::optional<int> confirmUninstall(UninstallEnv& env, size_t packages) {
  std::ostream& out = *env.Out;
  out << fmt::format("Found Torvane installation ({} package(s)). Uninstall? [y/N] ", packages);
  out.flush();
  auto word = readWord(env.In);
  if (!word) {
    *env.Err << "error reading input: " << word.error().message() << "\n";
    return 1;
  }
  if (*word != "y" && *word != "Y") {
    out << "Canceled.\n";
    return 0;
  }
  return std::nullopt;
}

struct removalTally {
  int attempted = 0;
  int failures = 0;
};

removalTally removePackages(const Context& ctx, UninstallEnv& env, const std::vector<std::string>& pkgs,
                            const std::string& token) {
  std::ostream& out = *env.Out;
  removalTally tally;
  for (const auto& pkg : pkgs) {
    // The desktop program ends only once the agent's removal was accepted (it comes first and
    // gates the rest), and only the copy that this installation holds.
    if (holdsDesktopProgram(pkg)) {
      if (auto ended = env.killDesktopGUI(platform::installedDesktopProgram()); ended && *ended > 0) {
        out << "Stopped Torvane desktop application.\n";
      }
    }
    out << "Uninstalling " << pkg << " ...\n";
    out.flush();
    ++tally.attempted;
    auto r = removeInstalledPackage(ctx, env, pkg, token);
    if (!r || !r->success()) {
      const Error e = r ? process::exitError(*r) : r.error();
      *env.Err << fmt::format("warning: {} failed for {}: {}\n{}\n", kUninstallPlatform.installer, pkg, e.message(),
                              r ? r->out : "");
      ++tally.failures;
      if (removalGatesTheRest(pkg)) break;
      continue;
    }
    out << "  OK\n";
  }
  return tally;
}

// What the packages leave behind: the program folder's rest, the start at logon, the desktop entry.
void removeLeftovers(UninstallEnv& env, const std::optional<std::string>& programFiles) {
  std::ostream& out = *env.Out;
  std::ostream& err = *env.Err;
  if (!programFiles) {
    err << "warning: ProgramFiles is not an absolute path; leftover files not removed\n";
  } else if (const std::string folder = files::joinPath(*programFiles, kProductFolder); files::isDir(folder)) {
    out << "Cleaning up leftover files in " << folder << " ...\n";
    if (auto st = files::removeAll(files::joinPath(folder, "bin")); !st) {
      err << "warning: could not remove bin/: " << st.error().message() << "\n";
    }
    (void)files::remove(folder);  // only when nothing else is left in it
  }

  if (auto removed = env.removeStartupEntry(); !removed) {
    // Nobody at the screen: there is no user whose value could be there.
    if (!errors::is(removed.error(), platform::ErrNoConsoleSession)) {
      err << "warning: could not remove startup registry entry: " << removed.error().message() << "\n";
    }
  } else if (*removed) {
    out << "Removed startup registry entry.\n";
  }

  if (kUninstallPlatform.desktopEntry.empty()) {
    // The installer's own shortcuts went with the product.
  } else if (auto root = absoluteFolderFromEnv(env.getenv, "SystemRoot", "/"); !root) {
    err << "warning: SystemRoot is not an absolute path; desktop entry not removed\n";
  } else if (const std::string entry = files::joinPath(*root, kUninstallPlatform.desktopEntry);
             files::exists(entry)) {
    out << "Removing desktop entry ...\n";
    if (auto st = files::removeAll(entry); !st) {
      err << "warning: could not remove desktop entry: " << st.error().message() << "\n";
    }
  }
}

}  // namespace

int runUninstall(const Context& ctx, const std::vector<std::string>& args, UninstallEnv& env) {
  std::ostream& out = *env.Out;
  std::ostream& err = *env.Err;
  if (!env.isElevated()) {
    err << "error: this command must be run as Administrator\n" << kUninstallPlatform.elevationHint;
    return 1;
  }

  flags::FlagSet fs("uninstall");
  std::string token;
  bool quiet = false;
  bool tokenStdin = false;
  fs.stringVar(&token, "token", "", "uninstall token (required when tamper protection is active)");
  fs.boolVar(&quiet, "quiet", false, "suppress confirmation prompt");
  fs.boolVar(&tokenStdin, "token-stdin", false,
             "read the uninstall token from the first line of standard input (before the confirmation)");
  fs.setOutput(&err);
  fs.usage = [&] {
    err << "Usage: kelvoctl uninstall [flags]\n\n";
    fs.printDefaults();
    err << "\n" << kUninstallPlatform.tokenSourcesHelp;
  };
  if (auto st = fs.parse(args); !st) return st.error().is(flags::ErrHelp) ? 0 : 2;
  if (tokenStdin && fs.isSet("token")) {
    err << "-token and -token-stdin cannot be combined\n";
    fs.usage();
    return 2;
  }

  auto pkgs = LookupInstalledPackages(ctx, env);
  if (!pkgs) {
    err << "error: could not find Torvane installation: " << pkgs.error().message() << "\n";
    return 1;
  }
  // From standard input first, so that a confirmation comes from the line after it.
  if (tokenStdin) {
    auto line = readTokenLine(env.In);
    if (!line) {
      err << "error reading uninstall token: " << line.error().message() << "\n";
      return 1;
    }
    token = std::move(*line);
  } else if (!fs.isSet("token")) {
    const char* fromEnv = env.getenv ? env.getenv(kUninstallTokenEnv.data()) : nullptr;
    if (fromEnv != nullptr) token = fromEnv;
  }
  if (!quiet) {
    if (auto code = confirmUninstall(env, pkgs->size())) return *code;
  }

  const auto programFiles = absoluteFolderFromEnv(env.getenv, "ProgramFiles", kUninstallPlatform.defaultProgramFiles);
  const removalTally tally = removePackages(ctx, env, *pkgs, token);
  if (tally.failures == tally.attempted) {
    err << "error: all uninstall attempts failed\n";
    return 1;
  }
  removeLeftovers(env, programFiles);

  if (tally.failures == 0) {
    out << "Uninstall complete.\n";
  } else {
    out << fmt::format("Uninstall complete ({} package(s) could not be removed).\n", tally.failures);
  }
  return 0;
}

}  // namespace torvane::cli
