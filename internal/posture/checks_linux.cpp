#include "internal/posture/checks_linux.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/task.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/systemd_linux.hpp"

namespace torvane::posture {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRead = 1u << 20;
// How long systemd's manager may take to answer for the units of one check.
constexpr Duration kUnitQueryLimit = std::chrono::seconds(5);
// Device-mapper chains are short (file system on LVM on dm-crypt); the bound only guards
// against a cycle in a broken tree.
constexpr int kMaxChainDepth = 16;
constexpr std::string_view kCryptPrefix = "CRYPT-";
// The agent's own nftables tables (kill switch, DNS-leak guard) drop traffic while the tunnel
// is up; they say nothing of the machine's own firewall.
constexpr std::string_view kOwnTablePrefix = "torvane_";

std::optional<std::string> readText(const Host& host, std::string_view absolute) {
  auto got = files::readFile(host.path(absolute), kMaxRead);
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::string firstLine(std::string_view s) {
  const size_t nl = s.find('\n');
  return std::string(text::trimSpace(s.substr(0, nl)));
}

CheckResult started(std::string_view type, Clock& clock) {
  CheckResult r;
  r.Type = type;
  r.CheckedAt = clock.now();
  return r;
}

// Output of a command that ran and exited 0, else nullopt.
std::optional<std::string> commandOutput(const Result<process::Output>& out) {
  if (!out || out->exitCode != 0) return std::nullopt;
  return out->out;
}

std::optional<std::string> commandOutput(const Context& ctx, const Host& host, const std::string& program,
                                         const std::vector<std::string>& args) {
  if (!host.run) return std::nullopt;
  return commandOutput(host.run(ctx, program, args));
}

struct command {
  std::string program;
  std::vector<std::string> args;
};

constexpr const char* kSystemctl = "systemctl";
// systemctl is-active's exit code when no unit asked is active.
constexpr int kNoUnitActive = 3;

// systemd's own test of whether it is the init system (sd_booted). Without it systemctl
// answers nothing (a complaint on standard error, exit 1) after loading its libraries, about
// 100 ms: the longest probe of a collection on such a machine, a container say.
bool systemdBooted(const Host& host) {
  std::error_code ec;
  return fs::is_directory(host.path("/run/systemd/system"), ec);
}

// A `systemctl is-active` command answered by the host's unit reader as systemctl would have:
// one word a line, exit 0 when a unit is active. systemctl would only ask systemd over the bus
// too, after starting and loading its libraries, in every collection. nullopt when the reader
// cannot answer, and systemctl is started as before.
std::optional<process::Output> unitsWithoutSystemctl(const Context& ctx, const Host& host, const command& c) {
  if (!host.unitStates || c.program != kSystemctl || c.args.empty() || c.args[0] != "is-active") return std::nullopt;
  const std::vector<std::string> units(c.args.begin() + 1, c.args.end());
  auto states = host.unitStates(ctx, units);
  if (!states || states->size() != units.size()) return std::nullopt;
  process::Output out;
  out.exitCode = kNoUnitActive;
  for (const auto& s : *states) {
    out.out += s + "\n";
    if (s == "active") out.exitCode = 0;
  }
  return out;
}

Result<process::Output> runProbe(const Context& ctx, const Host& host, const command& c) {
  if (auto answered = unitsWithoutSystemctl(ctx, host, c)) return std::move(*answered);
  return host.run(ctx, c.program, c.args);
}

// Runs the commands side by side, and `meanwhile` on the calling thread, and gives their
// results in the order given. A check's probes are separate programs (nft, systemctl), each
// tens of milliseconds of loading and start-up: one after another they made a check cost the
// sum of them, and the configuration fetch at connect waits for the whole collection.
std::vector<Result<process::Output>> runSideBySide(const Context& ctx, const Host& host,
                                                   const std::vector<command>& commands,
                                                   const std::function<void()>& meanwhile = {}) {
  std::vector<Result<process::Output>> results(commands.size(), fail(Error("no command runner")));
  if (!host.run) {
    if (meanwhile) meanwhile();
    return results;
  }
  const bool systemd = systemdBooted(host);
  {
    // Each task writes only its own slot; the group's join orders those writes before the
    // reads below.
    TaskGroup probes;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].program == kSystemctl && !systemd) {
        results[i] = fail(Error("systemctl: systemd is not the init system"));
        continue;
      }
      probes.go([&ctx, &host, &commands, &results, i] {
        results[i] = runProbe(ctx, host, commands[i]);
      });
    }
    if (meanwhile) meanwhile();
    probes.wait();
  }
  return results;
}

