#include "internal/wg/ipv6_failclosed.hpp"

#include <cstdlib>
#include <mutex>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::wg {

namespace {

Mutex farwayIPv6StateMu;
std::string farwayIPv6StateDir GUARDED_BY(farwayIPv6StateMu);

constexpr std::array<std::string_view, 5> kRouteMissingTexts = {"not in table", "no such process", "element not found",
                                                                 "cannot find", "no such file"};

farwayIPv6Cmd routeCmd(std::string_view family, std::string_view verb, std::string_view prefix,
                       const std::string& iface) {
  return {"netsh",
          {"interface", std::string(family), std::string(verb), "route", "prefix=" + std::string(prefix),
           "interface=" + iface, "store=active"}};
}

farwayIPv6Cmd showCmd(std::string_view family) {
  return {"netsh", {"interface", std::string(family), "show", "route", "store=active"}};
}

// Each command gets its own limit: they run under the Farway controller's mutex, which a
// stuck one must not hold for ever.
platform::CommandResult run(const farwayIPv6Cmd& cmd) {
  auto [ctx, cancel] = withTimeout(Context::background(), farwayIPv6CmdTimeout);
  auto r = farwayIPv6RunFn(ctx, cmd);
  cancel();
  return r;
}

std::string trimmed(const std::string& s) { return std::string(text::trimSpace(s)); }

std::string joinPrefixes() {
  std::vector<std::string> all(farwayIPv6FailClosedPrefixes.begin(), farwayIPv6FailClosedPrefixes.end());
  return text::join(all, ",");
}

}  // namespace

std::string farwayIPv6Cmd::String() const {
  std::vector<std::string> parts{Path};
  parts.insert(parts.end(), Args.begin(), Args.end());
  return text::join(parts, " ");
}

platform::CommandResult runFarwayIPv6Cmd(const Context& ctx, const farwayIPv6Cmd& cmd) {
  if (cmd.Path != "netsh") return {"", fail("unknown program " + cmd.Path)};
  return platform::netshRoute(ctx, netlinkOps, cmd.Args);
}

// ---- plans ----

std::vector<farwayIPv6Step> farwayIPv6InstallPlan(const std::string& iface) {
  std::vector<farwayIPv6Step> steps;
  for (auto p : farwayIPv6FailClosedPrefixes) {
    steps.push_back({std::string(p), routeCmd("ipv6", "add", p, iface), routeCmd("ipv6", "set", p, iface)});
  }
  return steps;
}

std::vector<farwayIPv6Cmd> farwayIPv6RemovePlan(const std::string& iface) {
  std::vector<farwayIPv6Cmd> cmds;
  for (auto p : farwayIPv6FailClosedPrefixes) cmds.push_back(routeCmd("ipv6", "delete", p, iface));
  for (auto p : farwayIPv6LegacyPrefixes) cmds.push_back(routeCmd("ipv6", "delete", p, iface));
  return cmds;
}

