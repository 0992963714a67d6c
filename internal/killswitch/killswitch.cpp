#include "internal/killswitch/killswitch.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::killswitch {

namespace {

// Deleted first so that nothing is let through while the allow rules go.
constexpr std::array<std::string_view, 16> kRemovalOrder = {
    kBlockAll,
    kAllowLoopback,
    kAllowLoopbackV6,
    kAllowDHCP,
    kAllowDNS,
    kAllowDNSTCP,
    kNeighbourDiscovery[0].suffix,
    kNeighbourDiscovery[1].suffix,
    kNeighbourDiscovery[2].suffix,
    kNeighbourDiscovery[3].suffix,
    kAllowControlPlane,
    kAllowGatewayEndpoints,
    kAllowTunnel,
    kAllowSignInPage,
    kAllowEgressEndpoint,
    kAllowEgressProbe};

// One line for the status card: which step failed and why. A step of several commands names
// the rule the firewall refused, when it named one, or the part of the firewall that refused.
Error changeError(std::string_view step, const std::vector<std::vector<std::string>>& commands,
                  const platform::CommandSetResult& applied) {
  std::string where(step);
  if (applied.failed && *applied.failed < commands.size()) {
    const auto& args = commands[*applied.failed];
    if (args.size() >= 5 && args[4].starts_with("name=")) {
      where = fmt::format("{} firewall rule {}", args[2], std::string_view(args[4]).substr(5));
    }
  }
  if (!applied.failed && !applied.failedPart.empty()) where = fmt::format("{}: {}", step, applied.failedPart);
  return Error(fmt::format("{}: {}", where, platform::failureReason(applied.result)), applied.result.status.error());
}

}  // namespace

std::vector<std::string> validateIPs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  std::set<platform::Addr> seen;
  for (const auto& ip : ips) {
    // Gateways behind one public address name it once each; the rule needs it once.
    if (auto addr = platform::Addr::parse(ip); addr && seen.insert(*addr).second) out.push_back(ip);
  }
  return out;
}

std::shared_ptr<KillSwitch> NewKillSwitch(log::LoggerPtr logger, Leftovers leftovers) {
  return std::make_shared<windowsKillSwitch>(std::move(logger), std::chrono::seconds(15), leftovers);
}

windowsKillSwitch::windowsKillSwitch(log::LoggerPtr logger, Duration commandTimeout, Leftovers leftovers)
    : rulePrefix(kRulePrefix), logger_(logger ? std::move(logger) : log::New("info")), commandTimeout_(commandTimeout) {
  MutexLock lock(mu);
  // A change that took every rule away leaves nothing to list. Otherwise only what is there
  // is kept: after a clean stop nothing is, and the status must not say that the computer is
  // held while everything it sends leaves; a block rule the firewall would not delete holds
  // on, and a lowering then takes it away.
  if (leftovers == Leftovers::remove && !removeRulesLocked()) return;
  // Until a listing says otherwise, what was there is taken to be there still.
  setStateLocked({.raised = false, .keptRules = true});
  readKeptRulesLocked();
}

SwitchState windowsKillSwitch::stateNow() const {
  MutexLock lock(stateMu);
  return state;
}

void windowsKillSwitch::setStateLocked(SwitchState next) {
  MutexLock lock(stateMu);
  state = next;
}

Result<std::vector<std::string>> windowsKillSwitch::installedRulesLocked() {
  auto [ctx, cancel] = withTimeout(Context::background(), commandTimeout_);
  auto names = listRulesFn(ctx, rulePrefix);
  cancel();
  return names;
}

void windowsKillSwitch::readKeptRulesLocked() {
  auto installed = installedRulesLocked();
  if (!installed) {
    logger_->warn("kill switch: could not tell which of its rules are in force", {{"error", installed.error()}});
    return;
  }
  const bool blockListed = std::find(installed->begin(), installed->end(), ruleName(kBlockAll)) != installed->end();
  setStateLocked({.raised = stateNow().raised, .keptRules = blockListed});
}

windowsKillSwitch::Args windowsKillSwitch::addArgs(std::string_view suffix, const Args& rest) const {
  Args a = {"advfirewall", "firewall", "add", "rule", "name=" + ruleName(suffix)};
  a.insert(a.end(), rest.begin(), rest.end());
  a.push_back("enable=yes");
  return a;
}

windowsKillSwitch::Args windowsKillSwitch::controlPlaneRule(const std::vector<std::string>& ips) const {
  return addArgs(kAllowControlPlane, {"dir=out", "action=allow", "remoteip=" + text::join(ips, ",")});
}

