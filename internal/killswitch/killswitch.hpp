// The kill switch: outbound firewall rules that let only loopback, DHCP, DNS, the control
// plane and the gateways' endpoints out while it is raised. Every rule name starts with one
// prefix, so that a new process deletes whatever an earlier one left by name. Rules are
// `netsh advfirewall firewall` commands, run through runNetshSetFn; which of them are in force
// is read through listRulesFn, never from netsh's texts, which come in the system's language.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/platform/netsh.hpp"

namespace torvane::killswitch {

inline const Error ErrControlPlaneUnresolved{"control plane hostname could not be resolved"};

// One state of the switch, as the firewall's answer to the last change left it.
struct SwitchState {
  bool raised = false;
  // Not raised, and its block rule in force all the same (see HoldsKeptRules).
  bool keptRules = false;
  bool operator==(const SwitchState&) const = default;
};

class KillSwitch {
 public:
  virtual ~KillSwitch() = default;
  // Lowers the rule set, all of its rules in one change. Fails when the block rule is still in
  // force afterwards (the firewall refused the change, or a listing could not tell): it keeps
  // blocking what it blocked, HoldsKeptRules says so, and a further Disable deletes the rules
  // again.
  virtual Status Disable() = 0;
  // Raises the rule set. ErrControlPlaneUnresolved means raised without the control-plane
  // rule: callers treat it as raised, and the maintenance retries that rule.
  virtual Status Enable() = 0;
  virtual bool IsEnabled() = 0;
  // The switch's block rule is in force while the switch is not raised, with whatever of its
  // allow rules are left: an earlier run's, kept for a first raise that has not run yet or
  // that failed without touching them, or its own that a lowering could not take away.
  // Allow rules without the block rule hold nothing. Read from the firewall itself when the
  // rules may have changed, never assumed.
  // IsEnabled, HoldsKeptRules and State answer at once, also while a change of the rules runs:
  // they say what the last change left (a status must not wait on a slow firewall). A change
  // shows only once the firewall has answered it: a lowering still waiting for the listing
  // that confirms it reads as raised, since the block rule may yet be there.
  virtual bool HoldsKeptRules() { return false; }
  // Both of the above as one state that held, for whoever shows them together: read one
  // after the other, they could mix the states before and after a change.
  virtual SwitchState State() {
    const bool raised = IsEnabled();
    return {raised, !raised && HoldsKeptRules()};
  }
  virtual std::vector<std::string> ResolvedControlPlaneIPs() = 0;
  virtual void SetControlPlaneHost(const std::string& urlOrHost) = 0;
  virtual void SetTunnelInterface(const std::string& name) = 0;
  // The updates below replace their rule while rules of the switch are in force, raised or
  // kept: kept rules hold the computer like raised ones, so what they let out stays current.
  virtual Status UpdateControlPlaneIPs(const std::vector<std::string>& ips) = 0;
  virtual Status UpdateGatewayEndpoints(const std::vector<std::string>& ips) = 0;
  // The addresses of the sign-in page that a device sign-in sends the user to (empty: none).
  // Kept while lowered like the gateways', so that a sign-in in progress stays reachable
  // when the switch is raised again.
  virtual Status UpdateSignInPageIPs(const std::vector<std::string>& ips) = 0;
  // The egress tunnel that runs beside the agent's own (Farway): its interface and its
  // endpoint's addresses and port pass the switch like the agent's tunnel and the gateways.
  // Kept while lowered; empty addresses when the egress comes down.
  virtual Status UpdateEgressTunnel(const std::string& iface, const std::vector<std::string>& endpointIPs,
                                    uint16_t endpointPort) = 0;
};

// Runs `netsh` commands (the firewall layer on this machine) as one change of the rules:
// Enable's whole rule set, which replaces whatever an earlier run left, and Disable's deletes.
inline std::function<platform::CommandSetResult(const Context&, const std::vector<std::vector<std::string>>&)>
    runNetshSetFn = platform::netshFirewallSet;
// The names of the switch's rules in force (those that start with the prefix given).
inline std::function<Result<std::vector<std::string>>(const Context&, std::string_view)> listRulesFn =
    platform::firewallRuleNames;

// What a new kill switch does with the rules an earlier run may have left.
enum class Leftovers {
  // Deleted at once: the switch starts lowered with nothing in force.
  remove,
  // Left in force until Enable replaces them in one change, or Disable deletes them: a start
  // that raises the switch at once (the cached policy enforces it) lets nothing out between
  // the rules of the run that died and its own.
  keepUntilEnable,
};

// Makes the kill switch, lowered, and deals with what an earlier run left as asked.
std::shared_ptr<KillSwitch> NewKillSwitch(log::LoggerPtr logger = nullptr, Leftovers leftovers = Leftovers::remove);

// The addresses of the control plane's host, from a URL or a host with or without a port:
// an address literal as it is (canonical text), a name through the system resolver under a
// 5 s limit, in the resolver's order.
Result<std::vector<std::string>> ResolveControlPlaneHost(const std::string& urlOrHost);

// The system resolver, for ResolveControlPlaneHost.
inline std::function<Result<std::vector<std::string>>(const Context&, const std::string&)> lookupHostFn =
    platform::lookupHost;

inline constexpr std::string_view kRulePrefix = "Torvane-KillSwitch";

// The rule names' suffixes, in the order Enable makes the rules.
inline constexpr std::string_view kAllowLoopback = "-AllowLoopback";
inline constexpr std::string_view kAllowLoopbackV6 = "-AllowLoopbackV6";
inline constexpr std::string_view kAllowDHCP = "-AllowDHCP";
inline constexpr std::string_view kAllowDNS = "-AllowDNS";
inline constexpr std::string_view kAllowDNSTCP = "-AllowDNSTCP";
inline constexpr std::string_view kAllowControlPlane = "-AllowControlPlane";
inline constexpr std::string_view kAllowGatewayEndpoints = "-AllowGatewayEndpoints";
inline constexpr std::string_view kBlockAll = "-BlockAll";
// The page on which the user approves a device sign-in, when it is not on the control plane's
// addresses: without it, an account whose sign-in was lost could not sign in again while the
// switch holds the computer offline.
inline constexpr std::string_view kAllowSignInPage = "-AllowSignInPage";
// Outbound traffic through the agent's own tunnels: without it the block rule would cut the
// tunnel that the switch is there to protect.
inline constexpr std::string_view kAllowTunnel = "-AllowTunnel";
// IPv6 finds its neighbours and routers with ICMPv6 messages, which the block rule would
// drop: every IPv6 address the switch allows (a gateway, the control plane) would then stay
// unreachable on the link. IPv4's ARP is no IP traffic and never meets these rules.
struct icmpv6Rule {
  std::string_view suffix;
  int type;
};
inline constexpr std::array<icmpv6Rule, 4> kNeighbourDiscovery = {{
    {"-AllowRouterSolicitation", 133},
    {"-AllowRouterAdvertisement", 134},
    {"-AllowNeighborSolicitation", 135},
    {"-AllowNeighborAdvertisement", 136},
}};
// The Farway tunnel's interface, exempt with the agent's tunnel until the egress names its own.
inline constexpr std::string_view kFarwayInterface = "kelvofarway";
// The egress tunnel's endpoint, which its handshake and its traffic go to outside any
// tunnel: UDP to the endpoint's port.
inline constexpr std::string_view kAllowEgressEndpoint = "-AllowEgressEndpoint";
// The egress's path watchdog probes the same endpoint with TCP connections to that port.
inline constexpr std::string_view kAllowEgressProbe = "-AllowEgressProbe";

// The entries of ips that are IP addresses, in order and unchanged, each address once.
std::vector<std::string> validateIPs(const std::vector<std::string>& ips);

class windowsKillSwitch final : public KillSwitch {
 public:
  // Each firewall command gets commandTimeout to finish, so that a stuck one cannot hold the
  // switch's lock for ever.
  explicit windowsKillSwitch(log::LoggerPtr logger, Duration commandTimeout = std::chrono::seconds(15),
                             Leftovers leftovers = Leftovers::remove);