// ---- disk encryption ----

// The block device ("MAJ:MIN") and source of the file system mounted at "/".
struct rootMount {
  std::string device;
  std::string fsType;
  std::string source;
};

std::optional<rootMount> findRootMount(const Host& host) {
  auto info = readText(host, "/proc/self/mountinfo");
  if (!info) return std::nullopt;
  std::optional<rootMount> found;
  for (const auto& line : text::split(*info, "\n")) {
    const auto f = text::fields(line);
    if (f.size() < 10 || f[4] != "/") continue;
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash == f.end() || f.end() - dash < 3) continue;
    // The last mount on "/" is the one in effect.
    found = rootMount{f[2], *(dash + 1), *(dash + 2)};
  }
  return found;
}

bool isCryptDevice(const fs::path& dev) {
  std::error_code ec;
  if (!fs::exists(dev / "dm" / "uuid", ec)) return false;
  auto uuid = files::readFile((dev / "dm" / "uuid").string(), 4096);
  return uuid && uuid->starts_with(kCryptPrefix);
}

// True when the device or anything it is built on is a dm-crypt mapping.
bool onCrypt(const Host& host, const fs::path& dev, int depth) {
  if (depth > kMaxChainDepth) return false;
  if (isCryptDevice(dev)) return true;
  std::error_code ec;
  for (fs::directory_iterator it(dev / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path below = host.path("/sys/class/block") + "/" + it->path().filename().string();
    if (onCrypt(host, below, depth + 1)) return true;
  }
  return false;
}

// The sysfs folder of the root file system's block device, found by number, or by the mount
// source's name when the number is not a block device (as on btrfs).
std::optional<fs::path> rootBlockDevice(const Host& host, const rootMount& m) {
  std::error_code ec;
  const fs::path byNumber = host.path("/sys/dev/block") + "/" + m.device;
  if (fs::exists(byNumber, ec)) return byNumber;
  if (!m.source.starts_with("/dev/")) return std::nullopt;
  const std::string name = fs::path(m.source).filename().string();
  if (m.source.starts_with("/dev/mapper/")) {
    for (fs::directory_iterator it(host.path("/sys/block"), ec), end; !ec && it != end; it.increment(ec)) {
      auto dmName = files::readFile((it->path() / "dm" / "name").string(), 4096);
      if (dmName && text::trimSpace(*dmName) == name) return it->path();
    }
    return std::nullopt;
  }
  const fs::path byName = host.path("/sys/class/block") + "/" + name;
  if (fs::exists(byName, ec)) return byName;
  return std::nullopt;
}

// ---- firewall ----

// A base chain on the input hook whose policy drops, outside the agent's own tables.
bool nftInputDrops(const std::vector<platform::netlink::NftBaseChain>& chains) {
  return std::any_of(chains.begin(), chains.end(), [](const platform::netlink::NftBaseChain& c) {
    return c.hook == "input" && c.policy == "drop" && !c.table.starts_with(kOwnTablePrefix);
  });
}

// Whether `iptables -S INPUT` can add anything to the nftables chains. iptables-nft keeps its
// rules in nftables, where the chains already show them; only a legacy filter table, which
// the kernel lists in /proc/net/ip_tables_names once something has loaded it, holds rules
// that nftables does not. Without the chains iptables is the only witness left.
bool iptablesMayAdd(const Host& host, bool haveChains) {
  if (!haveChains) return true;
  auto names = readText(host, "/proc/net/ip_tables_names");
  if (!names) return false;
  const auto tables = text::split(*names, "\n");
  return std::find(tables.begin(), tables.end(), "filter") != tables.end();
}

bool iptablesInputDrops(std::string_view rules) {
  for (const auto& raw : text::split(rules, "\n")) {
    const auto f = text::fields(raw);
    if (f.size() >= 3 && f[0] == "-P" && f[1] == "INPUT") return f[2] == "DROP" || f[2] == "REJECT";
  }
  return false;
}

// A "KEY=value" setting of a simple configuration file, quotes removed; the last one wins.
std::optional<std::string> configValue(std::string_view content, std::string_view key) {
  std::optional<std::string> value;
  for (const auto& raw : text::split(content, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || text::trimSpace(line.substr(0, eq)) != key) continue;
    std::string_view v = text::trimSpace(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    value = std::string(v);
  }
  return value;
}

// systemctl's word for the unit ("active", "inactive", ...); it exits non-zero for anything
// but active, so any exit counts as an answer. nullopt when systemctl could not run.
std::optional<std::string> unitState(const Result<process::Output>& out) {
  if (!out || out->out.empty()) return std::nullopt;
  return firstLine(out->out);
}

command unitQuery(const std::string& unit) { return {kSystemctl, {"is-active", unit}}; }

// ---- screen lock ----

struct lockAnswer {
  bool passed = false;
  std::string value;
  std::string details;
};

// One file's identity for a fingerprint: its time of change and size, or its absence.
std::string fileStamp(const std::string& path) {
  std::error_code ec;
  const auto changed = fs::last_write_time(path, ec);
  if (ec) return path + " -\n";
  const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
  return fmt::format("{} {} {}\n", path, changed.time_since_epoch().count(), size);
}

std::vector<std::string> envList(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return text::split(v != nullptr && *v != '\0' ? std::string_view(v) : fallback, ":");
}

// Every file `gsettings get` reads for this user, as dconf and GLib find them.
std::string gsettingsFingerprint(const Host& host, const platform::UserAccount& user) {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  std::string out = user.idText() + "\n";
  out += fileStamp(host.path((configHome != nullptr && *configHome != '\0' ? std::string(configHome)
                                                                          : user.home + "/.config") +
                             "/dconf/user"));
  for (const auto* dir : {"/etc/dconf/profile", "/etc/dconf/db"}) {
    std::vector<std::string> entries = {host.path(dir)};
    std::error_code ec;
    for (fs::directory_iterator it(host.path(dir), ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path().string());
    }
    std::sort(entries.begin() + 1, entries.end());
    for (const auto& e : entries) out += fileStamp(e);
  }
  if (const char* schemaDir = std::getenv("GSETTINGS_SCHEMA_DIR"); schemaDir != nullptr) {
    out += fileStamp(host.path(std::string(schemaDir) + "/gschemas.compiled"));
  }
  for (const auto& data : envList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
    out += fileStamp(host.path(data + "/glib-2.0/schemas/gschemas.compiled"));
  }
  return out;
}

std::optional<std::string> gsettingsAsUser(const Context& ctx, const Host& host, const platform::UserAccount& user,
                                           const std::string& fingerprint, const std::string& schema,
                                           const std::string& key) {
  const std::string name = schema + " " + key;
  if (host.gsettings) {
    MutexLock lock(host.gsettings->mu);
    auto it = host.gsettings->answers.find(name);
    if (host.gsettings->fingerprint == fingerprint && it != host.gsettings->answers.end()) return it->second;
  }
  // gsettings reads the user's own dconf database through the user's session bus.
  auto out = commandOutput(ctx, host, "runuser",
                           {"-u", user.name, "--", "env",
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + user.idText() + "/bus", "gsettings",
                            "get", schema, key});
  // The fingerprint was taken before the reading: a file that changed meanwhile gives another
  // one next time, and the answer is read again. A failure is never kept.
  if (out && host.gsettings) {
    MutexLock lock(host.gsettings->mu);
    if (host.gsettings->fingerprint != fingerprint) {
      host.gsettings->fingerprint = fingerprint;
      host.gsettings->answers.clear();
    }
    host.gsettings->answers[name] = *out;
  }
  return out;
}

std::optional<lockAnswer> gnomeLock(const Context& ctx, const Host& host) {
  platform::ConsoleUserSources sources;
  sources.logindSeat = host.path(sources.logindSeat);
  sources.utmp = host.path(sources.utmp);
  sources.activeVT = host.path(sources.activeVT);
  auto user = platform::systemConsoleUsers(sources)->activeUser();
  if (!user) return std::nullopt;
  const std::string fingerprint = gsettingsFingerprint(host, *user);
  auto enabled = gsettingsAsUser(ctx, host, *user, fingerprint, "org.gnome.desktop.screensaver", "lock-enabled");
  if (!enabled) return std::nullopt;
  const std::string lockEnabled = firstLine(*enabled);
  if (lockEnabled != "true") return lockAnswer{false, lockEnabled, "GNOME screen lock disabled"};
  // "uint32 300": seconds of idle time before the screen blanks and locks; 0 never blanks.
  int64_t delay = -1;
  if (auto idle = gsettingsAsUser(ctx, host, *user, fingerprint, "org.gnome.desktop.session", "idle-delay")) {
    const auto f = text::fields(*idle);
    if (!f.empty()) {
      const std::string& n = f.back();
      std::from_chars(n.data(), n.data() + n.size(), delay);
    }
  }
  if (delay == 0) return lockAnswer{false, "0s", "GNOME screen lock enabled but the screen never blanks"};
  if (delay < 0) return lockAnswer{true, "true", "GNOME screen lock enabled"};
  return lockAnswer{true, fmt::format("{}s", delay), "GNOME screen lock enabled"};
}

std::optional<lockAnswer> logindIdleLock(const Host& host) {
  std::optional<std::string> action;
  auto apply = [&](const std::string& content) {
    if (auto v = configValue(content, "IdleAction")) action = *v;
  };
  if (auto main = readText(host, "/etc/systemd/logind.conf")) apply(*main);
  // Drop-ins override the main file, in name order.
  std::vector<std::string> dropIns;
  std::error_code ec;
  for (fs::directory_iterator it(host.path("/etc/systemd/logind.conf.d"), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".conf") dropIns.push_back(it->path().string());
  }
  std::sort(dropIns.begin(), dropIns.end());
  for (const auto& p : dropIns) {
    if (auto content = files::readFile(p, kMaxRead)) apply(*content);
  }
  if (!action || action->empty() || *action == "ignore") return std::nullopt;
  if (*action == "lock") return lockAnswer{true, "lock", "logind locks idle sessions"};
  return lockAnswer{false, *action, "logind idle action does not lock the session"};
}

}  // namespace

std::string Host::path(std::string_view absolute) const {
  if (root.empty() || root == "/") return std::string(absolute);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  out += absolute;
  return out;
}

Host systemHost() {
  Host host;
  host.run = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    process::Options opts;
    opts.maxOutput = kMaxRead;
    opts.combineOutput = false;
    return process::run(ctx, program, args, opts);
  };
  host.unitStates = [](const Context& ctx, const std::vector<std::string>& units) -> Result<std::vector<std::string>> {
    Duration limit = kUnitQueryLimit;
    if (auto deadline = ctx.deadline()) limit = std::min(limit, Duration(*deadline - systemClock().now()));
    if (limit <= Duration::zero()) return fail(ErrDeadlineExceeded);
    return platform::systemd::unitActiveStates(units, limit);
  };
  host.nftChains = [] { return platform::netlink::listNftBaseChains(); };
  host.gsettings = std::make_shared<GSettingsMemo>();
  return host;
}

