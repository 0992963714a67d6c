// The guard on this machine: one nftables table of its own, made whole in one transaction
// (so no instant exists in which only some interfaces are blocked), and removed by deleting
// the table.
#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/dnsguard/guard.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::dnsguard {

namespace {

constexpr std::string_view kRuleName = "Torvane DNS Leak Guard";

// An interface name goes into a quoted nft string, which has no escapes: anything beyond
// these characters could end the string early.
bool writableName(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    const bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == '@' || c == '+';
    if (!okChar) return false;
  }
  return true;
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

std::string tableScript(const std::vector<std::string>& names) {
  std::string s = fmt::format(
      "add table inet {t}\n"
      "add chain inet {t} output {{ type filter hook output priority 0; policy accept; }}\n",
      fmt::arg("t", kTable));
  for (size_t i = 0; i < names.size(); ++i) {
    for (std::string_view proto : {"udp", "tcp"}) {
      s += fmt::format("add rule inet {} output oifname \"{}\" meta l4proto {} {} dport 53 drop comment \"{} {} {}\"\n",
                       kTable, names[i], proto, proto, kRuleName, i, text::toUpper(proto));
    }
  }
  return s;
}

Result<rulePlan> linuxRulePlan(const std::vector<interfaceInfo>& ifaces, const std::vector<std::string>& tunnels) {
  std::vector<std::string> excluded = tunnels;
  excluded.emplace_back(kFarwayInterface);
  rulePlan plan;
  const auto names = physicalInterfaceNames(ifaces, excluded);
  for (const auto& n : names) {
    if (!writableName(n)) return failf("interface name {} cannot be written into a firewall rule", text::quote(n));
  }
  plan.InterfaceKey = text::join(names, "|");
  if (!names.empty()) plan.Commands.push_back({"nft", {"-f", "-"}, tableScript(names)});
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
