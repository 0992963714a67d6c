#include "internal/dnsguard/guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::dnsguard {
namespace {

// Records every command and fails the ones a test names.
struct FakeFirewall {
  std::mutex mu;
  std::vector<command> ran;
  // Fail the n-th creation command (from 1), or every removal.
  int failCreate = 0;
  bool failRemoval = false;
  // When not negative: removals after this many fail.
  int removalsThatWork = -1;
  int creations = 0;
  int removals = 0;
  std::vector<interfaceInfo> ifaces = {{"lo", true}, {"lan0", false}};

  bool isRemoval(const command& c) { return !c.Args.empty() && c.Args[0] == "delete"; }

  std::shared_ptr<managedGuard> guard() {
    return std::make_shared<managedGuard>(
        [this](const command& c) -> Status {
          std::lock_guard l(mu);
          ran.push_back(c);
          if (isRemoval(c)) {
            const bool broken = failRemoval || (removalsThatWork >= 0 && removals >= removalsThatWork);
            ++removals;
            return broken ? fail("exit status 1: Error: Could not process rule") : Status(ok());
          }
          if (++creations == failCreate) return fail("exit status 1: Error: No such file or directory");
          return ok();
        },
        [this](const std::vector<std::string>& tunnels) {
          std::lock_guard l(mu);
          return linuxRulePlan(ifaces, tunnels);
        },
        linuxDisableCommands());
  }
  size_t count() {
    std::lock_guard l(mu);
    return ran.size();
  }
  std::vector<std::string> kinds() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : ran) out.push_back(isRemoval(c) ? "remove" : "create");
    return out;
  }
};

TEST(DNSGuardPlan, BlocksEveryInterfaceButLoopbackTunnelsAndFarway) {
  struct Case {
    std::string name;
    std::vector<interfaceInfo> ifaces;
    std::vector<std::string> tunnels;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"loopback and tunnel skipped", {{"lo", true}, {"eth0", false}, {"tvn0", false}}, {"tvn0"}, "eth0"},
      {"farway always skipped", {{"kelvofarway", false}, {"eth0", false}}, {"tvn0"}, "eth0"},
      {"nameless skipped", {{"", false}, {"eth0", false}}, {}, "eth0"},
      {"other virtual adapters blocked", {{"docker0", false}, {"veth1", false}, {"eth0", false}}, {"tvn0"},
       "docker0|eth0|veth1"},
      {"exclusion is exact", {{"TVN0", false}, {"tvn0", false}}, {"tvn0"}, "TVN0"},
      {"sorted by byte, repeats dropped", {{"wlan0", false}, {"eth1", false}, {"eth1", false}}, {}, "eth1|wlan0"},
      {"nothing to block", {{"lo", true}, {"tvn0", false}}, {"tvn0"}, ""},
  };
  for (const auto& c : cases) {
    auto plan = linuxRulePlan(c.ifaces, c.tunnels);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
    EXPECT_EQ(plan->InterfaceKey, c.key) << c.name;
    EXPECT_EQ(plan->Commands.size(), c.key.empty() ? 0u : 1u) << c.name;
  }
}

TEST(DNSGuardPlan, RulesComeInSortOrderUDPThenTCP) {
  auto plan = linuxRulePlan({{"wlan0", false}, {"eth0", false}}, {"tvn0"});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->Commands.size(), 1u);
  const auto& c = plan->Commands[0];
  EXPECT_EQ(c.Name, "nft");
  EXPECT_EQ(c.Args, (std::vector<std::string>{"-f", "-"}));
  EXPECT_EQ(c.Stdin,
            "add table inet torvane_dnsguard\n"
            "add chain inet torvane_dnsguard output { type filter hook output priority 0; policy accept; }\n"
            "add rule inet torvane_dnsguard output oifname \"eth0\" meta l4proto udp udp dport 53 drop comment "
            "\"Torvane DNS Leak Guard 0 UDP\"\n"
            "add rule inet torvane_dnsguard output oifname \"eth0\" meta l4proto tcp tcp dport 53 drop comment "
            "\"Torvane DNS Leak Guard 0 TCP\"\n"
            "add rule inet torvane_dnsguard output oifname \"wlan0\" meta l4proto udp udp dport 53 drop comment "
            "\"Torvane DNS Leak Guard 1 UDP\"\n"
            "add rule inet torvane_dnsguard output oifname \"wlan0\" meta l4proto tcp tcp dport 53 drop comment "
            "\"Torvane DNS Leak Guard 1 TCP\"\n");
}