CheckResult checkDiskEncryption(const Host& host, Clock& clock) {
  CheckResult r = started(kDiskEncryption, clock);
  auto mount = findRootMount(host);
  if (!mount) {
    r.Error = "Disk encryption query failed: root file system not found in the mount table";
    r.Details = "Could not query disk encryption status";
    return r;
  }
  auto dev = rootBlockDevice(host, *mount);
  if (!dev) {
    r.Error = fmt::format("Disk encryption query failed: root file system ({}) is not on a block device",
                          mount->fsType);
    r.Details = "Could not query disk encryption status";
    return r;
  }
  r.Passed = onCrypt(host, *dev, 0);
  r.Value = r.Passed ? "On" : "Off";
  r.Details = r.Passed ? "Root file system on dm-crypt" : "Root file system not encrypted";
  return r;
}

CheckResult checkFirewall(const Context& ctx, const Host& host, Clock& clock) {
  CheckResult r = started(kFirewall, clock);
  bool readable = false;
  auto pass = [&](std::string value, std::string details) {
    r.Passed = true;
    r.Value = std::move(value);
    r.Details = std::move(details);
    return r;
  };
  // The chains come from the kernel at once; the probes that are programs start side by side.
  // The answers are still taken in this order of precedence.
  const auto ufw = readText(host, "/etc/ufw/ufw.conf");
  const bool ufwEnabled = ufw && text::toLower(configValue(*ufw, "ENABLED").value_or("")) == "yes";
  const auto chains = host.nftChains ? host.nftChains() : fail(Error("no nftables reader"));
  enum : size_t { kFirewalld, kUfw };
  std::vector<command> probes = {unitQuery("firewalld")};
  if (ufwEnabled) probes.push_back(unitQuery("ufw"));
  const bool askIptables = iptablesMayAdd(host, chains.has_value());
  if (askIptables) probes.push_back({"iptables", {"-S", "INPUT"}});
  const auto out = runSideBySide(ctx, host, probes);
  if (chains) {
    readable = true;
    if (nftInputDrops(*chains)) return pass("nftables", "nftables input policy drops");
  }
  if (auto rules = askIptables ? commandOutput(out.back()) : std::nullopt) {
    readable = true;
    if (iptablesInputDrops(*rules)) return pass("iptables", "iptables input policy drops");
  }
  if (ufw) {
    readable = true;
    if (ufwEnabled && unitState(out[kUfw]) == "active") return pass("ufw", "ufw is active");
  }
  if (auto firewalld = unitState(out[kFirewalld])) {
    readable = true;
    if (*firewalld == "active") return pass("firewalld", "firewalld is active");
  }
  if (!readable) {
    r.Error = "Firewall query failed: no firewall state readable";
    return r;
  }
  r.Details = "No firewall drops incoming traffic";
  return r;
}

