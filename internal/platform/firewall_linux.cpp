#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/firewall.hpp"
#include "internal/platform/netsh.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::platform {

namespace {
// netsh's own answers, so that callers see the texts they would see on Windows.
constexpr std::string_view kNoMatch = kFirewallNoMatch;
constexpr std::string_view kOk = "Ok.";
}  // namespace

namespace firewall {
namespace {

constexpr std::string_view kAllowChain = "allow";
constexpr std::string_view kBlockChain = "block";
// IANA's number of ICMPv6.
constexpr int kIPProtoICMPv6 = 58;

bool safeName(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s) {
    const bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
    if (!okChar) return false;
  }
  return true;
}

Result<Prefix> parseRemote(std::string_view s) {
  if (s.find('/') != std::string_view::npos) {
    auto p = Prefix::parse(s);
    if (!p) return fail(p.error());
    return p->masked();
  }
  auto a = Addr::parse(s);
  if (!a) return fail(a.error());
  return Prefix(*a, a->bitLen());
}

// An ICMP type or code of netsh's "icmpv6:TYPE,CODE": a number up to 255, or "any".
Result<std::optional<uint8_t>> parseICMPField(std::string_view s) {
  if (s == "any") return std::optional<uint8_t>{};
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v > 255) {
    return failf("{:?} is not an ICMP type or code", s);
  }
  return std::optional<uint8_t>(static_cast<uint8_t>(v));
}

// netsh's "icmpv6" (every message) or "icmpv6:TYPE,CODE".
Result<std::pair<std::optional<uint8_t>, std::optional<uint8_t>>> parseICMPv6(std::string_view value) {
  if (value == "icmpv6") return std::pair<std::optional<uint8_t>, std::optional<uint8_t>>{};
  if (!value.starts_with("icmpv6:")) return fail("not icmpv6 or icmpv6:TYPE,CODE");
  value.remove_prefix(7);
  const auto comma = value.find(',');
  if (comma == std::string_view::npos) return fail("icmpv6: needs TYPE,CODE");
  auto type = parseICMPField(value.substr(0, comma));
  if (!type) return fail(type.error());
  auto code = parseICMPField(value.substr(comma + 1));
  if (!code) return fail(code.error());
  return std::pair{*type, *code};
}

}  // namespace

Result<Rule> parseAddRule(const std::vector<std::string>& args) {
  Rule r;
  bool haveDir = false, haveAction = false;
  for (const auto& arg : args) {
    auto eq = arg.find('=');
    if (eq == std::string::npos) return failf("argument {:?} is not key=value", arg);
    const std::string key = text::toLower(arg.substr(0, eq));
    const std::string value = arg.substr(eq + 1);
    if (key == "name") {
      if (!safeName(value, 200)) return failf("rule name {:?} is not allowed", value);
      r.name = value;
    } else if (key == "dir") {
      if (value != "out") return failf("only outbound rules are supported, not dir={}", value);
      haveDir = true;
    } else if (key == "action") {
      if (value != "allow" && value != "block") return failf("action {:?} is not allow or block", value);
      r.allow = value == "allow";
      haveAction = true;
    } else if (key == "protocol") {
      if (value.starts_with("icmpv6")) {
        auto icmp = parseICMPv6(value);
        if (!icmp) return failf("protocol {:?}: {}", value, icmp.error().message());
        r.protocol = "icmpv6";
        r.icmpType = icmp->first;
        r.icmpCode = icmp->second;
        continue;
      }
      if (value != "tcp" && value != "udp" && value != "any") return failf("protocol {:?} is not supported", value);
      r.protocol = value == "any" ? "" : value;
    } else if (key == "remoteip") {
      for (const auto& item : text::split(value, ",")) {
        auto p = parseRemote(text::trimSpace(item));
        if (!p) return failf("remote address {:?} is not an address or prefix", item);
        // Named twice (two gateways behind one public address, say), it is still one match.
        if (std::find(r.remote.begin(), r.remote.end(), *p) == r.remote.end()) r.remote.push_back(*p);
      }
    } else if (key == "remoteport") {
      for (const auto& item : text::split(value, ",")) {
        unsigned port = 0;
        auto t = text::trimSpace(item);
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
        if (ec != std::errc() || ptr != t.data() + t.size() || port == 0 || port > 65535) {
          return failf("remote port {:?} is not a port number", item);
        }
        r.ports.push_back(static_cast<uint16_t>(port));
      }
    } else if (key == "interface") {
      for (const auto& item : text::split(value, ",")) {
        // Linux interface names: at most 15 bytes.
        if (!safeName(item, 15)) return failf("interface name {:?} is not allowed", item);
        r.interfaces.push_back(item);
      }
    } else if (key == "enable") {
      if (value != "yes") return failf("enable={} is not supported", value);
    } else {
      return failf("argument {:?} is not supported", key);
    }
  }
  if (r.name.empty()) return fail("a rule needs a name");
  if (!haveDir || !haveAction) return fail("a rule needs dir= and action=");
  if (!r.ports.empty() && r.protocol != "tcp" && r.protocol != "udp") {
    return fail("remoteport= needs protocol=tcp or protocol=udp");
  }
  return r;
}