TEST(DNSGuardPlan, EveryLegalNameIsMatchedExactly) {
  struct Case {
    std::string name;
    int index;
    std::string match;  // how the rules name the interface
    std::string key;
  };
  const std::vector<Case> cases = {
      {"eth#1", 2, "oifname \"eth#1\"", "eth#1"},
      {"x;y{}", 3, "oifname \"x;y{}\"", "x;y{}"},
      {"a\\b", 4, "oifname \"a\\b\"", "a\\b"},
      {"\xff\xfe", 5, "oifname \"\xff\xfe\"", "\xff\xfe"},
      // A final '*' would make the string a prefix match of every name it begins.
      {"t*", 6, "oifname \"t\\*\"", "t*"},
      {"*x", 7, "oifname \"*x\"", "*x"},
      // No nft string stands for these: the interface index does.
      {"a\"b", 8, "oif 8", "a\"b#8"},
      {"a\"; flush ruleset", 9, "oif 9", "a\"; flush ruleset#9"},
      {"a\\b*", 10, "oif 10", "a\\b*#10"},
      {"abcdefghijklmn*", 11, "oif 11", "abcdefghijklmn*#11"},
      {"a\x01" "b", 12, "oif 12", "a\x01" "b#12"},
  };
  for (const auto& c : cases) {
    auto plan = linuxRulePlan({{"lo", true, 1}, {c.name, false, c.index}}, {"tvn0"});
    ASSERT_TRUE(plan) << text::quote(c.name) << ": " << plan.error().message();
    EXPECT_EQ(plan->InterfaceKey, c.key) << text::quote(c.name);
    ASSERT_EQ(plan->Commands.size(), 1u);
    EXPECT_EQ(plan->Commands[0].Stdin, tableScript({c.match})) << text::quote(c.name);
  }
}

TEST(DNSGuardPlan, OneOddNameLeavesTheOthersGuarded) {
  auto plan = linuxRulePlan({{"eth0", false, 2}, {"eth#1", false, 3}, {"a\"b", false, 4}}, {"tvn0"});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->InterfaceKey, "a\"b#4|eth#1|eth0");
  EXPECT_EQ(plan->Commands[0].Stdin, tableScript({"oif 4", "oifname \"eth#1\"", "oifname \"eth0\""}));
}

TEST(DNSGuardPlan, RefusesANameItCanNeitherQuoteNorNumber) {
  auto plan = linuxRulePlan({{"a\"b", false}}, {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "interface name " + text::quote("a\"b") + " cannot be written into a firewall rule");
}

TEST(DNSGuardPlan, RemovalDeletesTheTable) {
  auto cmds = linuxDisableCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Name, "nft");
  EXPECT_EQ(cmds[0].Args, (std::vector<std::string>{"delete", "table", "inet", "torvane_dnsguard"}));
  EXPECT_EQ(cmds[0].Stdin, "");
}

TEST(DNSGuard, SameInterfacesTwiceRunsTheCommandsOnce) {
  FakeFirewall fw;
  auto g = fw.guard();
  ASSERT_TRUE(g->Enable({"tvn0"}));
  EXPECT_EQ(fw.kinds(), (std::vector<std::string>{"remove", "create"}));
  ASSERT_TRUE(g->Enable({"tvn0"}));
  EXPECT_EQ(fw.count(), 2u);
  EXPECT_TRUE(g->IsEnabled());

  // A new adapter changes the key: the whole set is made again.
  {
    std::lock_guard l(fw.mu);
    fw.ifaces.push_back({"lan1", false});
  }
  ASSERT_TRUE(g->Enable({"tvn0"}));
  EXPECT_EQ(fw.kinds(), (std::vector<std::string>{"remove", "create", "remove", "create"}));
}

TEST(DNSGuard, NoEligibleInterfaceRemovesOnceAndEndsEnabled) {
  FakeFirewall fw;
  fw.ifaces = {{"lo", true}, {"tvn0", false}};
  auto g = fw.guard();
  ASSERT_TRUE(g->Enable({"tvn0"}));
  EXPECT_EQ(fw.kinds(), (std::vector<std::string>{"remove"}));
  EXPECT_TRUE(g->IsEnabled());
  ASSERT_TRUE(g->Enable({"tvn0"}));
  EXPECT_EQ(fw.count(), 1u);
}