CheckResult checkScreenLock(const Context& ctx, const Host& host, Clock& clock) {
  CheckResult r = started(kScreenLock, clock);
  std::optional<lockAnswer> answer = gnomeLock(ctx, host);
  if (!answer) answer = logindIdleLock(host);
  if (!answer) {
    r.Details = "Screen lock settings not found";
    return r;
  }
  r.Passed = answer->passed;
  r.Value = answer->value;
  r.Details = answer->details;
  return r;
}

CheckResult checkOSVersion(const Host& host, Clock& clock) {
  CheckResult r = started(kOSVersion, clock);
  auto release = readText(host, "/etc/os-release");
  if (!release) release = readText(host, "/usr/lib/os-release");
  if (!release) {
    r.Error = "os-release read failed: no /etc/os-release or /usr/lib/os-release";
    return r;
  }
  const std::string pretty = configValue(*release, "PRETTY_NAME").value_or(configValue(*release, "NAME").value_or(""));
  const std::string kernel = firstLine(readText(host, "/proc/sys/kernel/osrelease").value_or(""));
  r.Passed = true;
  r.Value = kernel;
  r.Details = kernel.empty() ? pretty : fmt::format("{} (kernel {})", pretty, kernel);
  return r;
}

const std::vector<EDRAgent>& knownEDRAgents() {
  static const std::vector<EDRAgent> agents = {
      {"CrowdStrike Falcon", "falcon-sensor.service", "falcon-sensor"},
      {"SentinelOne", "sentinelone.service", "sentinelone-age"},
      {"Carbon Black", "cbagentd.service", "cbagentd"},
      {"Microsoft Defender for Endpoint", "mdatp.service", "wdavdaemon"},
      {"Sophos", "sophos-spl.service", "sophos_managem"},
      {"Cylance", "cylancesvc.service", "cylancesvc"},
      {"Palo Alto Cortex XDR", "traps_pmd.service", "pmd"},
      {"Elastic Defend", "ElasticEndpoint.service", "elastic-endpoin"},
      {"ESET", "eset_rtp.service", "eset_rtp"},
      {"ClamAV", "clamav-daemon.service", "clamd"},
  };
  return agents;
}