windowsKillSwitch::Args windowsKillSwitch::gatewayRule(const std::vector<std::string>& ips) const {
  return addArgs(kAllowGatewayEndpoints,
                 {"dir=out", "action=allow", "protocol=udp", "remoteip=" + text::join(ips, ",")});
}

windowsKillSwitch::Args windowsKillSwitch::signInPageRule(const std::vector<std::string>& ips) const {
  return addArgs(kAllowSignInPage, {"dir=out", "action=allow", "remoteip=" + text::join(ips, ",")});
}

std::vector<windowsKillSwitch::Args> windowsKillSwitch::egressRules(const std::vector<std::string>& ips,
                                                                     uint16_t port) const {
  // Nothing else to that address passes: the rules stay in force while the agent is dead,
  // and the endpoint is a public host like any other.
  auto rule = [&](std::string_view suffix, std::string_view protocol) {
    Args rest = {"dir=out", "action=allow", "protocol=" + std::string(protocol), "remoteip=" + text::join(ips, ",")};
    if (port != 0) rest.push_back("remoteport=" + std::to_string(port));
    return addArgs(suffix, rest);
  };
  // A blocked probe would count as a lost path and move the egress for nothing.
  return {rule(kAllowEgressEndpoint, "udp"), rule(kAllowEgressProbe, "tcp")};
}

windowsKillSwitch::Args windowsKillSwitch::tunnelRule() const {
  std::string names = tunnelInterface.empty() || tunnelInterface == egressInterface
                          ? egressInterface
                          : tunnelInterface + "," + egressInterface;
  return addArgs(kAllowTunnel, {"dir=out", "action=allow", "interface=" + names});
}

Status windowsKillSwitch::replaceTunnelRuleLocked() {
  if (!rulesInForceLocked()) return ok();
  // One change: the agent's own tunnel is never without its exemption in between.
  auto r = runSetLocked({deleteArgs(kAllowTunnel), tunnelRule()});
  if (!r.result.status) return fail(changeError("update tunnel rule", {}, r));
  return ok();
}

platform::CommandSetResult windowsKillSwitch::runSetLocked(const std::vector<Args>& commands) {
  auto [ctx, cancel] = withTimeout(Context::background(), commandTimeout_ * static_cast<int>(commands.size()));
  auto r = runNetshSetFn(ctx, commands);
  cancel();
  return r;
}

windowsKillSwitch::Args windowsKillSwitch::deleteArgs(std::string_view suffix) const {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + ruleName(suffix)};
}

std::optional<Error> windowsKillSwitch::removeRulesLocked() {
  std::vector<Args> set;
  for (auto suffix : kRemovalOrder) set.push_back(deleteArgs(suffix));
  // One change: where the firewall has transactions, the block rule never stands without
  // the allowances beside it, and a slow firewall is run once rather than once a rule.
  auto r = runSetLocked(set);
  if (!r.result.status) return changeError("delete firewall rules", set, r);
  if (r.failedDelete) {
    return changeError("delete firewall rules", set, {r.failedDelete->result, r.failedDelete->index});
  }
  return std::nullopt;
}