TEST(DNSGuard, FailedCreationIsCleanedUp) {
  struct Case {
    std::string name;
    int removalsThatWork;
    std::string error;
    bool enabledAfter;
  };
  const std::vector<Case> cases = {
      {"clean-up works", -1, "nft -f -: exit status 1: Error: No such file or directory", false},
      {"clean-up fails", 1,
       "nft -f -: exit status 1: Error: No such file or directory\n"
       "nft cleanup: exit status 1: Error: Could not process rule",
       true},
  };
  for (const auto& c : cases) {
    FakeFirewall fw;
    fw.failCreate = 1;
    fw.removalsThatWork = c.removalsThatWork;
    auto g = fw.guard();
    auto st = g->Enable({"tvn0"});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(fw.kinds(), (std::vector<std::string>{"remove", "create", "remove"})) << c.name;
    EXPECT_EQ(g->IsEnabled(), c.enabledAfter) << c.name;
  }
}

TEST(DNSGuard, FailedRemovalKeepsTheGuardDirty) {
  FakeFirewall fw;
  fw.failRemoval = true;
  auto g = fw.guard();
  EXPECT_FALSE(g->IsEnabled());

  // Never enabled, yet rules may exist once a removal failed.
  auto st = g->Disable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nft cleanup: exit status 1: Error: Could not process rule");
  EXPECT_TRUE(g->IsEnabled());

  auto en = g->Enable({"tvn0"});
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().message(), "remove previous DNS guard: nft cleanup: exit status 1: Error: Could not process rule");
  EXPECT_EQ(fw.kinds(), (std::vector<std::string>{"remove", "remove"}));
  EXPECT_TRUE(g->IsEnabled());

  // Once removal works again, the next Enable rebuilds; the next Disable clears.
  fw.failRemoval = false;
  ASSERT_TRUE(g->Enable({"tvn0"}));
  ASSERT_TRUE(g->Disable());
  EXPECT_FALSE(g->IsEnabled());
}

TEST(DNSGuard, DisableWithoutRulesRunsTheRemovalOnce) {
  FakeFirewall fw;
  auto g = fw.guard();
  ASSERT_TRUE(g->Disable());
  EXPECT_EQ(fw.kinds(), (std::vector<std::string>{"remove"}));
  EXPECT_FALSE(g->IsEnabled());
}

// The removal at every start asks nft to list the table only when the kernel reports it, or
// could not be asked; then the table's absence still counts as removed.
TEST(DNSGuard, StartRemovalRunsNftOnlyWhenTheTableMayExist) {
  struct Case {
    std::string what;
    Result<bool> exists;
    std::vector<std::string> wantRuns;  // the first argument of each nft run
  };
  const std::vector<Case> cases = {
      {"no table", false, {}},
      {"table", true, {"list", "delete"}},
      {"kernel not asked", fail("nftables netlink socket: permission denied"), {"list"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> runs;
    ScopedOverride exists(platform::nftTableExistsFn, [&](std::string_view) { return c.exists; });
    ScopedOverride nft(platform::runNftFn,
                       [&](const Context&, const std::vector<std::string>& args, const std::string&) {
                         runs.push_back(args.empty() ? "" : args[0]);
                         // Listed only: a table that is there lists, a missing one fails as nft does.
                         if (args[0] == "list" && !c.exists.value_or(false)) {
                           return platform::CommandResult{"Error: No such file or directory\n",
                                                          fail(Error("exit status 1"))};
                         }
                         return platform::CommandResult{"", ok()};
                       });
    auto g = New();
    EXPECT_FALSE(g->IsEnabled()) << c.what;
    EXPECT_EQ(runs, c.wantRuns) << c.what;
  }
}

TEST(DNSGuard, PlanFailureChangesNothing) {
  FakeFirewall fw;
  fw.ifaces = {{"bad\"name", false}};
  auto g = fw.guard();
  ASSERT_FALSE(g->Enable({"tvn0"}));
  EXPECT_EQ(fw.count(), 0u);
  EXPECT_FALSE(g->IsEnabled());
}

TEST(DNSGuard, ConcurrentCallersNeverInterleaveCommands) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<interfaceInfo> ifaces = {{"lan0", false}};
  auto g = std::make_shared<managedGuard>(
      [&](const command&) -> Status {
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        running.fetch_sub(1);
        return ok();
      },
      [&](const std::vector<std::string>& tunnels) {
        std::lock_guard l(mu);
        return linuxRulePlan(ifaces, tunnels);
      },
      linuxDisableCommands());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 3 == 0) {
          (void)g->Disable();
        } else {
          std::lock_guard l(mu);
          ifaces = {{"lan0", false}, {i % 2 ? "lan1" : "lan2", false}};
        }
        (void)g->Enable({"tvn0"});
        (void)g->IsEnabled();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped) << "a removal ran between another caller's removal and creation";
  ASSERT_TRUE(g->Disable());
  EXPECT_FALSE(g->IsEnabled());
}

}  // namespace
}  // namespace torvane::dnsguard
