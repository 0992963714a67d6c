#include "internal/resolver/resolver.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/resolvfile.hpp"

namespace torvane::resolver {

namespace {

const Error ErrNoSuchInterface{"no such network interface"};

constexpr std::string_view kUnnamedRule = "unnamed catch-all NRPT rule";

Status liveInterface(const std::string& name) {
  auto ifaces = platform::netInterfaces();
  if (!ifaces) return fail(ifaces.error());
  for (const auto& i : *ifaces) {
    if (i.name == name) return ok();
  }
  return fail(ErrNoSuchInterface);
}

Options withDefaults(Options o) {
  const std::string root = platform::systemRoot();
  if (o.resolvConfPath.empty()) o.resolvConfPath = files::joinPath(root, "etc/resolv.conf");
  if (o.hostsPath.empty()) o.hostsPath = files::joinPath(root, "etc/hosts");
  if (!o.registry) o.registry = platform::machineRegistry();
  if (!o.findInterface) o.findInterface = liveInterface;
  return o;
}

std::string listText(const std::vector<std::string>& items) { return "[" + text::join(items, " ") + "]"; }

bool isOwn(const nrptRule& r) { return r.Identity == kRuleKey || r.Comment == kRuleComment; }

bool containsCatchAll(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), ".") != names.end();
}

// Two server texts name the same resolver: equal as addresses when both are, else as text.
bool sameServer(std::string_view stored, std::string_view expected) {
  stored = text::trimSpace(stored);
  expected = text::trimSpace(expected);
  auto a = canonicalServer(std::string(stored));
  auto b = canonicalServer(std::string(expected));
  if (a && b) return *a == *b;
  return stored == expected;
}

// The local store: the resolver file, holding the agent's rule or none.
Result<std::vector<nrptRule>> listLocalRules(const std::string& path) {
  auto data = platform::resolvfile::read(path);
  if (!data) return fail(data.error());
  std::vector<nrptRule> rules;
  if (!*data) return rules;
  if (auto rule = parseOwnRule(**data)) rules.push_back(std::move(*rule));
  return rules;
}

std::string policyKey(std::string_view name) { return std::string(kGPOStore) + "\\" + std::string(name); }

// The catch-all rules of the group-policy store, in listing order; a key that cannot be read
// ends the listing with what was found so far and the error.
std::pair<std::vector<nrptRule>, std::optional<Error>> listPolicyRules(platform::Registry& reg) {
  std::vector<nrptRule> rules;
  auto names = reg.listSubkeys(kGPOStore);
  if (!names) return {rules, names.error()};
  if (!*names) return {rules, std::nullopt};
  for (const auto& name : **names) {
    auto kv = reg.readKey(policyKey(name));
    if (!kv) return {rules, kv.error()};
    if (!*kv) continue;  // gone since the listing
    const auto& values = **kv;
    nrptRule r;
    r.Source = "gpo";
    r.Identity = name;
    const auto namespaces = values.getMultiString("Name").value_or(std::vector<std::string>{});
    if (containsCatchAll(namespaces)) r.Namespace = ".";
    r.Comment = values.getString("Comment").value_or("");
    r.GenericDNSServers = values.getString("GenericDNSServers").value_or("");
    if (r.Namespace == "." || r.Comment == kRuleComment || r.Identity == kRuleKey) rules.push_back(std::move(r));
  }
  return {rules, std::nullopt};
}

}  // namespace

// ---- the pieces ----

Result<std::string> canonicalServer(const std::string& server) {
  if (server.empty()) return fail("dns server address is required");
  auto addr = platform::Addr::parse(server);
  if (!addr) return failf("invalid dns server address: {}", text::quote(server));
  return addr->is4in6() ? addr->unmap().str() : addr->str();
}

std::string resolverFileText(const std::string& server) {
  return fmt::format(
      "# {}\n"
      "# {}{}\n"
      "# Written by the Torvane agent while it steers name resolution; the file it replaced\n"
      "# is kept beside this one and put back when the steering ends.\n"
      "nameserver {}\n",
      kRuleComment, kKeyLinePrefix, kRuleKey, server);
}