std::string tableScript() {
  // Made in one transaction with the rules: the output chain's two jumps are flushed and
  // written again, so a table left half-made by anyone ends up whole, and no instant exists
  // in which the block chain is reached first.
  return fmt::format(
      "add table inet {t}\n"
      "add chain inet {t} {a}\n"
      "add chain inet {t} {b}\n"
      "add chain inet {t} output {{ type filter hook output priority 0; policy accept; }}\n"
      "flush chain inet {t} output\n"
      "add rule inet {t} output jump {a}\n"
      "add rule inet {t} output jump {b}\n",
      fmt::arg("t", kTable), fmt::arg("a", kAllowChain), fmt::arg("b", kBlockChain));
}

std::string addScript(const Rule& rule) { return tableScript() + ruleScript(rule); }

std::string ruleScript(const Rule& rule) {
  std::string match;
  if (rule.protocol == "icmpv6") {
    // By number: nft looks a protocol's name up in /etc/protocols, which a system without
    // netbase lacks, and the whole rule set would then fail to load.
    match += fmt::format("meta l4proto {} ", kIPProtoICMPv6);
    if (rule.icmpType) match += fmt::format("icmpv6 type {} ", *rule.icmpType);
    if (rule.icmpCode) match += fmt::format("icmpv6 code {} ", *rule.icmpCode);
  } else if (!rule.protocol.empty()) {
    match += "meta l4proto " + rule.protocol + " ";
  }

  // A line of its own for every port, interface and prefix. The plain addresses of one family
  // share one line as a set, which the kernel keeps as a hash: a datagram costs one lookup
  // however many addresses the rule lets out, and the elements take effect with the rule when
  // the transaction commits. Never a prefix in a set, not even a full-length one: that makes
  // an interval set, which may not answer yet when the rule that replaces another already
  // does, and what stays allowed would be refused for that moment.
  std::vector<std::string> ports, names, daddrs;
  for (auto p : rule.ports) ports.push_back(fmt::format("{} dport {} ", rule.protocol, p));
  for (const auto& n : rule.interfaces) names.push_back(fmt::format("oifname \"{}\" ", n));
  for (const bool v4 : {true, false}) {
    const std::string_view family = v4 ? "ip" : "ip6";
    std::vector<std::string> addrs;
    for (const auto& p : rule.remote) {
      if (p.addr().is4() != v4) continue;
      if (p.bits() == p.addr().bitLen()) {
        addrs.push_back(p.addr().str());
      } else {
        daddrs.push_back(fmt::format("{} daddr {} ", family, p.str()));
      }
    }
    if (addrs.size() == 1) daddrs.push_back(fmt::format("{} daddr {} ", family, addrs[0]));
    if (addrs.size() > 1) daddrs.push_back(fmt::format("{} daddr {{ {} }} ", family, text::join(addrs, ", ")));
  }
  for (auto* items : {&ports, &names, &daddrs}) {
    if (items->empty()) items->push_back("");
  }

  const std::string verdict = rule.allow ? "accept" : "drop";
  const std::string_view chain = rule.allow ? kAllowChain : kBlockChain;
  std::string s;
  for (const auto& port : ports) {
    for (const auto& name : names) {
      for (const auto& daddr : daddrs) {
        s += fmt::format("add rule inet {} {} {}{}{}{}{} comment \"{}\"\n", kTable, chain, match, port, name, daddr,
                         verdict, rule.name);
      }
    }
  }
  return s;
}