  Status Disable() override;
  Status Enable() override;
  bool IsEnabled() override;
  bool HoldsKeptRules() override;
  SwitchState State() override;
  std::vector<std::string> ResolvedControlPlaneIPs() override;
  void SetControlPlaneHost(const std::string& urlOrHost) override;
  void SetTunnelInterface(const std::string& name) override;
  Status UpdateControlPlaneIPs(const std::vector<std::string>& ips) override;
  Status UpdateGatewayEndpoints(const std::vector<std::string>& ips) override;
  Status UpdateSignInPageIPs(const std::vector<std::string>& ips) override;
  Status UpdateEgressTunnel(const std::string& iface, const std::vector<std::string>& endpointIPs,
                            uint16_t endpointPort) override;

 private:
  using Args = std::vector<std::string>;

  std::string ruleName(std::string_view suffix) const { return rulePrefix + std::string(suffix); }
  Args addArgs(std::string_view suffix, const Args& rest) const;
  Args controlPlaneRule(const std::vector<std::string>& ips) const;
  Args gatewayRule(const std::vector<std::string>& ips) const;
  Args signInPageRule(const std::vector<std::string>& ips) const;
  // The egress's datagrams and its watchdog's probe, to the endpoint's port alone.
  std::vector<Args> egressRules(const std::vector<std::string>& ips, uint16_t port) const;
  Args tunnelRule() const REQUIRES(mu);
  // Raised, or holding kept rules: the allowances of the rules in force follow what the
  // switch learns either way, since kept rules block like raised ones.
  bool rulesInForceLocked() const REQUIRES(mu) EXCLUDES(stateMu) {
    const SwitchState now = stateNow();
    return now.raised || now.keptRules;
  }
  SwitchState stateNow() const EXCLUDES(stateMu);
  // The firewall has answered a change: its outcome becomes the switch's state, both halves
  // in one step.
  void setStateLocked(SwitchState next) REQUIRES(mu) EXCLUDES(stateMu);
  // Whether the block rule is among the rules in force, from the firewall's listing; a
  // listing that fails leaves the answer as it was.
  void readKeptRulesLocked() REQUIRES(mu);
  // While rules are in force, makes the tunnel rule anew for the interfaces now known, in one change.
  Status replaceTunnelRuleLocked() REQUIRES(mu);
  // The names of this switch's rules in force, as the firewall lists them.
  Result<std::vector<std::string>> installedRulesLocked() REQUIRES(mu);
  // The commands as one change, each with the time of a single command.
  platform::CommandSetResult runSetLocked(const std::vector<Args>& commands) REQUIRES(mu);
  Args deleteArgs(std::string_view suffix) const;
  // Deletes every rule name in one change, block first (where the firewall runs them one by
  // one). Why the firewall may have kept some, when it said anything: the change's failure,
  // or a delete that failed. Only a listing tells which are left.
  std::optional<Error> removeRulesLocked() REQUIRES(mu);
  // Kept rules whose raise failed: their control-plane rule is made anew for the addresses
  // the host has now, and what is recorded is what is in force.
  void keepControlPlaneRuleCurrentLocked(const std::vector<std::string>& ips) REQUIRES(mu);
  // While rules are in force, replaces the allow rule `suffix` with `rule` (none when ips is
  // empty) in one change; `what` names it in the error.
  Status replaceAllowRuleLocked(std::string_view suffix, const std::vector<std::string>& ips, const Args& rule,
                                std::string_view what) REQUIRES(mu);

