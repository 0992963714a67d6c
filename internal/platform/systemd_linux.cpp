#include "internal/platform/systemd_linux.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"

namespace torvane::platform::systemd {
namespace {

using scm::RecoveryAction;

// systemd's "the main process exited", "was killed" and "dumped core" (ExecMainCode).
constexpr std::string_view kExited = "1";
// Win32 exit code of a service whose process ended without reporting "stopped".
constexpr uint32_t kProcessAborted = 1067;
constexpr uint32_t kStartDemand = 3;
constexpr std::string_view kAutomaticTarget = "multi-user.target";
constexpr std::string_view kNetworkOnline = "network-online.target";
constexpr std::string_view kServiceModeEnv = "TORVANE_SERVICE_MODE=1";
constexpr std::string_view kLocalSystem = "LocalSystem";
constexpr Duration kSystemctlLimit = std::chrono::seconds(30);
// A stop's SIGTERM reaches the agent alone; its helpers (the firewall's nft, the tunnel's
// engine, a systemctl it asks) finish what they do, and only the final SIGKILL of a stop
// that timed out ends all of them.
constexpr std::string_view kKillMode = "mixed";

// Specifiers (%) and variables ($) would be expanded by systemd; quotes keep blanks in.
std::string escapeValue(std::string_view s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += "%%";
    else if (c == '$' && quote) out += "$$";
    else if ((c == '\\' || c == '"') && quote) out += {'\\', c};
    else out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string unescapeValue(std::string_view s) {
  bool quoted = s.size() >= 2 && s.front() == '"' && s.back() == '"';
  if (quoted) s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if ((c == '%' && next == '%') || (quoted && c == '$' && next == '$') || (quoted && c == '\\' && next != '\0')) {
      out += next;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// The unit's other name: its program's, which is also the package's, as an administrator
// types it ("systemctl status wardend"). None for a name a unit cannot have.
std::string programAlias(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name.front() == '.' ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") !=
          std::string_view::npos) {
    return {};
  }
  return std::string(name) + ".service";
}

bool plainPath(std::string_view s) {
  return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
                           std::string_view::npos;
}

std::string seconds(Duration d) {
  return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::optional<Duration> parseSeconds(std::string_view s) {
  if (s.ends_with('s')) s.remove_suffix(1);
  uint64_t n = 0;
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return std::chrono::seconds(n);
}

}  // namespace

std::string unitName(std::string_view service) { return std::string(service) + ".service"; }

std::string refuseStopDropInPath(const UnitDirs& dirs, std::string_view service) {
  return files::joinPath(files::joinPath(dirs.runtimeDir, unitName(service) + ".d"), "50-refuse-stop.conf");
}

Result<std::string> renderUnit(const scm::Registration& r) {
  const auto& c = r.config;
  for (std::string_view v : {std::string_view(c.binaryPathName), std::string_view(c.displayName),
                             std::string_view(c.description), std::string_view(c.serviceStartName)}) {
    if (v.find_first_of("\r\n") != std::string_view::npos) return fail(Error("The parameter is incorrect."));
  }
  if (c.binaryPathName.empty()) return fail(Error("The parameter is incorrect."));
  const auto restart = std::find_if(r.recoveryActions.begin(), r.recoveryActions.end(),
                                    [](const RecoveryAction& a) { return a.type == RecoveryAction::Type::Restart; });
  std::string u;
  if (!c.description.empty()) u += "# " + c.description + "\n";
  u += "[Unit]\n";
  u += "Description=" + escapeValue(c.displayName.empty() ? unitName("") : c.displayName, false) + "\n";
  if (c.delayedAutoStart) {
    u += fmt::format("Wants={0}\nAfter={0}\n", kNetworkOnline);
  }
  // Recovery never gives up: the last action repeats for every later failure.
  if (restart != r.recoveryActions.end()) u += "StartLimitIntervalSec=0\n";
  u += "\n[Service]\n";
  u += "Type=notify\nNotifyAccess=main\n";
  u += "ExecStart=" + escapeValue(c.binaryPathName, !plainPath(c.binaryPathName)) + "\n";
  u += fmt::format("Environment={}\n", kServiceModeEnv);
  if (!c.serviceStartName.empty() && c.serviceStartName != kLocalSystem) {
    u += "User=" + escapeValue(c.serviceStartName, false) + "\n";
  }
  if (restart != r.recoveryActions.end()) {
    u += fmt::format("Restart={}\n", r.recoveryOnNonCrashFailures ? "on-failure" : "on-abnormal");
    u += "RestartSec=" + seconds(restart->delay) + "\n";
  }
  if (c.stopTimeout > Duration::zero()) u += "TimeoutStopSec=" + seconds(c.stopTimeout) + "\n";
  u += fmt::format("KillMode={}\n", kKillMode);
  if (c.startType == scm::StartAutomatic) {
    u += fmt::format("\n[Install]\nWantedBy={}\n", kAutomaticTarget);
    if (auto alias = programAlias(c.binaryPathName); !alias.empty()) u += "Alias=" + alias + "\n";
  }
  return u;
}

scm::Registration parseUnit(std::string_view text) {
  scm::Registration r;
  r.config.startType = kStartDemand;
  r.config.serviceStartName = kLocalSystem;
  std::optional<std::string> restart;
  Duration restartDelay{0};
  bool first = true;
  for (auto line : text::split(text, "\n")) {
    std::string_view l = text::trimSpace(line);
    if (first && l.starts_with("# ")) r.config.description = std::string(l.substr(2));
    first = false;
    const auto eq = l.find('=');
    if (l.empty() || l.front() == '#' || l.front() == '[' || eq == std::string_view::npos) continue;
    const std::string key(text::trimSpace(l.substr(0, eq)));
    const std::string value(text::trimSpace(l.substr(eq + 1)));
    if (key == "Description") r.config.displayName = unescapeValue(value);
    else if (key == "ExecStart") r.config.binaryPathName = unescapeValue(value);
    else if (key == "User") r.config.serviceStartName = unescapeValue(value);
    else if (key == "After" && value.find(kNetworkOnline) != std::string::npos) r.config.delayedAutoStart = true;
    else if (key == "WantedBy") r.config.startType = scm::StartAutomatic;
    else if (key == "Restart") restart = value;
    else if (key == "RestartSec") restartDelay = parseSeconds(value).value_or(Duration{0});
    else if (key == "TimeoutStopSec") r.config.stopTimeout = parseSeconds(value).value_or(Duration{0});
  }
  if (restart && *restart != "no") {
    r.recoveryActions.push_back({RecoveryAction::Type::Restart, restartDelay});
    r.recoveryOnNonCrashFailures = *restart == "on-failure" || *restart == "always";
  }
  return r;
}

std::map<std::string, std::string> parseProperties(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : text::split(text, "\n")) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

Result<scm::ServiceStatus> statusFromProperties(const std::map<std::string, std::string>& props) {
  auto get = [&](const std::string& k) {
    auto it = props.find(k);
    return it == props.end() ? std::string() : it->second;
  };
  const std::string load = get("LoadState");
  if (load.empty() || load == "not-found") return fail(scm::ErrServiceDoesNotExist);
  const std::string active = get("ActiveState");
  scm::ServiceStatus s;
  if (active == "active" || active == "reloading") {
    s.state = scm::State::Running;
    s.accepts = scm::AcceptShutdown | scm::AcceptSessionChange | (get("RefuseManualStop") == "yes" ? 0 : scm::AcceptStop);
  } else if (active == "activating") {
    s.state = scm::State::StartPending;
  } else if (active == "deactivating") {
    s.state = scm::State::StopPending;
  } else {
    s.state = scm::State::Stopped;
    const std::string code = get("ExecMainCode");
    if (code == kExited) {
      s.exitCode = static_cast<uint32_t>(std::strtoul(get("ExecMainStatus").c_str(), nullptr, 10));
    } else if (!code.empty() && code != "0") {
      s.exitCode = kProcessAborted;
    }
  }
  if (s.state != scm::State::Stopped) {
    s.processId = static_cast<uint32_t>(std::strtoul(get("MainPID").c_str(), nullptr, 10));
  }
  return s;
}

Result<process::Output> runSystemctl(const std::vector<std::string>& args) {
  auto [ctx, cancel] = withTimeout(Context::background(), kSystemctlLimit);
  CancelGuard guard(cancel);
  return process::run(ctx, "systemctl", args, {.combineOutput = false});
}

bool booted() { return sd_booted() > 0; }

bool removalAuthorizedAt(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
  constexpr time_t kFresh = 10 * 60;
  const time_t now = ::time(nullptr);
  return st.st_mtime <= now + 60 && now - st.st_mtime <= kFresh;
}

bool removalAuthorized() { return removalAuthorizedAt(std::string(kRemovalAuthorizedPath)); }

bool upgradeAuthorized() { return removalAuthorizedAt(std::string(kUpgradeAuthorizedPath)); }

void notify(std::string_view state) { (void)sd_notify(0, std::string(state).c_str()); }

Status journalSend(const std::vector<std::string>& fields) {
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (const auto& f : fields) iov.push_back({const_cast<char*>(f.data()), f.size()});
  const int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
  if (rc < 0) return fail(Error(fmt::format("write to the journal: {}", std::strerror(-rc))));
  return ok();
}

}  // namespace torvane::platform::systemd
