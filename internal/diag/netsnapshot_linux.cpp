#include "internal/base/process.hpp"
#include "internal/diag/diag.hpp"

namespace torvane::diag {

// This machine's tools for what support asks of a Windows host (route print, ipconfig /all,
// the NRPT rules): addresses, both route tables, the resolver's per-link servers and the
// firewall rules our guards install.
std::vector<snapshotCmd> platformCommands() {
  std::vector<snapshotCmd> cmds{
      {"Addresses", "ip", {"addr"}},
      {"Routes", "ip", {"route"}},
      {"IPv6 Routes", "ip", {"-6", "route"}},
  };
  // Hosts without systemd-resolved have no resolver status to show.
  if (process::lookPath("resolvectl")) cmds.push_back({"DNS", "resolvectl", {"status"}});
  // nft prints nothing at all for an empty rule set.
  cmds.push_back({"Firewall", "nft", {"list", "ruleset"}, "(no rules)"});
  return cmds;
}

}  // namespace torvane::diag
