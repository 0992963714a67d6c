// The DNS-leak guard: plain DNS (port 53, UDP and TCP) leaving through any interface but the
// agent's tunnels is dropped. All of its rules live in one firewall table of its own, so
// removing them needs no memory of what was made, and a run that died leaves nothing the
// next start cannot remove.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::dnsguard {

// The egress tunnel of the Farway feature, never blocked.
inline constexpr std::string_view kFarwayInterface = "kelvofarway";
// The table that holds every rule of the guard.
inline constexpr std::string_view kTable = "torvane_dnsguard";
// How long one command may run before it is stopped and counts as failed.
inline constexpr Duration kCommandTimeout = std::chrono::seconds(15);

class Guard {
 public:
  virtual ~Guard() = default;
  // Removes every rule of the guard.
  virtual Status Disable() = 0;
  // Blocks port 53 on every interface of the moment except loopback and these.
  virtual Status Enable(const std::vector<std::string>& tunnelInterfaces) = 0;
  // True whenever rules of the guard may exist.
  virtual bool IsEnabled() = 0;
};

// One program run: a program, its arguments, and text for its standard input when not empty.
struct command {
  std::string Name;
  std::vector<std::string> Args;
  std::string Stdin;
};

struct rulePlan {
  std::vector<command> Commands;
  // The blocked interfaces in sorted order, joined with "|": the rules in place are kept
  // while it stays the same.
  std::string InterfaceKey;
};

struct interfaceInfo {
  std::string Name;
  bool Loopback = false;
  int Index = 0;  // the system's interface index; 0 when unknown
};

// Runs one command; a failure carries the program's output after the cause.
using commandRunner = std::function<Status(const command&)>;
using planBuilder = std::function<Result<rulePlan>(const std::vector<std::string>& tunnelInterfaces)>;

// The names to block among the interfaces: neither loopback, nameless nor excluded (compared
// exactly), trimmed, without repeats, in ascending byte order.
std::vector<std::string> physicalInterfaceNames(const std::vector<interfaceInfo>& ifaces,
                                                const std::vector<std::string>& excluded);

// The system's interfaces with their names and loopback flags, whatever their state.
Result<std::vector<interfaceInfo>> liveInterfaceInfo();

class managedGuard final : public Guard {
 public:
  managedGuard(commandRunner run, planBuilder enable, std::vector<command> disable);

  Status Disable() override;
  Status Enable(const std::vector<std::string>& tunnelInterfaces) override;
  bool IsEnabled() override;

 private:
  Status runCleanupLocked() REQUIRES(mu);

  // Held for the whole of each operation, commands included, so that a removal never runs
  // between another caller's removal and creation.
  Mutex mu;
  bool enabled GUARDED_BY(mu) = false;
  // A removal failed: rules of the guard may still exist.
  bool dirty GUARDED_BY(mu) = false;
  std::string interfaceKey GUARDED_BY(mu);
  const commandRunner run;
  const planBuilder enable;
  const std::vector<command> disable;
};

// The guard over this machine's firewall, after removing what an earlier run left.
std::shared_ptr<Guard> New();

// This machine's pieces, for tests and for New.
// The nft script that makes the guard's table with a drop rule per interface and protocol;
// each interface is given as the match that names it (`oifname "eth0"`, `oif 7`).
std::string tableScript(const std::vector<std::string>& matches);
// The plan for these interfaces: nothing to run when no interface is to be blocked.
Result<rulePlan> linuxRulePlan(const std::vector<interfaceInfo>& ifaces, const std::vector<std::string>& tunnels);
// The one removal command: deletes the table; run on this machine, it succeeds without
// changing anything when there is no table.
std::vector<command> linuxDisableCommands();

// The Windows pieces: Windows Firewall rules made and removed by PowerShell's firewall cmdlets,
// all in one rule group. Built here on every system, so that the exact scripts are tested
// wherever the tests run.
inline constexpr std::string_view kRuleGroup = "Torvane-DNS-Leak-Guard";
inline constexpr std::string_view kPowerShell = "powershell.exe";
// A PowerShell single-quoted literal: inside one, only a doubled apostrophe stands for itself.
std::string powershellLiteral(std::string_view value);
// Two creation commands per name, UDP then TCP, numbered by the name's position.
std::vector<command> windowsEnableCommands(const std::vector<std::string>& names);
Result<rulePlan> windowsRulePlan(const std::vector<interfaceInfo>& ifaces, const std::vector<std::string>& tunnels);
// The one removal command: removes every rule of the group, and succeeds when there is none.
std::vector<command> windowsDisableCommands();

}  // namespace torvane::dnsguard