Listing TableRules::named(std::string_view name) const {
  auto it = byName.find(name);
  return {it == byName.end() ? std::vector<Handle>{} : it->second, total};
}

namespace {

// Calls fn(chain, comment, handle) for each rule of the allow and block chains in an
// `nft -j list table` listing, in the order listed.
template <class Fn>
Status forEachRule(std::string_view jsonText, Fn&& fn) {
  auto doc = json::parse(jsonText);
  if (!doc) return fail(wrap("parse nft listing", doc.error()));
  const auto items = doc->find("nftables");
  if (items == doc->end() || !items->is_array()) return fail("parse nft listing: no nftables array");
  for (const auto& item : *items) {
    auto rule = item.find("rule");
    if (rule == item.end() || !rule->is_object()) continue;
    const std::string chain = rule->value("chain", "");
    if (chain != kAllowChain && chain != kBlockChain) continue;
    fn(chain, rule->value("comment", ""), rule->value("handle", uint64_t{0}));
  }
  return ok();
}

}  // namespace

Result<TableRules> parseTableRules(std::string_view jsonText) {
  TableRules out;
  auto st = forEachRule(jsonText, [&](const std::string& chain, std::string name, uint64_t handle) {
    ++out.total;
    out.byName[std::move(name)].push_back({chain, handle});
  });
  if (!st) return fail(st.error());
  return out;
}

std::string deleteScript(const Listing& listing) {
  if (listing.matching.size() == listing.total) return fmt::format("delete table inet {}\n", kTable);
  std::string s;
  for (const auto& h : listing.matching) {
    s += fmt::format("delete rule inet {} {} handle {}\n", kTable, h.chain, h.handle);
  }
  return s;
}

