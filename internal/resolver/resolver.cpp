#include "internal/resolver/resolver.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/paths.hpp"
#include "internal/resolver/store.hpp"

namespace torvane::resolver {

namespace {

const Error ErrNoSuchInterface{"no such network interface"};

constexpr std::string_view kUnnamedRule = "unnamed catch-all NRPT rule";

Result<uint64_t> systemInterface(const std::string& name) {
  auto ifaces = platform::netInterfaces();
  if (!ifaces) return fail(ifaces.error());
  for (const auto& i : *ifaces) {
    if (i.name == name) return platform::ifdns::luidOf(static_cast<uint32_t>(i.index));
  }
  return fail(ErrNoSuchInterface);
}

Options withDefaults(Options o) {
  const std::string root = platform::systemRoot();
  if (o.resolvConfPath.empty()) o.resolvConfPath = files::joinPath(root, "etc/resolv.conf");
  if (o.localStoreKey.empty()) o.localStoreKey = std::string(kLocalStore);
  if (o.policyStoreKey.empty()) o.policyStoreKey = std::string(kGPOStore);
  if (o.hostsPath.empty()) o.hostsPath = files::joinPath(root, kSystemHostsFile);
  if (!o.registry) o.registry = platform::machineRegistry();
  auto& i = o.ifaces;
  if (!i.findInterface) i.findInterface = systemInterface;
  if (!i.setServers) i.setServers = platform::ifdns::setServers;
  if (!i.setMetric) i.setMetric = platform::ifdns::setMetric;
  if (!i.flushCache) i.flushCache = platform::ifdns::flushResolverCache;
  return o;
}

std::unique_ptr<LocalStore> openLocalStore(const Options& o, const log::LoggerPtr& logger) {
  if (o.localStore == LocalStoreKind::registry) {
    return openRegistryStore(o.registry, o.localStoreKey, o.policyStoreKey, o.ifaces, logger);
  }
  return openFileStore(o.resolvConfPath, logger);
}

std::string listText(const std::vector<std::string>& items) { return "[" + text::join(items, " ") + "]"; }

std::string errorText(const std::optional<Error>& e) { return e ? e->message() : std::string("<nil>"); }

Error invalidServer(const std::string& server) {
  if (server.empty()) return Error("dns server address is required");
  return Error(fmt::format("invalid dns server address: {}", text::quote(server)));
}

bool isOwn(const nrptRule& r) { return r.Identity == kRuleKey || r.Comment == kRuleComment; }

// Two server texts name the same resolver: equal as addresses when both are, else as text.
bool sameServer(std::string_view stored, std::string_view expected) {
  stored = text::trimSpace(stored);
  expected = text::trimSpace(expected);
  auto a = canonicalServer(std::string(stored));
  auto b = canonicalServer(std::string(expected));
  if (a && b) return *a == *b;
  return stored == expected;
}

}  // namespace

// ---- the pieces ----

Result<ServerAddress> parseServer(const std::string& server) {
  if (server.empty()) return fail(invalidServer(server));
  auto addr = platform::Addr::parse(server);
  if (!addr) return fail(invalidServer(server));
  return ServerAddress{server, *addr};
}

Result<std::string> canonicalServer(const std::string& server) {
  auto parsed = parseServer(server);
  if (!parsed) return fail(parsed.error());
  return parsed->plain().str();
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
  r.ConfigOptions = kConfigOptions;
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
  if (own->ConfigOptions != kConfigOptions) details.push_back(fmt::format("config_options={}", own->ConfigOptions));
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

// ---- the manager ----

Manager::Manager(log::LoggerPtr logger, Options opts)
    : logger_(logger ? std::move(logger) : log::New("info")),
      opts_(withDefaults(std::move(opts))),
      local_(openLocalStore(opts_, logger_)) {}

Manager::~Manager() = default;

std::string Manager::previousPath() const { return keptPath(opts_.resolvConfPath); }

void Manager::SetTunnelInterface(const std::string& name) {
  if (name.empty()) return;
  WriterLock lock(ifaceMu_);
  iface_ = name;
}

std::string Manager::TunnelInterface() {
  ReaderLock lock(ifaceMu_);
  return iface_;
}

Result<uint64_t> Manager::tunnelLuid(const std::string& iface) {
  auto luid = opts_.ifaces.findInterface(iface);
  if (!luid) return fail(Error(fmt::format("interface {}: {}", text::quote(iface), luid.error().message()), luid.error()));
  return luid;
}

Status Manager::SetExitDNS(const std::string& server) {
  auto parsed = parseServer(server);
  if (!parsed) return fail(parsed.error());
  return SetExitDNS(*parsed);
}

Status Manager::SetExitDNS(const ServerAddress& server) {
  // Checked before anything is touched: the text comes from the control plane and ends up
  // in the settings every program on the computer resolves names through.
  if (!server.addr.valid()) return fail(invalidServer(server.given));
  const std::string iface = TunnelInterface();
  logger_->info("configuring exit DNS on interface", {{"dns_server", server.given}, {"interface", iface}});
  {
    MutexLock lock(mu_);
    if (auto st = setInterfaceDNSLocked(iface, server.addr); !st) return st;
    if (auto st = local_->add(server); !st) return st;
  }
  FlushCache();
  logger_->info("exit DNS configured on interface", {{"dns_server", server.given}});
  return ok();
}

// Nothing is undone on a failure: the caller repairs by steering again.
Status Manager::setInterfaceDNSLocked(const std::string& iface, const platform::Addr& server) {
  auto luid = tunnelLuid(iface);
  if (!luid) return fail(wrap("failed to set interface DNS", luid.error()));
  return local_->setInterface(iface, *luid, server);
}

void Manager::clearInterfaceDNSLocked(const std::string& iface) {
  auto luid = tunnelLuid(iface);
  if (!luid) {
    logger_->debug("could not clear interface DNS (interface may not exist)", {{"error", luid.error()}});
    return;
  }
  if (local_->clearInterface(*luid)) logger_->info("exit DNS configuration cleared");
}

Status Manager::ClearExitDNS() {
  logger_->info("clearing exit DNS configuration");
  const std::string iface = TunnelInterface();
  {
    MutexLock lock(mu_);
    local_->clear();
    clearInterfaceDNSLocked(iface);
  }
  FlushCache();
  return ok();
}

RuleListing Manager::listLocal() {
  MutexLock lock(mu_);
  return local_->list();
}

ResolverVerification Manager::VerifyResolver(const std::string& expected) {
  auto local = listLocal();
  if (local.error) return {std::string(kUnknown), "NRPT registry enumeration failed: " + local.error->message(), {}};
  return verifyRules(local.rules, expected);
}

std::vector<std::string> Manager::DetectConflictingResolvers() {
  auto local = listLocal();
  auto gpo = listRegistryRules(*opts_.registry, opts_.policyStoreKey, "gpo");
  if (local.error || gpo.error) {
    logger_->warn("could not fully enumerate NRPT rules",
                  {{"local_error", errorText(local.error)}, {"gpo_error", errorText(gpo.error)}});
  }
  auto conflicts = classifyConflictingRules(local.rules, gpo.rules);
  if (!conflicts.empty()) {
    logger_->warn("foreign NRPT catch-all rule(s) detected \u2014 internal-name DNS may be hijacked",
                  {{"conflicts", listText(conflicts)}});
  }
  return conflicts;
}

void Manager::FlushCache() {
  auto st = opts_.ifaces.flushCache();
  if (st) return;
  if (st.error().is(platform::ifdns::ErrNotOffered)) {
    // The stub resolver of each program reads the resolver file afresh.
    logger_->debug("resolver cache flush not applicable: no system resolver cache");
    return;
  }
  logger_->debug("could not flush the resolver cache", {{"error", st.error()}});
}

}  // namespace torvane::resolver
