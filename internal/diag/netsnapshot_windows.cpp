#include "internal/diag/diag.hpp"

namespace torvane::diag {

// What support reads first on a Windows host: the route table, every adapter with its
// addresses and DNS servers, and the name resolution policy rules that send our domains to
// the tunnel's resolvers.
std::vector<snapshotCmd> platformCommands() {
  return {
      {"Routes", "route", {"print"}},
      {"IP Configuration", "ipconfig", {"/all"}},
      {"NRPT Rules", "powershell", {"-NoProfile", "-Command", "Get-DnsClientNrptRule | Format-List"}},
  };
}

}  // namespace torvane::diag