std::optional<nrptRule> parseOwnRule(std::string_view fileText) {
  nrptRule r;
  r.Namespace = ".";  // the file answers for every name
  r.Source = "local";
  bool sawComment = false;
  std::vector<std::string> servers;
  for (const auto& raw : text::split(fileText, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (line.starts_with("#") || line.starts_with(";")) {
      const std::string_view body = text::trimSpace(line.substr(1));
      if (body.starts_with(kKeyLinePrefix)) {
        if (r.Identity.empty()) r.Identity = std::string(text::trimSpace(body.substr(kKeyLinePrefix.size())));
      } else if (!sawComment) {
        r.Comment = std::string(body);
        sawComment = true;
      }
      continue;
    }
    auto f = text::fields(line);
    if (f.size() >= 2 && f[0] == "nameserver") servers.push_back(f[1]);
  }
  if (!isOwn(r)) return std::nullopt;
  r.GenericDNSServers = text::join(servers, ";");
  return r;
}

ResolverVerification verifyRules(const std::vector<nrptRule>& local, const std::string& expected) {
  auto own = std::find_if(local.begin(), local.end(), isOwn);
  if (own == local.end()) return {std::string(kDrift), "Torvane NRPT catch-all rule is missing", {}};
  std::vector<std::string> details;
  if (own->Namespace != ".") details.push_back("namespace=" + own->Namespace);
  if (!sameServer(own->GenericDNSServers, expected)) details.push_back("resolver=" + own->GenericDNSServers);
  if (own->Comment != kRuleComment) details.push_back("comment=" + own->Comment);
  if (!details.empty()) return {std::string(kDrift), "Torvane NRPT catch-all has wrong values", details};
  return {std::string(kVerified), "Torvane NRPT catch-all matches applied resolver", {}};
}

std::vector<std::string> classifyConflictingRules(const std::vector<nrptRule>& local,
                                                  const std::vector<nrptRule>& gpo) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const nrptRule& r, std::string_view prefix) {
    std::string label(text::trimSpace(r.Comment));
    if (label.empty()) label = std::string(text::trimSpace(r.Identity));
    if (label.empty()) label = std::string(kUnnamedRule);
    label = std::string(prefix) + label;
    if (seen.insert(label).second) out.push_back(std::move(label));
  };
  for (const auto& r : local) {
    if (r.Comment != kRuleComment) add(r, "");
  }
  for (const auto& r : gpo) {
    if (!r.Identity.starts_with(kOwnPolicyPrefix)) add(r, "GPO: ");
  }
  return out;
}

Result<std::string> stripManagedBlock(std::string_view hostsText) {
  if (hostsText.find(kHostsBegin) == std::string_view::npos) return std::string(hostsText);
  std::vector<std::string> kept;
  bool inBlock = false;
  for (auto& line : text::split(hostsText, "\n")) {
    const std::string_view t = text::trimSpace(line);
    if (t == kHostsBegin) {
      inBlock = true;
      continue;
    }
    if (t == kHostsEnd) {
      inBlock = false;
      continue;
    }
    if (!inBlock) kept.push_back(std::move(line));
  }
  // The block's end is unknown: whatever follows may be the administrator's own records.
  if (inBlock) return fail("managed records begin without an end marker; file left unchanged");
  return text::join(kept, "\n");
}

// ---- the manager ----

Manager::Manager(log::LoggerPtr logger, Options opts)
    : logger_(logger ? std::move(logger) : log::New("info")), opts_(withDefaults(std::move(opts))) {}

std::string Manager::previousPath() const {
  const std::string& path = opts_.resolvConfPath;
  const std::string name = files::baseName(path) + std::string(kPreviousSuffix);
  const std::string folder = platform::resolvfile::keepFolder(path);
  if (folder == files::dirName(path)) return files::joinPath(folder, name);
  // Bound over from a namespace's own folder: `ip netns exec` binds every entry of that
  // folder over /etc, so a kept file there would break every later exec into the namespace.
  // It goes beside the folder instead, named after it.
  return files::joinPath(files::dirName(folder), files::baseName(folder) + "." + name);
}

void Manager::SetTunnelInterface(const std::string& name) {
  if (name.empty()) return;
  WriterLock lock(ifaceMu_);
  iface_ = name;
}

std::string Manager::TunnelInterface() {
  ReaderLock lock(ifaceMu_);
  return iface_;
}

Status Manager::SetExitDNS(const std::string& server) {
  // Checked before anything is touched: the text comes from the control plane and ends up
  // in a file every program on the computer reads.
  auto canonical = canonicalServer(server);
  if (!canonical) return fail(canonical.error());
  const std::string iface = TunnelInterface();
  logger_->info("configuring exit DNS on interface", {{"dns_server", server}, {"interface", iface}});
  if (auto st = opts_.findInterface(iface); !st) {
    return fail(wrap("failed to set interface DNS", Error(fmt::format("interface {}: {}", text::quote(iface),
                                                                      st.error().message()),
                                                          st.error())));
  }
  // The resolver file is the one list of servers here, for every interface alike: there is
  // no per-interface DNS to set, and no interface order for name queries to weigh.
  logger_->debug("interface DNS and metric not applicable: the resolver file serves every interface",
                 {{"interface", iface}});
  {
    MutexLock lock(mu_);
    if (auto st = setCatchAllLocked(*canonical); !st) return st;
  }
  FlushCache();
  logger_->info("exit DNS configured on interface", {{"dns_server", server}});
  return ok();
}