bool farwayIPv6RouteMissing(std::string_view output) {
  const std::string lower = text::toLower(output);
  for (auto t : kRouteMissingTexts) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

// ---- install, verify, remove ----

bool farwayIPv6PrefixInstalled(std::string_view output, std::string_view prefix) {
  for (const auto& word : text::fields(output)) {
    std::string_view w = word;
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    if (w == prefix) return true;
  }
  return false;
}

Result<std::vector<std::string>> verifyFarwayIPv6FailClosed() {
  auto r = run(showCmd("ipv6"));
  if (!r.status) return fail(Error(fmt::format("{}: {}", r.status.error(), trimmed(r.output)), r.status.error()));
  std::vector<std::string> missing;
  for (auto p : farwayIPv6FailClosedPrefixes) {
    if (!farwayIPv6PrefixInstalled(r.output, p)) missing.emplace_back(p);
  }
  return missing;
}

Status installFarwayIPv6FailClosed(const std::string& iface, const log::LoggerPtr& logger) {
  if (auto st = writeFarwayIPv6Marker(iface); !st) {
    logger->warn("farway: could not write the IPv6 fail-closed marker; a crash may leave IPv6 blocked",
                 {{"error", st.error()}});
  }
  for (const auto& step : farwayIPv6InstallPlan(iface)) {
    auto added = run(step.Cmd);
    if (added.status) continue;
    auto set = run(step.Fallback);
    if (set.status) continue;
    return failf("farway: block IPv6 {}: {}: {} (retry: {}: {})", step.Prefix, added.status.error(),
                 trimmed(added.output), set.status.error(), trimmed(set.output));
  }
  for (auto legacy : farwayIPv6LegacyPrefixes) {
    const auto cmd = routeCmd("ipv6", "delete", legacy, iface);
    auto r = run(cmd);
    if (!r.status && !farwayIPv6RouteMissing(r.output)) {
      logger->warn("farway: could not remove a legacy IPv6 fail-closed route",
                   {{"cmd", cmd.String()}, {"error", r.status.error()}, {"output", trimmed(r.output)}});
    }
  }
  // A block that cannot be read back is not known to be in force: the caller treats it as a
  // failed install (and retries), as it does a block with routes missing.
  auto missing = verifyFarwayIPv6FailClosed();
  if (!missing) {
    return fail(Error(fmt::format("farway: IPv6 fail-closed block on {} is unverified: the routing table could not "
                                  "be read back: {}",
                                  iface, missing.error()),
                      missing.error()));
  }
  if (!missing->empty()) {
    return failf(
        "farway: IPv6 fail-closed routes {} are not in the routing table after a successful install (the block is "
        "not actually in force)",
        text::join(*missing, ","));
  }
  logger->info("farway: IPv6 blocked while Farway owns the default route (agent#10 stopgap)",
               {{"iface", iface}, {"prefixes", joinPrefixes()}});
  return ok();
}

void removeFarwayIPv6FailClosed(const std::string& iface, const log::LoggerPtr& logger) {
  for (const auto& cmd : farwayIPv6RemovePlan(iface)) {
    auto r = run(cmd);
    if (!r.status && !farwayIPv6RouteMissing(r.output)) {
      logger->warn("farway: could not remove the IPv6 fail-closed route",
                   {{"cmd", cmd.String()}, {"error", r.status.error()}, {"output", trimmed(r.output)}});
    }
  }
  clearFarwayIPv6Marker();
}

// ---- the live holder of the IPv4 default route ----

bool farwayIPv6TunnelIface(std::string_view name) {
  const std::string n = text::toLower(text::trimSpace(name));
  if (n.empty()) return false;
  return n == farwayDefaultIface || n.starts_with("utun") || n.starts_with("wg") || n.starts_with("tun");
}

std::string parseFarwayIPv4SplitDefaultHolder(std::string_view output) {
  for (const auto& line : text::split(output, "\n")) {
    const auto words = text::fields(line);
    if (words.size() <= 1) continue;
    if (std::find(words.begin(), words.end(), exitSplitRoutes[0]) == words.end()) continue;
    return farwayIPv6TunnelIface(words.back()) ? words.back() : std::string();
  }
  return "";
}

std::string farwayIPv6SplitDefaultHolder() {
  auto r = run(showCmd("ipv4"));
  if (!r.status) return "";
  return parseFarwayIPv4SplitDefaultHolder(r.output);
}

Status releaseFarwaySplitDefault(const std::string& iface, const log::LoggerPtr& logger) {
  std::vector<std::string> failures;
  for (auto p : exitSplitRoutes) {
    const auto cmd = routeCmd("ipv4", "delete", p, iface);
    auto r = run(cmd);
    if (!r.status && !farwayIPv6RouteMissing(r.output)) {
      failures.push_back(fmt::format("{}: {}: {}", cmd.String(), r.status.error(), trimmed(r.output)));
    }
  }
  if (!failures.empty()) return fail(text::join(failures, "; "));
  logger->warn(
      "farway: gave the IPv4 default route back to the physical link because IPv6 could not be blocked (agent#10 "
      "fail-closed)",
      {{"iface", iface}});
  return ok();
}

// ---- marker ----

void SetFarwayIPv6FailClosedStateDir(const std::string& dir) {
  MutexLock lock(farwayIPv6StateMu);
  farwayIPv6StateDir = dir;
}

std::string farwayIPv6MarkerDir() {
  {
    MutexLock lock(farwayIPv6StateMu);
    if (!farwayIPv6StateDir.empty()) return farwayIPv6StateDir;
  }
  const char* pd = std::getenv("PROGRAMDATA");
  const std::string root = pd != nullptr && *pd != '\0' ? pd : "C:\\ProgramData";
  return files::joinPath(files::joinPath(root, "Torvane"), "state");
}

std::string farwayIPv6MarkerPath() { return files::joinPath(farwayIPv6MarkerDir(), farwayIPv6MarkerFile); }

Status writeFarwayIPv6Marker(const std::string& iface) {
  const std::string dir = farwayIPv6MarkerDir();
  if (auto st = files::mkdirAll(dir, 0700); !st) return st;
  json::Json j = json::Json::object();
  j["iface"] = iface;
  j["prefixes"] = std::vector<std::string>(farwayIPv6FailClosedPrefixes.begin(), farwayIPv6FailClosedPrefixes.end());
  j["note"] = std::string(farwayIPv6MarkerNote);
  files::WriteOptions opts;
  opts.mode = 0600;
  return files::writeAtomic(farwayIPv6MarkerPath(), json::marshal(j), opts);
}

std::optional<farwayIPv6Marker> readFarwayIPv6Marker() {
  auto data = files::readFile(farwayIPv6MarkerPath(), 1 << 16);
  if (!data) return std::nullopt;
  auto j = json::parse(*data);
  if (!j || !j->is_object()) return std::nullopt;
  farwayIPv6Marker m;
  try {
    m.Iface = j->value("iface", "");
    if (auto p = j->find("prefixes"); p != j->end() && p->is_array()) m.Prefixes = p->get<std::vector<std::string>>();
    m.Note = j->value("note", "");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return m;
}

void clearFarwayIPv6Marker() { (void)files::remove(farwayIPv6MarkerPath()); }

// ---- start-up ----

Status cleanupFarwayIPv6Leftovers(const log::LoggerPtr& logger) {
  const auto marker = readFarwayIPv6Marker();
  const std::string holder = farwayIPv6LiveProbeFn();
  if (!holder.empty()) {
    logger->info(
        "farway: tunnel still owns the default route at startup; re-asserting the IPv6 block instead of clearing it "
        "(agent#10 stopgap)",
        {{"iface", holder}, {"marker", marker.has_value()}});
    auto installed = installFarwayIPv6FailClosed(holder, logger);
    if (installed) return ok();
    auto released = releaseFarwaySplitDefault(holder, logger);
    logger->error(
        "farway: IPv6 could not be re-blocked for the live tunnel; released its IPv4 default route (agent#10 "
        "fail-closed)",
        {{"iface", holder},
         {"error", installed.error()},
         {"release_error", released ? std::string() : released.error().message()}});
    if (!released) {
      return fail(Error(fmt::format("farway: re-assert IPv6 block on live tunnel {}: {} (and the IPv4 default could "
                                    "not be released: {})",
                                    holder, installed.error(), released.error()),
                        installed.error()));
    }
    return fail(Error(fmt::format("farway: re-assert IPv6 block on live tunnel {}: {}", holder, installed.error()),
                      installed.error()));
  }
  std::string iface = marker && !marker->Iface.empty() ? marker->Iface : std::string(farwayDefaultIface);
  logger->info("farway: clearing any IPv6 block left by a previous run (agent#10 stopgap)",
               {{"iface", iface}, {"marker", marker.has_value()}});
  removeFarwayIPv6FailClosed(iface, logger);
  return ok();
}

}  // namespace torvane::wg
