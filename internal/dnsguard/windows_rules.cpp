#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/dnsguard/guard.hpp"

namespace torvane::dnsguard {

namespace {

// Every script stops at its first error, so that a failed cmdlet is a non-zero exit rather
// than a warning on standard error with the run reported as a success.
constexpr std::string_view kStrict = "$ErrorActionPreference = 'Stop';";

command powershell(std::string script) {
  return {std::string(kPowerShell), {"-NoProfile", "-NonInteractive", "-Command", std::move(script)}, ""};
}

}  // namespace

std::string powershellLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

std::vector<command> windowsEnableCommands(const std::vector<std::string>& names) {
  std::vector<command> out;
  for (size_t i = 0; i < names.size(); ++i) {
    for (std::string_view proto : {"UDP", "TCP"}) {
      const std::vector<std::string> pieces = {
          fmt::format("{} New-NetFirewallRule -ErrorAction Stop", kStrict),
          "-DisplayName",
          powershellLiteral(fmt::format("Torvane DNS Leak Guard {} {}", i, proto)),
          "-Group",
          powershellLiteral(kRuleGroup),
          "-Direction Outbound",
          "-Action Block",
          fmt::format("-Protocol {}", proto),
          "-RemotePort 53",
          "-InterfaceAlias",
          powershellLiteral(names[i]),
          "-Enabled True",
          "-Profile Any",
      };
      out.push_back(powershell(text::join(pieces, " ")));
    }
  }
  return out;
}

Result<rulePlan> windowsRulePlan(const std::vector<interfaceInfo>& ifaces, const std::vector<std::string>& tunnels) {
  std::vector<std::string> excluded = tunnels;
  excluded.emplace_back(kFarwayInterface);
  const auto names = physicalInterfaceNames(ifaces, excluded);
  return rulePlan{windowsEnableCommands(names), text::join(names, "|")};
}

std::vector<command> windowsDisableCommands() {
  return {powershell(fmt::format("{} Get-NetFirewallRule -ErrorAction Stop | Where-Object {{ $_.Group -eq {} }} | "
                                 "Remove-NetFirewallRule -ErrorAction Stop",
                                 kStrict, powershellLiteral(kRuleGroup)))};
}

}  // namespace torvane::dnsguard
