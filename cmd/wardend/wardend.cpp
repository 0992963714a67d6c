#include "cmd/wardend/wardend.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <openssl/crypto.h>

#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/hosted.hpp"
#include "internal/daemon/ipc_handler.hpp"
#include "internal/service/service.hpp"
#include "internal/state/state.hpp"
#include "internal/tamper/tamper.hpp"

namespace torvane::wardend {
namespace {

constexpr size_t kMaxTokenBytes = 64 * 1024;
using state::kEnforceOn;
constexpr const char* kStateCorrupted = "tamper protection state corrupted; uninstall blocked for security";

// Exact, byte for byte, without leaking through timing where the two differ.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string defaultStateDir() { return config::systemStateDir(); }

Status checkUninstallToken(const std::string& cfgPath, const std::string& token, OnValidToken onValid) {
  auto cfg = config::Load(cfgPath);
  const std::string stateDir = cfg ? cfg->StateDir : defaultStateDir();

  std::string tamperProtection;
  std::string tokenHash;
  auto st = state::LoadState(stateDir);
  if (st && st->DevicePolicy) {
    tamperProtection = st->DevicePolicy->TamperProtection;
    tokenHash = st->DevicePolicy->UninstallTokenHash;
  } else {
    // Only a backup known to be absent allows removal: one that cannot be read may hold an
    // active policy, so it counts as damaged.
    tamper::RegState reg = tamper::ReadRegBackup();
    if (!reg.ReadError && !reg.KeyExists) return ok();
    if (reg.ReadError || (reg.TamperEverActive && reg.TamperProtection.empty())) {
      return fail(kStateCorrupted);
    }
    tamperProtection = reg.TamperProtection;
    tokenHash = reg.UninstallTokenHash;
  }

  if (tamperProtection != kEnforceOn) return ok();
  if (tokenHash.empty()) {
    return fail("tamper protection active but no uninstall token configured; request a token from the admin dashboard");
  }
  if (token.empty()) return fail("tamper protection active; provide -token <uninstall_token> or UNINSTALL_TOKEN property");
  if (!sameText(digest::sha256Hex(token), tokenHash)) return fail("invalid uninstall token");
  // The token check is the answer asked for; clearing the backup is best effort.
  if (onValid == OnValidToken::ClearBackup) (void)tamper::ClearRegBackup();
  return ok();
}

int runValidateUninstallToken(const std::string& cfgPath, const std::string& token) {
  if (auto st = checkUninstallToken(cfgPath, token, OnValidToken::KeepBackup); !st) {
    std::fprintf(stderr, "uninstall blocked: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

void must(const Status& st) {
  if (st) return;
  std::fprintf(stderr, "fatal: %s\n", st.error().message().c_str());
  std::exit(1);
}

Result<std::string> readTokenFile(const std::string& path) {
  std::string data;
  if (path == "-") {
    char buf[4096];
    while (data.size() <= kMaxTokenBytes) {
      std::cin.read(buf, sizeof buf);
      data.append(buf, static_cast<size_t>(std::cin.gcount()));
      if (!std::cin) break;
    }
    if (std::cin.bad()) return fail("read uninstall token: cannot read standard input");
    if (data.size() > kMaxTokenBytes) return failf("read uninstall token: standard input is larger than {} bytes", kMaxTokenBytes);
  } else {
    auto r = files::readFile(path, kMaxTokenBytes);
    if (!r) return fail(wrap("read uninstall token", r.error()));
    data = std::move(*r);
  }
  return std::string(text::trimSpace(data));
}

int runMain(const std::string& program, const std::vector<std::string>& args) {
  std::string cfgPath;
  bool install = false, remove = false, start = false, stop = false;
  std::string token, validateToken, tokenFile;

  flags::FlagSet fs(program);
  fs.usage = [&fs, &program] {
    fs.output() << "Usage of " << program << ":\n";
    fs.printDefaults();
  };
  fs.stringVar(&cfgPath, "config", config::DefaultPath(), "Path to agent configuration");
  fs.boolVar(&install, "install", false, "Install Windows service");
  fs.boolVar(&remove, "remove", false, "Remove Windows service");
  fs.boolVar(&start, "start", false, "Start Windows service");
  fs.boolVar(&stop, "stop", false, "Stop Windows service");
  fs.stringVar(&token, "token", "", "Uninstall token (required when tamper protection is active)");
  fs.stringVar(&validateToken, "validate-uninstall-token", "", "Validate an uninstall token and exit");
  fs.stringVar(&tokenFile, "token-file", "",
               "Read the uninstall token from this file (\"-\" for standard input) instead of the command line");
  if (auto st = fs.parse(args); !st) return errors::is(st.error(), flags::ErrHelp) ? 0 : 2;
  // A stray word is a mistyped flag more often than not ("wardend start"); running the
  // agent anyway would hide it.
  if (!fs.args().empty()) {
    fs.output() << "wardend takes no arguments (got " << text::quote(text::join(fs.args(), " ")) << ")\n";
    fs.usage();
    return 2;
  }

  const bool validating = fs.isSet("validate-uninstall-token");
  if (fs.isSet("token-file") && (validating ? !validateToken.empty() : !token.empty())) {
    fs.output() << "-token-file cannot be combined with a token on the command line\n";
    fs.usage();
    return 2;
  }
  // The token of the chosen mode, from the command line or from -token-file.
  auto tokenOf = [&](const std::string& fromLine) -> Result<std::string> {
    if (!fs.isSet("token-file")) return fromLine;
    return readTokenFile(tokenFile);
  };

  if (validating) {
    auto t = tokenOf(validateToken);
    if (!t) {
      std::fprintf(stderr, "uninstall blocked: %s\n", t.error().message().c_str());
      return 1;
    }
    return runValidateUninstallToken(cfgPath, *t);
  }
  if (install) {
    must(service::Install(""));
  } else if (remove) {
    auto t = tokenOf(token);
    if (!t) must(Status(fail(t.error())));
    must(checkUninstallToken(cfgPath, *t, OnValidToken::ClearBackup));
    must(service::Remove());
  } else if (start) {
    must(service::Start());
  } else if (stop) {
    must(service::Stop());
  } else {
    // libcurl opens on first use, the engine run's identity check. Opened beside the
    // start-up instead, it held the loader's lock, which every new thread takes for its
    // thread-local storage, for the whole opening: the start-up (the pipe, the engine task,
    // the posture checks) stood still until it was done.
    must(service::Run(cfgPath, daemon::NewServiceHostFactory(daemon::PipeServer())));
  }
  return 0;
}

}  // namespace torvane::wardend