Status windowsKillSwitch::Enable() {
  MutexLock lock(mu);
  if (stateNow().raised) return ok();

  std::optional<Error> resolveErr;
  std::vector<std::string> cpIPs;
  if (!controlPlane.empty()) {
    if (auto ips = ResolveControlPlaneHost(controlPlane)) {
      cpIPs = validateIPs(*ips);
    } else {
      resolveErr = ips.error();
    }
  }
  const std::vector<std::string> gwIPs = validateIPs(resolvedGWIPs);

  std::vector<Args> rules = {
      addArgs(kAllowLoopback, {"dir=out", "action=allow", "remoteip=127.0.0.0/8"}),
      addArgs(kAllowLoopbackV6, {"dir=out", "action=allow", "remoteip=::1"}),
      addArgs(kAllowDHCP, {"dir=out", "action=allow", "protocol=udp", "remoteport=67,68"}),
      addArgs(kAllowDNS, {"dir=out", "action=allow", "protocol=udp", "remoteport=53"}),
      addArgs(kAllowDNSTCP, {"dir=out", "action=allow", "protocol=tcp", "remoteport=53"}),
  };
  for (const auto& nd : kNeighbourDiscovery) {
    rules.push_back(addArgs(nd.suffix, {"dir=out", "action=allow", fmt::format("protocol=icmpv6:{},any", nd.type)}));
  }
  if (!cpIPs.empty()) rules.push_back(controlPlaneRule(cpIPs));
  if (!gwIPs.empty()) rules.push_back(gatewayRule(gwIPs));
  if (!signInPageIPs.empty()) rules.push_back(signInPageRule(signInPageIPs));
  if (!egressIPs.empty()) {
    for (auto& r : egressRules(egressIPs, egressPort)) rules.push_back(std::move(r));
  }
  rules.push_back(tunnelRule());
  rules.push_back(addArgs(kBlockAll, {"dir=out", "action=block"}));

  // Whatever an earlier run left goes in the same change that makes the new rules: where
  // the firewall has transactions, its block never lapses in between.
  std::vector<Args> set;
  for (auto suffix : kRemovalOrder) set.push_back(deleteArgs(suffix));
  set.insert(set.end(), rules.begin(), rules.end());
  auto applied = runSetLocked(set);
  if (!applied.result.status) {
    // A change that took nothing away leaves the rules of the run that died in force: the
    // computer stays held as it was until a raise holds or the switch is lowered. What a
    // change that ran in part made goes again, as when nothing was kept.
    if (!stateNow().keptRules || applied.partial) (void)removeRulesLocked();
    readKeptRulesLocked();
    if (stateNow().keptRules) {
      keepControlPlaneRuleCurrentLocked(cpIPs);
    } else {
      resolvedCPIPs.clear();
    }
    return fail(changeError("apply firewall rules", set, applied));
  }
  resolvedCPIPs = std::move(cpIPs);
  setStateLocked({.raised = true, .keptRules = false});
  logger_->warn("kill switch raised; DNS on port 53 stays allowed to any address");
  if (resolveErr) return fail(ErrControlPlaneUnresolved);
  return ok();
}

void windowsKillSwitch::keepControlPlaneRuleCurrentLocked(const std::vector<std::string>& ips) {
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  if (ips.empty() || sorted(ips) == sorted(resolvedCPIPs)) return;
  // The control plane may have moved while no agent ran: kept rules that still allow its old
  // addresses would shut the agent out of it for as long as raises fail.
  if (auto st = replaceAllowRuleLocked(kAllowControlPlane, ips, controlPlaneRule(ips), "control plane"); !st) {
    logger_->warn("kill switch: could not renew the kept control plane rule", {{"error", st.error()}});
    // Whatever is in force now is not known: the upkeep sees no addresses and makes the
    // rule again.
    resolvedCPIPs.clear();
    return;
  }
  resolvedCPIPs = ips;
}

Status windowsKillSwitch::Disable() {
  MutexLock lock(mu);
  if (!rulesInForceLocked()) return ok();
  const std::optional<Error> refused = removeRulesLocked();
  // Down only once the firewall no longer lists the block rule: while it stands it goes on
  // blocking, and the computer would have no network while everything said it was free.
  // Until the listing answers, the state stays what it was.
  auto left = installedRulesLocked();
  if (!left) {
    setStateLocked({.raised = false, .keptRules = true});
    resolvedCPIPs.clear();
    return fail(wrap("lowering not confirmed", left.error()));
  }
  auto listed = [&](std::string_view suffix) {
    return std::find(left->begin(), left->end(), ruleName(suffix)) != left->end();
  };
  if (!listed(kAllowControlPlane)) resolvedCPIPs.clear();
  const bool rulesKept = listed(kBlockAll);
  setStateLocked({.raised = false, .keptRules = rulesKept});
  if (left->empty()) return ok();
  const std::string which =
      left->size() == 1 ? left->front() : fmt::format("{} and {} more", left->front(), left->size() - 1);
  if (!rulesKept) {
    // Allow rules with no block rule hold nothing back; the next raise or start replaces them.
    logger_->warn("kill switch lowered, some of its allow rules are still in force", {{"rules", which}});
    return ok();
  }
  if (!refused) return fail(Error(fmt::format("rules still in force ({}) though deleted", which)));
  return fail(wrap(fmt::format("rules still in force ({})", which), *refused));
}

bool windowsKillSwitch::IsEnabled() { return stateNow().raised; }

bool windowsKillSwitch::HoldsKeptRules() { return stateNow().keptRules; }

SwitchState windowsKillSwitch::State() { return stateNow(); }

std::vector<std::string> windowsKillSwitch::ResolvedControlPlaneIPs() {
  MutexLock lock(mu);
  return resolvedCPIPs;
}

void windowsKillSwitch::SetControlPlaneHost(const std::string& urlOrHost) {
  MutexLock lock(mu);
  controlPlane = urlOrHost;
}

