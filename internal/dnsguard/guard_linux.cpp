// The guard on this machine: one nftables table of its own, made whole in one transaction
// (so no instant exists in which only some interfaces are blocked), and removed by deleting
// the table.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/dnsguard/guard.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::dnsguard {

namespace {

constexpr std::string_view kRuleName = "Torvane DNS Leak Guard";

// The longest name nft's interface-name strings hold (the kernel's IFNAMSIZ less its NUL).
constexpr size_t kMaxNameBytes = 15;

// The name as an nft quoted string that stands for exactly its bytes, or nullopt when none
// does. A quoted string ends at the next '"' and knows no escapes but one: a final '*' makes
// it a prefix match unless written "\*", and that escape drops every other backslash too.
// Control bytes are left out as well, since the script is read line by line.
std::optional<std::string> quotedName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (unsigned char c : name) {
    if (c == '"' || c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string body(name);
  if (body.back() == '*') {
    if (body.find('\\') != std::string::npos) return std::nullopt;
    body.pop_back();
    body += "\\*";
  }
  if (body.size() > kMaxNameBytes) return std::nullopt;
  return "\"" + body + "\"";
}

bool deletesTable(const command& c) {
  return c.Args.size() == 4 && c.Args[0] == "delete" && c.Args[1] == "table" && c.Args[2] == "inet" &&
         c.Args[3] == kTable;
}

Status runCommand(const command& c) {
  if (c.Name != "nft") return failf("{}: not a program the DNS guard runs", c.Name);
  auto [ctx, cancel] = withTimeout(Context::background(), kCommandTimeout);
  CancelGuard stop(cancel);
  // The table is looked for first, so that finding none changes nothing at all.
  if (deletesTable(c)) {
    if (auto exists = platform::nftTableExistsFn(kTable); exists && !*exists) return ok();
    auto listed = platform::runNftFn(ctx, {"list", "table", "inet", std::string(kTable)}, "");
    if (!listed.status && text::toLower(listed.output).find("no such file") != std::string::npos) return ok();
  }
  platform::CommandResult r = platform::runNftFn(ctx, c.Args, c.Stdin);
  if (r.status) return ok();
  return fail(Error(fmt::format("{}: {}", r.status.error().message(), text::trimSpace(r.output)), r.status.error()));
}

Result<rulePlan> livePlan(const std::vector<std::string>& tunnels) {
  auto ifaces = liveInterfaceInfo();
  if (!ifaces) return fail(ifaces.error());
  return linuxRulePlan(*ifaces, tunnels);
}

}  // namespace

std::string tableScript(const std::vector<std::string>& matches) {
  std::string s = fmt::format(
      "add table inet {t}\n"
      "add chain inet {t} output {{ type filter hook output priority 0; policy accept; }}\n",
      fmt::arg("t", kTable));
  for (size_t i = 0; i < matches.size(); ++i) {
    for (std::string_view proto : {"udp", "tcp"}) {
      s += fmt::format("add rule inet {} output {} meta l4proto {} {} dport 53 drop comment \"{} {} {}\"\n", kTable,
                       matches[i], proto, proto, kRuleName, i, text::toUpper(proto));
    }
  }
  return s;
}

Result<rulePlan> linuxRulePlan(const std::vector<interfaceInfo>& ifaces, const std::vector<std::string>& tunnels) {
  std::vector<std::string> excluded = tunnels;
  excluded.emplace_back(kFarwayInterface);
  rulePlan plan;
  const auto names = physicalInterfaceNames(ifaces, excluded);
  std::vector<std::string> matches, keys;
  for (const auto& n : names) {
    if (auto quoted = quotedName(n)) {
      matches.push_back("oifname " + *quoted);
      keys.push_back(n);
      continue;
    }
    // No string of nft's stands for this name: the rule names the interface by its index,
    // which the key then carries, so that a new interface of the same name gets a new rule.
    auto it = std::ranges::find_if(ifaces, [&](const interfaceInfo& i) { return text::trimSpace(i.Name) == n && i.Index > 0; });
    if (it == ifaces.end()) return failf("interface name {} cannot be written into a firewall rule", text::quote(n));
    matches.push_back(fmt::format("oif {}", it->Index));
    keys.push_back(fmt::format("{}#{}", n, it->Index));
  }
  plan.InterfaceKey = text::join(keys, "|");
  if (!names.empty()) plan.Commands.push_back({"nft", {"-f", "-"}, tableScript(matches)});
  return plan;
}

std::vector<command> linuxDisableCommands() { return {{"nft", {"delete", "table", "inet", std::string(kTable)}, ""}}; }

std::shared_ptr<Guard> New() {
  auto g = std::make_shared<managedGuard>(runCommand, livePlan, linuxDisableCommands());
  // Rules a run that ended without lowering the guard may have left; a failure shows as
  // IsEnabled() staying true.
  (void)g->Disable();
  return g;
}

}  // namespace torvane::dnsguard