Status Manager::setCatchAllLocked(const std::string& resolver) {
  cleanGPOCatchAllLocked();
  const std::string path = opts_.resolvConfPath;
  auto failed = [&](const Error& e) {
    logger_->warn("failed to add NRPT catch-all rule", {{"error", e}});
    return fail(wrap("add NRPT catch-all rule", e));
  };
  auto present = platform::resolvfile::present(path);
  if (!present) return failed(present.error());
  if (*present) {
    auto current = platform::resolvfile::read(path);
    if (!current) return failed(current.error());
    // The first steering keeps the system's file; a later one keeps the file it already
    // kept, unless someone replaced the agent's file meanwhile, whose file is then newer.
    const bool own = *current && parseOwnRule(**current);
    if (!own) {
      if (auto st = platform::resolvfile::keep(path, previousPath()); !st) return failed(st.error());
    }
  }
  if (auto st = platform::resolvfile::replace(path, resolverFileText(resolver)); !st) return failed(st.error());
  logger_->info("NRPT catch-all rule added", {{"resolver", resolver}});
  return ok();
}

void Manager::cleanGPOCatchAllLocked() {
  auto names = opts_.registry->listSubkeys(kGPOStore);
  if (!names || !*names) return;
  for (const auto& name : **names) {
    if (!name.starts_with(kOwnPolicyPrefix)) continue;
    auto kv = opts_.registry->readKey(policyKey(name));
    if (!kv || !*kv) continue;
    if (!containsCatchAll((**kv).getMultiString("Name").value_or(std::vector<std::string>{}))) continue;
    logger_->info("removing stale GPO NRPT catch-all rule", {{"key", name}});
    (void)opts_.registry->deleteKey(policyKey(name));
  }
}

void Manager::clearCatchAllLocked() {
  const std::string path = opts_.resolvConfPath;
  const std::string previous = previousPath();
  auto couldNot = [&](const Error& e) {
    logger_->debug("could not remove NRPT catch-all rule", {{"key", path}, {"error", e}});
  };
  auto current = platform::resolvfile::read(path);
  if (!current) return couldNot(current.error());
  auto kept = platform::resolvfile::present(previous);
  if (!kept) return couldNot(kept.error());
  if (!*current) {
    // The agent's file is gone; the file it kept is still the system's own.
    if (*kept) {
      if (auto st = platform::resolvfile::restore(path, previous); !st) couldNot(st.error());
    }
    return;
  }
  auto rule = parseOwnRule(**current);
  if (!rule) {
    // Someone else's file replaced the agent's: what was kept is older than it.
    if (*kept) {
      if (auto st = platform::resolvfile::remove(previous); !st) couldNot(st.error());
    }
    return;
  }
  if (rule->Comment != kRuleComment) return;  // an edited rule is left for the next steering
  auto st = *kept ? platform::resolvfile::restore(path, previous) : platform::resolvfile::remove(path);
  if (!st) couldNot(st.error());
}

Status Manager::ClearExitDNS() {
  logger_->info("clearing exit DNS configuration");
  {
    MutexLock lock(mu_);
    clearCatchAllLocked();
  }
  if (auto st = opts_.findInterface(TunnelInterface()); !st) {
    logger_->debug("could not clear interface DNS (interface may not exist)", {{"error", st.error()}});
  } else {
    logger_->info("exit DNS configuration cleared");
  }
  FlushCache();
  return ok();
}

ResolverVerification Manager::VerifyResolver(const std::string& expected) {
  Result<std::vector<nrptRule>> local;
  {
    MutexLock lock(mu_);
    local = listLocalRules(opts_.resolvConfPath);
  }
  if (!local) return {std::string(kUnknown), "NRPT registry enumeration failed: " + local.error().message(), {}};
  return verifyRules(*local, expected);
}

std::vector<std::string> Manager::DetectConflictingResolvers() {
  Result<std::vector<nrptRule>> local;
  {
    MutexLock lock(mu_);
    local = listLocalRules(opts_.resolvConfPath);
  }
  auto [gpo, gpoErr] = listPolicyRules(*opts_.registry);
  if (!local || gpoErr) {
    logger_->warn("could not fully enumerate NRPT rules",
                  {{"local_error", local ? std::string("<nil>") : local.error().message()},
                   {"gpo_error", gpoErr ? gpoErr->message() : std::string("<nil>")}});
  }
  auto conflicts = classifyConflictingRules(local.value_or(std::vector<nrptRule>{}), gpo);
  if (!conflicts.empty()) {
    logger_->warn("foreign NRPT catch-all rule(s) detected \u2014 internal-name DNS may be hijacked",
                  {{"conflicts", listText(conflicts)}});
  }
  return conflicts;
}

void Manager::FlushCache() {
  // No system-wide resolver cache runs here (the stub resolver of each program reads the
  // file afresh), so there is nothing to flush.
  logger_->debug("resolver cache flush not applicable: no system resolver cache");
}

Status Manager::ClearHostRecords() {
  auto data = platform::resolvfile::read(opts_.hostsPath);
  if (!data) return fail(data.error());
  if (!*data) return ok();
  auto stripped = stripManagedBlock(**data);
  if (!stripped) return fail(wrap(opts_.hostsPath, stripped.error()));
  if (*stripped == **data) return ok();
  std::string out = std::move(*stripped);
  if (!out.empty() && !out.ends_with("\n")) out += "\n";
  return platform::resolvfile::rewrite(opts_.hostsPath, out);
}

}  // namespace torvane::resolver