CheckResult checkAntivirus(const Context& ctx, const Host& host, Clock& clock) {
  CheckResult r = started(kAntivirus, clock);
  const auto& agents = knownEDRAgents();
  std::set<std::string> processes;
  auto scanProcesses = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(host.path("/proc"), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string pid = it->path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      if (auto comm = files::readFile((it->path() / "comm").string(), 256)) processes.insert(firstLine(*comm));
    }
  };
  // One query for all units: one "active"/"inactive"/... line per unit, in order. It runs
  // while this thread reads the process table.
  std::vector<std::string> args = {"is-active"};
  for (const auto& a : agents) args.emplace_back(a.unit);
  const auto out = runSideBySide(ctx, host, {{kSystemctl, args}}, scanProcesses);
  std::vector<std::string> unitStates;
  if (out[0]) unitStates = text::split(text::trimSpace(out[0]->out), "\n");
  for (size_t i = 0; i < agents.size(); ++i) {
    const bool unitUp = i < unitStates.size() && text::trimSpace(unitStates[i]) == "active";
    if (unitUp || processes.contains(std::string(agents[i].process))) {
      r.Passed = true;
      r.Value = agents[i].product;
      r.Details = fmt::format("{} is running", agents[i].product);
      return r;
    }
  }
  r.Details = "No endpoint protection agent detected";
  return r;
}

CheckSuite linuxCollector::suite(const Host& host, Clock& clock) const {
  const Host h = host;
  Clock* c = &clock;
  return {
      [h, c](const Context&) { return checkDiskEncryption(h, *c); },
      [h, c](const Context& cx) { return checkFirewall(cx, h, *c); },
      [h, c](const Context& cx) { return checkScreenLock(cx, h, *c); },
      [h, c](const Context&) { return checkOSVersion(h, *c); },
      [h, c](const Context& cx) { return checkAntivirus(cx, h, *c); },
  };
}

std::shared_ptr<Manager> NewManager(const log::LoggerPtr& logger) {
  return std::make_shared<Manager>(std::make_shared<linuxCollector>(systemHost(), logger), logger);
}

}  // namespace torvane::posture
