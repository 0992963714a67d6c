// The agent's firewall rules and fail-closed routes are written as Windows `netsh` commands
// (their texts appear in logs and errors). On this machine each command is carried out by a
// layer of its own instead of a `netsh` program: firewall rules with nftables in the agent's
// own table, routes through netlink. Both answer as the program would: what it printed, and
// a failure when it could not run or ended with a non-zero status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane {
class Context;
}

namespace torvane::platform {

namespace netlink {
struct Ops;
}

struct CommandResult {
  std::string output;  // standard output and standard error together
  Status status;       // the program could not start, or ended non-zero ("exit status 1")
};

// `netsh advfirewall firewall add rule ...`, `... delete rule name=...` and `... show rule
// name=all|NAME [dir=out]` (the arguments after "netsh"). Outbound rules only; `interface=`
// (names, comma-separated) restricts a rule to traffic leaving through those interfaces.
// Allow rules are always weighed before block rules, whatever order they were made in. show
// prints an entry for each rule in force, its name after kFirewallRuleNameField, and fails
// with kFirewallNoMatch when there is none. ctx bounds the whole command.
CommandResult netshFirewall(const Context& ctx, const std::vector<std::string>& args);

// netsh's answer to a firewall value it does not take; the layer on this machine gives it
// too, with the reason on the next line where netsh itself prints its usage.
inline constexpr std::string_view kFirewallBadValue = "A specified value is not valid.";
// netsh's answer to a delete or a show that finds no rule of that name (it fails with it).
inline constexpr std::string_view kFirewallNoMatch = "No rules match the specified criteria.";
// The field that starts each rule's entry in what `show rule` prints.
inline constexpr std::string_view kFirewallRuleNameField = "Rule Name:";

struct CommandSetResult {
  CommandResult result;
  // When result failed on one command: its index, for the error to name. Absent when the
  // change failed as a whole (the firewall program could not run, or named no command).
  std::optional<size_t> failed;
  // When result failed: commands before the failed one took effect (a firewall without
  // transactions). False where a failed set changed nothing.
  bool partial = false;
  // When result failed on none of the commands but on what the firewall layer makes around
  // them (this machine's own table and its chains): what that is, for the error to name.
  std::string failedPart = {};
  // A set that goes on past its deletes (netsh, which has no transaction): the first delete
  // that failed, whether it found no rule or the firewall refused it. Shown to say why a rule
  // is still in force, never read to decide which: netsh words it in the system's language.
  struct FailedDelete {
    size_t index = 0;
    CommandResult result;
  };
  std::optional<FailedDelete> failedDelete = std::nullopt;
};

// Several netshFirewall commands as one change of the rules. On this machine the set is one
// nftables transaction: it takes effect whole or not at all, and no packet ever meets a state
// between the rules before and after it, so a rule set can replace what an earlier run left
// without a moment in which neither blocks. On Windows the commands run one after another,
// up to the first failure. A `delete rule` that finds no rule is no failure in a set.
CommandSetResult netshFirewallSet(const Context& ctx, const std::vector<std::vector<std::string>>& commands);

// The names of the outbound firewall rules in force that start with prefix, each once, read
// without netsh's texts: netsh prints its field names and its answers in the system's language,
// so a listing parsed from them finds nothing on a Windows in another language. On Windows
// through PowerShell's Get-NetFirewallRule, names alone; on this machine from the agent's own
// table. No such rule is an empty list; an error only when the firewall could not be read.
// prefix: letters, digits and ._- only.
Result<std::vector<std::string>> firewallRuleNames(const Context& ctx, std::string_view prefix);

// Why a firewall command or set failed, in one line for a person to read: the firewall's own
// reason when it printed one (nftables' error without its script excerpt, netsh's sentence),
// else the failure itself ("signal: killed"). Empty when it did not fail.
std::string failureReason(const CommandResult& r);

// `netsh interface ipv4|ipv6 add|set|delete route prefix=P interface=NAME store=active` and
// `netsh interface ipv4|ipv6 show route store=active`. add fails on an existing route ("The
// object already exists."), set replaces it or adds it, delete fails on a missing one
// ("Element not found."); show prints the main table with the interface name as the last
// word of each line. Carried out with `ops`; ctx is checked before every request.
CommandResult netshRoute(const Context& ctx, const netlink::Ops& ops, const std::vector<std::string>& args);

}  // namespace torvane::platform