Result<std::vector<Shown>> parseShown(std::string_view jsonText) {
  std::vector<Shown> out;
  std::set<std::string> seen;
  auto st = forEachRule(jsonText, [&](const std::string& chain, std::string name, uint64_t) {
    if (name.empty() || !seen.insert(name).second) return;
    out.push_back({std::move(name), chain == kAllowChain});
  });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace firewall

namespace {

// One rule change at a time in this process: a delete lists the table, then changes it.
Mutex firewallMu;

CommandResult badValue(const Error& why) {
  return {fmt::format("{}\n{}\n", kFirewallBadValue, why.message()), fail(Error("exit status 1"))};
}

CommandResult addRule(const Context& ctx, const std::vector<std::string>& args) {
  auto rule = firewall::parseAddRule(args);
  if (!rule) return badValue(rule.error());
  auto r = runNftFn(ctx, {"-f", "-"}, firewall::addScript(*rule));
  if (!r.status) return r;
  return {std::string(kOk) + "\n", ok()};
}

CommandResult noMatch() { return {std::string(kNoMatch) + "\n", fail(Error("exit status 1"))}; }

bool isRuleCommand(const std::vector<std::string>& args) {
  return args.size() >= 4 && args[0] == "advfirewall" && args[1] == "firewall" && args[3] == "rule" &&
         (args[2] == "add" || args[2] == "delete");
}

bool isShowCommand(const std::vector<std::string>& args) {
  return args.size() >= 4 && args[0] == "advfirewall" && args[1] == "firewall" && args[2] == "show" &&
         args[3] == "rule";
}

CommandResult notFound(const std::vector<std::string>& args) {
  return {"The following command was not found: " + text::join(args, " ") + ".\n", fail(Error("exit status 1"))};
}

// The rule name of a delete's arguments (those after "delete rule").
Result<std::string> deleteName(const std::vector<std::string>& args) {
  if (args.size() != 1 || !args[0].starts_with("name=")) return fail("delete rule takes name= only");
  return args[0].substr(5);
}

struct tableListing {
  bool exists = false;
  CommandResult listed;  // nft's JSON listing, or why it could not list
};

tableListing listTable(const Context& ctx) {
  // No table: no rule of ours exists. Asked of the kernel first, since a start deletes every
  // rule an earlier run may have left, and there mostly is none.
  if (auto exists = nftTableExistsFn(firewall::kTable); exists && !*exists) return {};
  auto listed = runNftFn(ctx, {"-j", "list", "table", "inet", std::string(firewall::kTable)}, "");
  if (!listed.status && text::toLower(listed.output).find("no such file") != std::string::npos) return {};
  return {true, std::move(listed)};
}

CommandResult deleteRule(const Context& ctx, const std::vector<std::string>& args) {
  auto name = deleteName(args);
  if (!name) return badValue(name.error());
  auto table = listTable(ctx);
  if (!table.exists) return noMatch();
  if (!table.listed.status) return table.listed;
  auto rules = firewall::parseTableRules(table.listed.output);
  if (!rules) return {"", fail(rules.error())};
  const auto listing = rules->named(*name);
  if (listing.matching.empty()) return noMatch();
  auto r = runNftFn(ctx, {"-f", "-"}, firewall::deleteScript(listing));
  if (!r.status) return r;
  return {fmt::format("\nDeleted {} rule(s).\n{}\n", listing.matching.size(), kOk), ok()};
}

// `show rule name=all|NAME [dir=out]` (the arguments after "show rule"), printed as netsh
// prints a rule's first fields. Only outbound rules exist here, so dir=in shows none.
CommandResult showRules(const Context& ctx, const std::vector<std::string>& args) {
  std::string name;
  bool outbound = true;
  for (const auto& arg : args) {
    if (arg.starts_with("name=")) {
      name = arg.substr(5);
    } else if (text::toLower(arg) == "dir=out" || text::toLower(arg) == "dir=in") {
      outbound = text::toLower(arg) == "dir=out";
    } else {
      return badValue(Error(fmt::format("argument {:?} is not supported", arg)));
    }
  }
  if (name.empty()) return badValue(Error("show rule needs name="));
  auto table = listTable(ctx);
  if (!table.exists || !outbound) return noMatch();
  if (!table.listed.status) return table.listed;
  auto shown = firewall::parseShown(table.listed.output);
  if (!shown) return {"", fail(shown.error())};
  std::string out;
  for (const auto& rule : *shown) {
    if (text::toLower(name) != "all" && rule.name != name) continue;
    out += fmt::format("\n{:<38}{}\n{}\n{:<38}Yes\n{:<38}Out\n{:<38}{}\n", kFirewallRuleNameField, rule.name,
                       std::string(70, '-'), "Enabled:", "Direction:", "Action:", rule.allow ? "Allow" : "Block");
  }
  if (out.empty()) return noMatch();
  return {out + "\n" + std::string(kOk) + "\n", ok()};
}

// The line of the script that nft's error names ("/dev/stdin:LINE:COLUMNS: Error: ..."), from 1.
std::optional<size_t> errorLine(std::string_view output) {
  constexpr std::string_view kStdin = "/dev/stdin:";
  const auto at = output.find(kStdin);
  if (at == std::string_view::npos) return std::nullopt;
  output.remove_prefix(at + kStdin.size());
  size_t line = 0;
  auto [end, ec] = std::from_chars(output.data(), output.data() + output.size(), line);
  if (ec != std::errc() || line == 0 || end == output.data() + output.size() || *end != ':') return std::nullopt;
  return line;
}

}  // namespace

CommandSetResult netshFirewallSet(const Context& ctx, const std::vector<std::vector<std::string>>& commands) {
  MutexLock lock(firewallMu);
  // Every command is checked before anything changes.
  std::vector<std::pair<size_t, std::string>> deletes;
  std::vector<std::pair<size_t, firewall::Rule>> adds;
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto& args = commands[i];
    if (!isRuleCommand(args)) return {notFound(args), i};
    const std::vector<std::string> rest(args.begin() + 4, args.end());
    if (args[2] == "add") {
      auto rule = firewall::parseAddRule(rest);
      if (!rule) return {badValue(rule.error()), i};
      adds.emplace_back(i, std::move(*rule));
    } else {
      auto name = deleteName(rest);
      if (!name) return {badValue(name.error()), i};
      deletes.emplace_back(i, std::move(*name));
    }
  }

  // One script, and for each of its lines the command it carries out, so that nft's error
  // can be laid at that command's door. The table's own lines carry out none of them.
  std::string script;
  std::vector<std::optional<size_t>> commandOfLine;
  auto append = [&](const std::string& lines, std::optional<size_t> command) {
    script += lines;
    commandOfLine.insert(commandOfLine.end(), std::count(lines.begin(), lines.end(), '\n'), command);
  };
  if (!deletes.empty()) {
    auto table = listTable(ctx);
    // The table could not be read: no one command is at fault.
    if (table.exists && !table.listed.status) return {std::move(table.listed), std::nullopt};
    if (table.exists) {
      auto rules = firewall::parseTableRules(table.listed.output);
      if (!rules) return {{"", fail(rules.error())}, std::nullopt};
      firewall::Listing doomed{{}, rules->total};
      std::vector<size_t> owners;
      for (const auto& [i, name] : deletes) {
        // Taken out as they are found: a name deleted twice in one set is deleted once.
        auto named = rules->byName.extract(name);
        if (named.empty()) continue;
        for (auto& h : named.mapped()) {
          doomed.matching.push_back(std::move(h));
          owners.push_back(i);
        }
      }
      if (!doomed.matching.empty() && doomed.matching.size() == doomed.total) {
        // The rules that follow make the table anew within the same transaction.
        append(firewall::deleteScript(doomed), std::nullopt);
      } else {
        for (size_t k = 0; k < doomed.matching.size(); ++k) {
          append(firewall::deleteScript({{doomed.matching[k]}, doomed.total}), owners[k]);
        }
      }
    }
  }
  if (!adds.empty()) {
    append(firewall::tableScript(), std::nullopt);
    for (const auto& [i, rule] : adds) append(firewall::ruleScript(rule), i);
  }
  if (script.empty()) return {{std::string(kOk) + "\n", ok()}, 0};

  auto r = runNftFn(ctx, {"-f", "-"}, script);
  if (!r.status) {
    // Only a line of the script that nft names is one command's fault, or the table's; nft
    // that cannot run or cannot reach the kernel fails the set as a whole.
    CommandSetResult failed{std::move(r), std::nullopt};
    if (auto line = errorLine(failed.result.output); line && *line <= commandOfLine.size()) {
      failed.failed = commandOfLine[*line - 1];
      if (!failed.failed) failed.failedPart = fmt::format("table inet {}", firewall::kTable);
    }
    return failed;
  }
  return {{std::string(kOk) + "\n", ok()}, 0};
}

Result<std::vector<std::string>> firewallRuleNames(const Context& ctx, std::string_view prefix) {
  MutexLock lock(firewallMu);
  auto table = listTable(ctx);
  std::vector<std::string> names;
  if (!table.exists) return names;
  if (!table.listed.status) {
    return fail(Error("list firewall rules: " + failureReason(table.listed), table.listed.status.error()));
  }
  auto shown = firewall::parseShown(table.listed.output);
  if (!shown) return fail(wrap("list firewall rules", shown.error()));
  for (auto& rule : *shown) {
    if (rule.name.starts_with(prefix)) names.push_back(std::move(rule.name));
  }
  return names;
}

CommandResult netshFirewall(const Context& ctx, const std::vector<std::string>& args) {
  MutexLock lock(firewallMu);
  if (isShowCommand(args)) return showRules(ctx, std::vector<std::string>(args.begin() + 4, args.end()));
  if (!isRuleCommand(args)) return notFound(args);
  const std::vector<std::string> rest(args.begin() + 4, args.end());
  if (args[2] == "add") return addRule(ctx, rest);
  return deleteRule(ctx, rest);
}

}  // namespace torvane::platform