  Mutex mu ACQUIRED_BEFORE(stateMu);
  // Held for a read or a write of the state alone, never across a firewall call: the state's
  // readers answer at once while a change runs under mu.
  mutable Mutex stateMu;
  // Written only with mu held too. keptRules: the block rule of this switch is in force while
  // it is not raised, as the firewall last listed it: an earlier run's, kept for the first
  // raise (Leftovers::keepUntilEnable), or one a lowering left.
  SwitchState state GUARDED_BY(stateMu);
  std::string tunnelInterface GUARDED_BY(mu);
  std::string controlPlane GUARDED_BY(mu);
  const std::string rulePrefix;
  // The control plane's addresses that the rule in force allows: empty while none is in
  // force or its addresses are not known (an earlier run's).
  std::vector<std::string> resolvedCPIPs GUARDED_BY(mu);
  std::vector<std::string> resolvedGWIPs GUARDED_BY(mu);
  std::vector<std::string> signInPageIPs GUARDED_BY(mu);
  std::string egressInterface GUARDED_BY(mu){kFarwayInterface};
  std::vector<std::string> egressIPs GUARDED_BY(mu);
  uint16_t egressPort GUARDED_BY(mu) = 0;
  const log::LoggerPtr logger_;
  const Duration commandTimeout_;
};

}  // namespace torvane::killswitch
