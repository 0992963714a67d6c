// How netshFirewall (netsh.hpp) turns the kill switch's rules into nftables: the rules live in
// one table of the agent's own ("inet torvane_firewall"), which nothing else writes and which
// goes away with its last rule. Its output chain first jumps to the chain of allow rules,
// then to the chain of block rules, so an allow rule is weighed before every block rule even
// when it is replaced while a block rule stands. Each nftables rule carries the firewall
// rule's name as its comment; one firewall rule needs one for each of its ports, interfaces
// and prefixes, and one for the plain addresses of each family, matched as a set (ruleScript
// says which sets a replacement may use without refusing, for a moment, what stays allowed).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform::firewall {

inline constexpr std::string_view kTable = "torvane_firewall";

struct Rule {
  std::string name;
  bool allow = false;                   // action=allow; otherwise block
  std::string protocol;                 // "tcp", "udp", "icmpv6" or empty (any)
  std::optional<uint8_t> icmpType;      // protocol=icmpv6:TYPE,CODE; absent: any type
  std::optional<uint8_t> icmpCode;      // absent: any code
  std::vector<Prefix> remote;           // remoteip=, empty: any
  std::vector<uint16_t> ports;          // remoteport=, needs a protocol
  std::vector<std::string> interfaces;  // interface=, empty: any
};

// The arguments after "add rule". Every value is checked before it can reach a rule: names
// and interface names of letters, digits and ._-, addresses and prefixes that parse,
// numeric ports; anything else fails with the reason.
Result<Rule> parseAddRule(const std::vector<std::string>& args);

// The nft script that makes the table and its chains when missing, with the output chain's
// jumps written anew.
std::string tableScript();
// The nft lines that add the rule to a table tableScript made.
std::string ruleScript(const Rule& rule);
// The nft script that adds the rule, making the table and its chains when missing.
std::string addScript(const Rule& rule);

struct Handle {
  std::string chain;
  uint64_t handle = 0;
};
// The rules that carry one firewall rule's name, and how many the allow and block chains hold
// in all (deleting every one of them deletes the table).
struct Listing {
  std::vector<Handle> matching;
  size_t total = 0;
};
// From `nft -j list table`: the chain and handle of every rule in the allow and block chains,
// by the firewall rule's name that its comment carries. Read once for a whole change,
// however many names it deletes: with many addresses the listing is long.
struct TableRules {
  std::map<std::string, std::vector<Handle>, std::less<>> byName;
  size_t total = 0;
  Listing named(std::string_view name) const;
};
Result<TableRules> parseTableRules(std::string_view json);

// The nft script that deletes the listed rules, or the whole table when they are all of them.
std::string deleteScript(const Listing& listing);

// From `nft -j list table`: every firewall rule in force (a comment of the allow or block
// chain), once and in the order listed, for `show rule`.
struct Shown {
  std::string name;
  bool allow = false;
};
Result<std::vector<Shown>> parseShown(std::string_view json);

}  // namespace torvane::platform::firewall