void windowsKillSwitch::SetTunnelInterface(const std::string& name) {
  MutexLock lock(mu);
  if (name == tunnelInterface) return;
  tunnelInterface = name;
  if (!rulesInForceLocked()) return;
  // The adapter got its actual name while the switch's rules stand: the exemption follows it.
  if (auto st = replaceTunnelRuleLocked(); !st) {
    logger_->warn("kill switch: could not allow the tunnel interface", {{"iface", tunnelInterface}, {"error", st.error()}});
  }
}

Status windowsKillSwitch::UpdateControlPlaneIPs(const std::vector<std::string>& ips) {
  MutexLock lock(mu);
  if (!rulesInForceLocked()) return ok();
  auto valid = validateIPs(ips);
  // The stored addresses follow the rule: a failed replacement leaves them as they were.
  if (auto st = replaceAllowRuleLocked(kAllowControlPlane, valid, controlPlaneRule(valid), "control plane"); !st) {
    return st;
  }
  resolvedCPIPs = valid;
  return ok();
}

Status windowsKillSwitch::replaceAllowRuleLocked(std::string_view suffix, const std::vector<std::string>& ips,
                                                  const Args& rule, std::string_view what) {
  if (!rulesInForceLocked()) return ok();
  // The old rule and the new one in one change: the addresses that stay are let through at
  // every instant, where a delete and then an add refused them in between.
  std::vector<Args> change = {deleteArgs(suffix)};
  if (!ips.empty()) change.push_back(rule);
  auto r = runSetLocked(change);
  if (!r.result.status) return fail(changeError(fmt::format("update {} rule", what), {}, r));
  return ok();
}

Status windowsKillSwitch::UpdateGatewayEndpoints(const std::vector<std::string>& ips) {
  MutexLock lock(mu);
  resolvedGWIPs = validateIPs(ips);
  return replaceAllowRuleLocked(kAllowGatewayEndpoints, resolvedGWIPs, gatewayRule(resolvedGWIPs),
                                "gateway endpoints");
}

Status windowsKillSwitch::UpdateSignInPageIPs(const std::vector<std::string>& ips) {
  MutexLock lock(mu);
  signInPageIPs = validateIPs(ips);
  return replaceAllowRuleLocked(kAllowSignInPage, signInPageIPs, signInPageRule(signInPageIPs), "sign-in page");
}

Status windowsKillSwitch::UpdateEgressTunnel(const std::string& iface, const std::vector<std::string>& endpointIPs,
                                             uint16_t endpointPort) {
  MutexLock lock(mu);
  auto ips = validateIPs(endpointIPs);
  // Each part is kept only once the firewall took it: an update it refused is made again by
  // the next one, rather than taken as done while the egress is blocked.
  // The endpoint first: the egress handshakes as soon as its interface may send.
  if (rulesInForceLocked()) {
    std::vector<Args> set = {deleteArgs(kAllowEgressEndpoint), deleteArgs(kAllowEgressProbe)};
    if (!ips.empty()) {
      for (auto& r : egressRules(ips, endpointPort)) set.push_back(std::move(r));
    }
    auto r = runSetLocked(set);
    if (!r.result.status) return fail(changeError("update egress endpoint rule", {}, r));
  }
  egressIPs = std::move(ips);
  egressPort = endpointPort;
  if (iface.empty() || iface == egressInterface) return ok();
  std::string previous = std::exchange(egressInterface, iface);
  if (auto st = replaceTunnelRuleLocked(); !st) {
    egressInterface = std::move(previous);
    return st;
  }
  return ok();
}

// ---- resolving the control plane's host ----

Result<std::vector<std::string>> ResolveControlPlaneHost(const std::string& urlOrHost) {
  std::string host = urlOrHost;
  if (auto scheme = host.find("://"); scheme != std::string::npos) {
    std::string_view rest = std::string_view(host).substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty()) host = std::string(rest);
  }
  if (auto hp = platform::splitHostPort(host)) host = hp->first;
  host = std::string(text::trimSpace(std::string_view(host).substr(0, host.find('/'))));
  if (host.empty()) return fail("empty host after parsing");
  // A bracketed address without a port is still an address, not a name to look up.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto addr = platform::Addr::parse(host)) return std::vector<std::string>{addr->unmap().str()};

  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(5));
  auto ips = lookupHostFn(ctx, host);
  cancel();
  if (!ips) return fail(ips.error());
  if (ips->empty()) return fail("DNS lookup returned no addresses");
  return *ips;
}

}  // namespace torvane::killswitch
