// The Windows guard's scripts and its state machine over them, with a runner that records
// instead of starting PowerShell: they hold on every system.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"
#include "internal/dnsguard/guard.hpp"

namespace torvane::dnsguard {
namespace {

const std::vector<std::string> kPrefix = {"-NoProfile", "-NonInteractive", "-Command"};

std::string scriptOf(const command& c) {
  EXPECT_EQ(c.Name, "powershell.exe");
  EXPECT_TRUE(c.Stdin.empty());
  EXPECT_EQ(c.Args.size(), 4u);
  if (c.Args.size() != 4) return "";
  EXPECT_EQ(std::vector<std::string>(c.Args.begin(), c.Args.begin() + 3), kPrefix);
  return c.Args[3];
}

TEST(WindowsDNSGuardPlan, QuotesWithDoubledApostrophes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ethernet", "'Ethernet'"},
      {"Bob's Wi-Fi", "'Bob''s Wi-Fi'"},
      {"''", "''''''"},
      {"", "''"},
      {"a\"b $x", "'a\"b $x'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(powershellLiteral(in), want) << in;
}

TEST(WindowsDNSGuardPlan, OnePairOfRulesPerAliasInSortOrder) {
  auto plan = windowsRulePlan({{"Wi-Fi", false}, {"Ethernet", false}}, {"tvn0"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->InterfaceKey, "Ethernet|Wi-Fi");
  ASSERT_EQ(plan->Commands.size(), 4u);
  const std::vector<std::string> want = {
      "$ErrorActionPreference = 'Stop'; New-NetFirewallRule -ErrorAction Stop -DisplayName 'Torvane DNS Leak Guard 0 "
      "UDP' -Group 'Torvane-DNS-Leak-Guard' -Direction Outbound -Action Block -Protocol UDP -RemotePort 53 "
      "-InterfaceAlias 'Ethernet' -Enabled True -Profile Any",
      "$ErrorActionPreference = 'Stop'; New-NetFirewallRule -ErrorAction Stop -DisplayName 'Torvane DNS Leak Guard 0 "
      "TCP' -Group 'Torvane-DNS-Leak-Guard' -Direction Outbound -Action Block -Protocol TCP -RemotePort 53 "
      "-InterfaceAlias 'Ethernet' -Enabled True -Profile Any",
      "$ErrorActionPreference = 'Stop'; New-NetFirewallRule -ErrorAction Stop -DisplayName 'Torvane DNS Leak Guard 1 "
      "UDP' -Group 'Torvane-DNS-Leak-Guard' -Direction Outbound -Action Block -Protocol UDP -RemotePort 53 "
      "-InterfaceAlias 'Wi-Fi' -Enabled True -Profile Any",
      "$ErrorActionPreference = 'Stop'; New-NetFirewallRule -ErrorAction Stop -DisplayName 'Torvane DNS Leak Guard 1 "
      "TCP' -Group 'Torvane-DNS-Leak-Guard' -Direction Outbound -Action Block -Protocol TCP -RemotePort 53 "
      "-InterfaceAlias 'Wi-Fi' -Enabled True -Profile Any",
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(scriptOf(plan->Commands[i]), want[i]) << i;
}

TEST(WindowsDNSGuardPlan, BlocksEveryAdapterButLoopbackNamelessTunnelsAndFarway) {
  struct Case {
    std::string what;
    std::vector<interfaceInfo> ifaces;
    std::vector<std::string> tunnels;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"loopback", {{"Loopback Pseudo-Interface 1", true}, {"Ethernet", false}}, {"tvn0"}, "Ethernet"},
      {"nameless", {{"", false}, {"  ", false}, {"Ethernet", false}}, {"tvn0"}, "Ethernet"},
      {"tunnel and farway", {{"tvn0", false}, {"kelvofarway", false}, {"Ethernet", false}}, {"tvn0"}, "Ethernet"},
      {"exclusion is case-sensitive", {{"TVN0", false}}, {"tvn0"}, "TVN0"},
      {"other virtual adapters", {{"vEthernet (WSL)", false}, {"Ethernet", false}}, {"tvn0"}, "Ethernet|vEthernet (WSL)"},
      {"repeats", {{"Ethernet", false}, {"Ethernet", false}}, {}, "Ethernet"},
      {"none", {{"tvn0", false}}, {"tvn0"}, ""},
  };
  for (const auto& c : cases) {
    auto plan = windowsRulePlan(c.ifaces, c.tunnels);
    ASSERT_TRUE(plan) << c.what;
    EXPECT_EQ(plan->InterfaceKey, c.key) << c.what;
    const size_t names = c.key.empty() ? 0 : text::split(c.key, "|").size();
    EXPECT_EQ(plan->Commands.size(), 2 * names) << c.what;
  }
}

TEST(WindowsDNSGuardPlan, AnApostropheInAnAliasStaysInsideItsLiteral) {
  auto plan = windowsRulePlan({{"Bob's LAN", false}}, {});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Commands.size(), 2u);
  EXPECT_NE(scriptOf(plan->Commands[0]).find("-InterfaceAlias 'Bob''s LAN' -Enabled True"), std::string::npos);
}

TEST(WindowsDNSGuardPlan, RemovalTakesTheWholeGroup) {
  auto cmds = windowsDisableCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(scriptOf(cmds[0]),
            "$ErrorActionPreference = 'Stop'; Get-NetFirewallRule -ErrorAction Stop | Where-Object { $_.Group -eq "
            "'Torvane-DNS-Leak-Guard' } | Remove-NetFirewallRule -ErrorAction Stop");
}

std::string created(std::string_view alias, std::string_view proto) { return fmt::format("create {} {}", proto, alias); }

// "create <protocol> <alias>" of a creation script.
std::string created(const std::string& script) {
  const auto after = [&](std::string_view flag) {
    const size_t at = script.find(flag);
    if (at == std::string::npos) return std::string("?");
    const size_t from = at + flag.size();
    return script.substr(from, script.find(' ', from) - from);
  };
  std::string alias = after("-InterfaceAlias '");
  return created(alias.substr(0, alias.size() - 1), after("-Protocol "));
}

// Records each script and fails the ones a case names.
class FakePowerShell {
 public:
  std::vector<interfaceInfo> ifaces = {{"Loopback Pseudo-Interface 1", true}, {"Wi-Fi", false}, {"Ethernet", false}};
  int failCreate = 0;  // the n-th creation (from 1) fails
  bool failRemoval = false;
  int removalsThatWork = -1;  // when not negative: removals after this many fail

  std::shared_ptr<managedGuard> guard() {
    return std::make_shared<managedGuard>(
        [this](const command& c) -> Status {
          MutexLock l(mu_);
          const bool removal = c.Args.size() == 4 && c.Args[3].find("Remove-NetFirewallRule") != std::string::npos;
          ran_.push_back(removal ? "remove" : created(c.Args.back()));
          if (removal) {
            const bool broken = failRemoval || (removalsThatWork >= 0 && removals_ >= removalsThatWork);
            ++removals_;
            return broken ? fail("exit status 1: Access is denied.") : Status(ok());
          }
          if (++creations_ == failCreate) return fail("exit status 1: New-NetFirewallRule : The parameter is incorrect.");
          return ok();
        },
        [this](const std::vector<std::string>& tunnels) { return windowsRulePlan(ifaces, tunnels); },
        windowsDisableCommands());
  }
  std::vector<std::string> ran() {
    MutexLock l(mu_);
    return ran_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> ran_ GUARDED_BY(mu_);
  int creations_ GUARDED_BY(mu_) = 0;
  int removals_ GUARDED_BY(mu_) = 0;
};

TEST(WindowsDNSGuard, RemovesOnceThenCreatesInSortOrderAndKeepsAnUnchangedSet) {
  FakePowerShell ps;
  auto g = ps.guard();
  ASSERT_TRUE(g->Enable({"tvn0", "kelvofarway"}));
  const std::vector<std::string> want = {"remove", created("Ethernet", "UDP"), created("Ethernet", "TCP"),
                                         created("Wi-Fi", "UDP"), created("Wi-Fi", "TCP")};
  EXPECT_EQ(ps.ran(), want);
  EXPECT_TRUE(g->IsEnabled());
  ASSERT_TRUE(g->Enable({"tvn0", "kelvofarway"}));
  EXPECT_EQ(ps.ran(), want) << "the same interfaces again run nothing";
}

TEST(WindowsDNSGuard, FailedSecondCreationNamesPowerShellAndCleansUp) {
  for (bool removalFails : {false, true}) {
    FakePowerShell ps;
    ps.failCreate = 2;
    auto g = ps.guard();
    if (removalFails) ps.removalsThatWork = 1;
    auto st = g->Enable({"tvn0"});
    ASSERT_FALSE(st);
    const std::string msg = st.error().message();
    EXPECT_EQ(msg.rfind("powershell.exe -NoProfile -NonInteractive -Command $ErrorActionPreference", 0), 0u) << msg;
    EXPECT_NE(msg.find("New-NetFirewallRule : The parameter is incorrect."), std::string::npos) << msg;
    EXPECT_EQ(g->IsEnabled(), removalFails) << msg;
    EXPECT_EQ(msg.find("powershell.exe cleanup: exit status 1: Access is denied.") != std::string::npos, removalFails)
        << msg;
    const std::vector<std::string> want = {"remove", created("Ethernet", "UDP"), created("Ethernet", "TCP"), "remove"};
    EXPECT_EQ(ps.ran(), want);
  }
}

TEST(WindowsDNSGuard, FailedDisableLeavesTheGuardReportedOn) {
  FakePowerShell ps;
  auto g = ps.guard();
  ps.failRemoval = true;
  auto st = g->Disable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "powershell.exe cleanup: exit status 1: Access is denied.");
  EXPECT_TRUE(g->IsEnabled()) << "rules of the group may remain";
}

}  // namespace
}  // namespace torvane::dnsguard
