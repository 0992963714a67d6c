#include "internal/killswitch/killswitch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>

#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"

namespace torvane::killswitch {
namespace {

// What netsh says, in the system's language: the switch must read none of it.
struct NetshTexts {
  std::string noMatch;
  std::string refused;
};
const NetshTexts kEnglish{"No rules match the specified criteria.", "The requested operation requires elevation."};
const NetshTexts kGerman{"Es wurden keine Regeln gefunden, die den angegebenen Kriterien entsprechen.",
                         "Der angeforderte Vorgang erfordert erhöhte Rechte."};

// A firewall that keeps rules by name, records every command and fails the chosen ones.
struct FakeFirewall {
  std::vector<std::string> rules;              // names, in the order made
  std::map<std::string, std::string> ruleArgs;  // name -> the arguments after the name
  std::vector<std::string> commands;            // "add NAME" / "delete NAME"
  std::string failAdd;                          // a rule name whose add fails
  std::string refuseDelete;                     // a rule name whose delete fails ("*": every one)
  int lists = 0;                                // listings, kept apart from the changes
  NetshTexts says = kEnglish;

  platform::CommandResult run(const std::vector<std::string>& args) {
    const std::string name = args.at(4).substr(5);
    commands.push_back(args.at(2) + " " + name);
    if (args.at(2) == "delete") {
      auto it = std::find(rules.begin(), rules.end(), name);
      if (it == rules.end()) return {"\r\n" + says.noMatch + "\r\n", fail("exit status 1")};
      if (refuseDelete == "*" || refuseDelete == name) return {"\r\n" + says.refused + "\r\n", fail("exit status 1")};
      rules.erase(it);
      return {"Ok.\n", ok()};
    }
    if (name == failAdd) return {"boom output", fail("exit status 1")};
    rules.push_back(name);
    ruleArgs[name] = text::join(std::vector<std::string>(args.begin() + 5, args.end()), " ");
    return {"Ok.\n", ok()};
  }
  // A set as netsh runs one: command after command, past every delete that fails, whether it
  // found no rule or was refused; or, transactional, as this machine's nftables does: whole or
  // not at all, a delete that finds no rule being no failure.
  platform::CommandSetResult runSet(const std::vector<std::vector<std::string>>& set) {
    sets.push_back(set.size());
    const auto rulesBefore = rules;
    const auto argsBefore = ruleArgs;
    std::optional<platform::CommandSetResult::FailedDelete> failedDelete;
    for (size_t i = 0; i < set.size(); ++i) {
      const bool isDelete = set[i].at(2) == "delete";
      const bool missing = std::find(rules.begin(), rules.end(), set[i].at(4).substr(5)) == rules.end();
      auto r = run(set[i]);
      if (r.status || (isDelete && transactional && missing)) continue;
      if (isDelete && !transactional) {
        if (!failedDelete) failedDelete = platform::CommandSetResult::FailedDelete{i, r};
        continue;
      }
      if (transactional) {
        rules = rulesBefore;
        ruleArgs = argsBefore;
      }
      return {r, i, !transactional && i > 0, {}, failedDelete};
    }
    return {{"Ok.\n", ok()}, 0, false, {}, failedDelete};
  }
  // The rules in force whose names start with prefix, beside a rule of someone else's.
  Result<std::vector<std::string>> names(std::string_view prefix) {
    ++lists;
    if (listFails) return fail("list firewall rules: exit status 1");
    std::vector<std::string> out;
    for (const auto& r : rules) {
      if (r.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  std::vector<size_t> sets;  // the number of commands of each set run
  bool transactional = false;
  bool listFails = false;

  size_t adds() const {
    return std::count_if(commands.begin(), commands.end(), [](auto& c) { return c.starts_with("add "); });
  }
};

std::string N(std::string_view suffix) { return std::string(kRulePrefix) + std::string(suffix); }

class KillSwitchTest : public ::testing::Test {
 protected:
  FakeFirewall fw;
  std::map<std::string, Result<std::vector<std::string>>> dns;
  std::vector<std::string> lookups;
  ScopedOverride<Result<std::vector<std::string>>(const Context&, std::string_view)> list{
      listRulesFn, [this](const Context&, std::string_view prefix) { return fw.names(prefix); }};
  ScopedOverride<platform::CommandSetResult(const Context&, const std::vector<std::vector<std::string>>&)> runSet{
      runNetshSetFn, [this](const Context&, const std::vector<std::vector<std::string>>& set) { return fw.runSet(set); }};
  ScopedOverride<Result<std::vector<std::string>>(const Context&, const std::string&)> lookup{
      lookupHostFn, [this](const Context&, const std::string& h) -> Result<std::vector<std::string>> {
        lookups.push_back(h);
        auto it = dns.find(h);
        if (it == dns.end()) return fail("lookup " + h + ": no such host");
        return it->second;
      }};
};

TEST_F(KillSwitchTest, ConstructionDeletesEveryRuleNameBlockFirst) {
  auto ks = NewKillSwitch();
  const std::vector<std::string> want = {
      "delete " + N("-BlockAll"),
      "delete " + N("-AllowLoopback"),
      "delete " + N("-AllowLoopbackV6"),
      "delete " + N("-AllowDHCP"),
      "delete " + N("-AllowDNS"),
      "delete " + N("-AllowDNSTCP"),
      "delete " + N("-AllowRouterSolicitation"),
      "delete " + N("-AllowRouterAdvertisement"),
      "delete " + N("-AllowNeighborSolicitation"),
      "delete " + N("-AllowNeighborAdvertisement"),
      "delete " + N("-AllowControlPlane"),
      "delete " + N("-AllowGatewayEndpoints"),
      "delete " + N("-AllowTunnel"),
      "delete " + N("-AllowSignInPage"),
      "delete " + N("-AllowEgressEndpoint"),
      "delete " + N("-AllowEgressProbe")};
  EXPECT_EQ(fw.commands, want);
  EXPECT_EQ(fw.sets, std::vector<size_t>{want.size()}) << "one change";
  EXPECT_FALSE(ks->IsEnabled());
}

// A start whose cached policy enforces the switch keeps what the run that died left in force
// until its own rules replace it, in one change with the deletes of every name.
TEST_F(KillSwitchTest, KeptLeftoversStayUntilEnableReplacesThemInOneSet) {
  const std::vector<std::string> leftovers = {N("-AllowLoopback"), N("-AllowGatewayEndpoints"), N("-BlockAll")};
  fw.rules = leftovers;
  auto ks = NewKillSwitch(nullptr, Leftovers::keepUntilEnable);
  EXPECT_TRUE(fw.commands.empty()) << "nothing deleted at construction";
  EXPECT_EQ(fw.rules, leftovers);
  EXPECT_FALSE(ks->IsEnabled());

  ASSERT_TRUE(ks->Enable());
  ASSERT_EQ(fw.sets, std::vector<size_t>{fw.commands.size()}) << "one set, and no command outside it";
  const size_t deletes = std::count_if(fw.commands.begin(), fw.commands.end(),
                                       [](auto& c) { return c.starts_with("delete "); });
  EXPECT_EQ(deletes, 16u);
  EXPECT_TRUE(std::all_of(fw.commands.begin(), fw.commands.begin() + deletes,
                          [](auto& c) { return c.starts_with("delete "); }))
      << "the deletes come first";
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-BlockAll")), 1);
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowGatewayEndpoints")), 0) << "not the old one";
  EXPECT_TRUE(ks->IsEnabled());
}

// A raise that fails leaves in force what was: the rules an earlier run left keep holding
// where the failed change took nothing away (a firewall with transactions), and the switch
// says so until Disable takes them away. Where the change ran in part (netsh), or nothing was
// kept, what it made goes again and nothing holds.
TEST_F(KillSwitchTest, AFailedRaiseLeavesWhatWasInForce) {
  struct Case {
    std::string name;
    Leftovers leftovers;
    bool transactional;
    bool fails;
    bool keptAfterRaise;
  };
  const std::vector<std::string> leftovers = {N("-AllowLoopback"), N("-AllowGatewayEndpoints"), N("-BlockAll")};
  const std::vector<Case> cases = {
      {"kept, transaction fails", Leftovers::keepUntilEnable, true, true, true},
      {"kept, netsh fails part-way", Leftovers::keepUntilEnable, false, true, false},
      {"removed, transaction fails", Leftovers::remove, true, true, false},
      {"kept, lowered without a raise", Leftovers::keepUntilEnable, true, false, false},
  };
  for (const auto& c : cases) {
    fw = FakeFirewall{};
    fw.rules = leftovers;
    fw.transactional = c.transactional;
    fw.failAdd = N("-AllowDNS");
    auto ks = NewKillSwitch(nullptr, c.leftovers);
    EXPECT_EQ(ks->HoldsKeptRules(), c.leftovers == Leftovers::keepUntilEnable) << c.name;
    if (c.fails) {
      EXPECT_FALSE(ks->Enable()) << c.name;
      EXPECT_EQ(fw.rules, c.keptAfterRaise ? leftovers : std::vector<std::string>{}) << c.name;
      EXPECT_EQ(ks->HoldsKeptRules(), c.keptAfterRaise) << c.name;
    }
    EXPECT_FALSE(ks->IsEnabled()) << c.name;
    ASSERT_TRUE(ks->Disable());
    EXPECT_TRUE(fw.rules.empty()) << c.name << ": Disable";
    EXPECT_FALSE(ks->HoldsKeptRules()) << c.name;
    const size_t before = fw.commands.size();
    ASSERT_TRUE(ks->Disable());
    EXPECT_EQ(fw.commands.size(), before) << c.name << ": once gone, nothing is left to delete";
  }
}

// Whether an earlier run's rules hold is what the firewall lists: after a clean stop nothing
// is kept, and a raise that fails then leaves the computer open, which the switch must not
// hide by claiming kept rules.
TEST_F(KillSwitchTest, KeptRulesAreThoseTheFirewallLists) {
  struct Case {
    std::string name;
    std::vector<std::string> left;  // what the earlier run left in force
    bool kept;
  };
  const std::vector<Case> cases = {
      {"left by a killed run", {N("-AllowLoopback"), N("-BlockAll")}, true},
      {"nothing left after a clean stop", {}, false},
      {"only someone else's rule", {"Core Networking - DNS (UDP-Out)"}, false},
      // A run killed in the middle of a raise where rules are made one by one: its block rule
      // comes last, and without it nothing is held back.
      {"allow rules without the block rule", {N("-AllowLoopback"), N("-AllowControlPlane")}, false},
  };
  for (const auto& c : cases) {
    fw = FakeFirewall{};
    fw.rules = c.left;
    fw.transactional = true;
    auto ks = NewKillSwitch(nullptr, Leftovers::keepUntilEnable);
    EXPECT_GT(fw.lists, 0) << c.name << ": the firewall was asked";
    EXPECT_EQ(ks->HoldsKeptRules(), c.kept) << c.name << ": before the raise";
    fw.failAdd = N("-AllowDNS");
    ASSERT_FALSE(ks->Enable()) << c.name;
    // A failed transaction changes nothing; where nothing held, what was left goes.
    std::vector<std::string> want;
    for (const auto& r : c.left) {
      if (c.kept || !r.starts_with(kRulePrefix)) want.push_back(r);
    }
    EXPECT_EQ(fw.rules, want) << c.name;
    EXPECT_EQ(ks->HoldsKeptRules(), c.kept) << c.name << ": after the failed raise";
  }
}

// A lowering after which the firewall still lists the switch's block rule is no lowering: it
// fails saying which rules hold and why, the switch says rules are kept in force, and the next
// lowering takes them away once the firewall deletes again. Allow rules left without the block
// rule hold nothing back. Nothing of it depends on the words netsh uses, which are those of the
// system's language.
TEST_F(KillSwitchTest, ALoweringThatLeavesTheBlockRuleFailsUntilItIsGone) {
  struct Case {
    std::string name;
    std::string refuse;
    std::string want;  // the lowering's error, {} standing for netsh's refusal; empty: lowered
  };
  const std::vector<Case> cases = {
      {"every delete refused", "*",
       "rules still in force (Torvane-KillSwitch-AllowLoopback and 10 more): delete firewall rule "
       "Torvane-KillSwitch-BlockAll: {}"},
      {"the block rule's delete refused", N("-BlockAll"),
       "rules still in force (Torvane-KillSwitch-BlockAll): delete firewall rule Torvane-KillSwitch-BlockAll: {}"},
      {"an allow rule's delete refused", N("-AllowDHCP"), ""},
  };
  for (const auto& says : {kEnglish, kGerman}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", netsh saying " + says.refused);
      fw = FakeFirewall{};
      fw.says = says;
      auto ks = NewKillSwitch();
      ASSERT_FALSE(ks->HoldsKeptRules()) << "a start whose deletes found nothing keeps nothing";
      ASSERT_TRUE(ks->Enable());
      fw.refuseDelete = c.refuse;
      auto st = ks->Disable();
      EXPECT_FALSE(ks->IsEnabled());
      EXPECT_FALSE(fw.rules.empty());
      if (c.want.empty()) {
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_FALSE(ks->HoldsKeptRules());
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), fmt::format(fmt::runtime(c.want), says.refused));
      EXPECT_TRUE(ks->HoldsKeptRules());

      fw.refuseDelete.clear();
      ASSERT_TRUE(ks->Disable());
      EXPECT_TRUE(fw.rules.empty());
      EXPECT_FALSE(ks->HoldsKeptRules());
    }
  }
}

// An earlier run's rules that a start could not delete are seen whatever language netsh
// speaks, and only while its block rule stands.
TEST_F(KillSwitchTest, AStartSeesTheRulesItCouldNotDeleteInAnyLanguage) {
  for (const auto& says : {kEnglish, kGerman}) {
    for (const bool blockRefused : {true, false}) {
      SCOPED_TRACE(says.refused + (blockRefused ? ", the block rule's delete refused" : ", an allow rule's"));
      fw = FakeFirewall{};
      fw.says = says;
      fw.rules = {N("-AllowLoopback"), N("-AllowDHCP"), N("-BlockAll")};
      fw.refuseDelete = blockRefused ? N("-BlockAll") : N("-AllowDHCP");
      auto ks = NewKillSwitch();
      EXPECT_EQ(fw.rules, std::vector<std::string>{fw.refuseDelete});
      EXPECT_EQ(ks->HoldsKeptRules(), blockRefused);
    }
  }
}

// Where the firewall has transactions a lowering is one of them: every rule of the switch goes,
// or none does, so the block rule never stands with its allowances gone; and a slow firewall is
// run once for the deletes and once for the listing, not once a rule.
TEST_F(KillSwitchTest, ALoweringIsOneChange) {
  fw.transactional = true;
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->Enable());
  const auto raised = fw.rules;
  fw.refuseDelete = N("-AllowDHCP");
  fw.sets.clear();
  fw.lists = 0;
  auto st = ks->Disable();
  ASSERT_FALSE(st);
  EXPECT_EQ(fw.rules, raised) << "a refused change took some rules away";
  EXPECT_TRUE(ks->HoldsKeptRules());
  EXPECT_EQ(fw.sets, std::vector<size_t>{16});
  EXPECT_EQ(fw.lists, 1);

  fw.refuseDelete.clear();
  ASSERT_TRUE(ks->Disable());
  EXPECT_TRUE(fw.rules.empty());
}

// The switch's state is read at once while a change of its rules waits on a slow firewall: the
// status that shows it must not wait with it.
TEST_F(KillSwitchTest, ItsStateAnswersWhileAChangeRuns) {
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->Enable());
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  ScopedOverride slow(runNetshSetFn, [&](const Context&, const std::vector<std::vector<std::string>>& set) {
    entered.set_value();
    // The test's own bound, should nothing release it.
    (void)released.wait_for(std::chrono::seconds(10));
    return fw.runSet(set);
  });
  auto lowering = std::async(std::launch::async, [&] { return ks->Disable(); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto state = std::async(std::launch::async, [&] { return std::pair{ks->IsEnabled(), ks->HoldsKeptRules()}; });
  const bool answered = state.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "IsEnabled or HoldsKeptRules waited for the firewall";
  EXPECT_EQ(state.get(), std::pair(true, false));
  EXPECT_TRUE(lowering.get());
  EXPECT_FALSE(ks->IsEnabled());
}

// A lowering waits on the listing that confirms it (a slow firewall takes seconds a call): until
// the firewall has answered, the switch reads as raised, since its block rule may still hold
// the computer and "lowered, nothing kept" would say the computer is free while it is not.
// The answer then gives the whole state in one step, kept rules included.
TEST_F(KillSwitchTest, ALoweringReadsAsRaisedUntilTheFirewallConfirmsIt) {
  struct Case {
    std::string name;
    std::string refuseDelete;
    std::pair<bool, bool> after;  // raised, kept rules
  };
  const Case cases[] = {
      {"the firewall refuses the deletes", "*", {false, true}},
      {"the deletes hold", "", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw = FakeFirewall{};
    fw.transactional = true;
    auto ks = NewKillSwitch();
    ASSERT_TRUE(ks->Enable());
    fw.refuseDelete = c.refuseDelete;
    std::promise<void> listing, release;
    auto released = release.get_future().share();
    ScopedOverride slowList(listRulesFn, [&](const Context&, std::string_view prefix) {
      listing.set_value();
      // The test's own bound, should nothing release it.
      (void)released.wait_for(std::chrono::seconds(10));
      return fw.names(prefix);
    });
    auto lowering = std::async(std::launch::async, [&] { return ks->Disable(); });
    const bool listed = listing.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::pair<bool, bool> during;
    bool blockRuleThere = false;
    if (listed) {
      // The lowering's change has run and it now waits for the listing: the firewall holds
      // what it holds, and nothing changes it until the listing is released.
      during = {ks->IsEnabled(), ks->HoldsKeptRules()};
      blockRuleThere = std::find(fw.rules.begin(), fw.rules.end(), N("-BlockAll")) != fw.rules.end();
    }
    release.set_value();
    (void)lowering.get();
    ASSERT_TRUE(listed) << "the lowering never listed the rules";
    EXPECT_EQ(blockRuleThere, !c.refuseDelete.empty());
    EXPECT_EQ(during, std::pair(true, false)) << "the state changed before the firewall confirmed the lowering";
    EXPECT_EQ(std::pair(ks->IsEnabled(), ks->HoldsKeptRules()), c.after);
    EXPECT_EQ(ks->State(), (SwitchState{c.after.first, c.after.second}));
  }
}

// Kept rules hold the computer like raised ones while every raise fails: the control plane's,
// the gateways' and the sign-in page's allowances in them follow what the switch is told.
// Where nothing is kept, nothing is made.
TEST_F(KillSwitchTest, KeptRulesAreKeptCurrent) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "nothing kept");
    fw = FakeFirewall{};
    fw.transactional = true;
    if (kept) fw.rules = {N("-AllowLoopback"), N("-AllowGatewayEndpoints"), N("-AllowControlPlane"), N("-BlockAll")};
    auto ks = NewKillSwitch(nullptr, Leftovers::keepUntilEnable);
    fw.failAdd = N("-BlockAll");
    ASSERT_FALSE(ks->Enable());
    fw.failAdd.clear();
    ASSERT_EQ(ks->HoldsKeptRules(), kept);

    ASSERT_TRUE(ks->UpdateGatewayEndpoints({"198.51.100.9"}));
    ASSERT_TRUE(ks->UpdateControlPlaneIPs({"192.0.2.20"}));
    ASSERT_TRUE(ks->UpdateSignInPageIPs({"203.0.113.5"}));
    if (!kept) {
      EXPECT_TRUE(fw.rules.empty());
      EXPECT_TRUE(ks->ResolvedControlPlaneIPs().empty());
      continue;
    }
    EXPECT_EQ(fw.ruleArgs[N("-AllowGatewayEndpoints")], "dir=out action=allow protocol=udp remoteip=198.51.100.9 enable=yes");
    EXPECT_EQ(fw.ruleArgs[N("-AllowControlPlane")], "dir=out action=allow remoteip=192.0.2.20 enable=yes");
    EXPECT_EQ(fw.ruleArgs[N("-AllowSignInPage")], "dir=out action=allow remoteip=203.0.113.5 enable=yes");
    for (auto suffix : {"-AllowGatewayEndpoints", "-AllowControlPlane", "-AllowSignInPage", "-BlockAll"}) {
      EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N(suffix)), 1) << suffix;
    }
    EXPECT_EQ(ks->ResolvedControlPlaneIPs(), std::vector<std::string>{"192.0.2.20"});
    EXPECT_FALSE(ks->IsEnabled());
    EXPECT_TRUE(ks->HoldsKeptRules());
  }
}

// The control plane moved while no agent ran: a raise that fails over kept rules makes their
// control-plane rule anew for the host's addresses, and the switch records only what is in
// force, so that the upkeep makes the rule again where the renewal failed too.
TEST_F(KillSwitchTest, AFailedRaiseRenewsTheKeptControlPlaneRule) {
  const std::string oldRule = "dir=out action=allow remoteip=192.0.2.99 enable=yes";
  for (const bool renewalRefused : {false, true}) {
    SCOPED_TRACE(renewalRefused ? "the renewal refused too" : "the renewal taken");
    fw = FakeFirewall{};
    fw.transactional = true;
    fw.rules = {N("-AllowLoopback"), N("-AllowControlPlane"), N("-BlockAll")};
    fw.ruleArgs[N("-AllowControlPlane")] = oldRule;
    dns["cp.example"] = std::vector<std::string>{"192.0.2.20"};
    auto ks = NewKillSwitch(nullptr, Leftovers::keepUntilEnable);
    ks->SetControlPlaneHost("https://cp.example:8443");
    fw.failAdd = renewalRefused ? N("-AllowControlPlane") : N("-BlockAll");
    ASSERT_FALSE(ks->Enable());
    EXPECT_TRUE(ks->HoldsKeptRules());
    if (renewalRefused) {
      EXPECT_EQ(fw.ruleArgs[N("-AllowControlPlane")], oldRule);
      EXPECT_TRUE(ks->ResolvedControlPlaneIPs().empty()) << "addresses recorded that no rule allows";
    } else {
      EXPECT_EQ(fw.ruleArgs[N("-AllowControlPlane")], "dir=out action=allow remoteip=192.0.2.20 enable=yes");
      EXPECT_EQ(ks->ResolvedControlPlaneIPs(), std::vector<std::string>{"192.0.2.20"});
    }
    EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-BlockAll")), 1);
  }
}

// Kept rules that survived a failed raise give way to the next raise that holds.
TEST_F(KillSwitchTest, AKeptRuleSetGivesWayToTheRaiseThatHolds) {
  fw.rules = {N("-AllowLoopback"), N("-BlockAll")};
  fw.transactional = true;
  fw.failAdd = N("-AllowDNS");
  auto ks = NewKillSwitch(nullptr, Leftovers::keepUntilEnable);
  ASSERT_FALSE(ks->Enable());
  fw.failAdd.clear();
  ASSERT_TRUE(ks->Enable());
  EXPECT_TRUE(ks->IsEnabled());
  EXPECT_FALSE(ks->HoldsKeptRules());
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-BlockAll")), 1);
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowDNS")), 1);
}

TEST_F(KillSwitchTest, EnableMakesTheRulesInOrderWithTheirArguments) {
  dns["cp.example"] = std::vector<std::string>{"192.0.2.10", "2001:db8::10"};
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({"198.51.100.1", "gw.example", "", "2001:db8::1"}));
  ks->SetControlPlaneHost("https://cp.example:8443/v1");
  ks->SetTunnelInterface("tvn3");
  ASSERT_TRUE(ks->Enable());
  EXPECT_TRUE(ks->IsEnabled());
  const std::vector<std::string> want = {N("-AllowLoopback"),
                                         N("-AllowLoopbackV6"),
                                         N("-AllowDHCP"),
                                         N("-AllowDNS"),
                                         N("-AllowDNSTCP"),
                                         N("-AllowRouterSolicitation"),
                                         N("-AllowRouterAdvertisement"),
                                         N("-AllowNeighborSolicitation"),
                                         N("-AllowNeighborAdvertisement"),
                                         N("-AllowControlPlane"),
                                         N("-AllowGatewayEndpoints"),
                                         N("-AllowTunnel"),
                                         N("-BlockAll")};
  EXPECT_EQ(fw.rules, want);
  const std::map<std::string, std::string> args = {
      {N("-AllowLoopback"), "dir=out action=allow remoteip=127.0.0.0/8 enable=yes"},
      {N("-AllowLoopbackV6"), "dir=out action=allow remoteip=::1 enable=yes"},
      {N("-AllowDHCP"), "dir=out action=allow protocol=udp remoteport=67,68 enable=yes"},
      {N("-AllowDNS"), "dir=out action=allow protocol=udp remoteport=53 enable=yes"},
      {N("-AllowDNSTCP"), "dir=out action=allow protocol=tcp remoteport=53 enable=yes"},
      {N("-AllowRouterSolicitation"), "dir=out action=allow protocol=icmpv6:133,any enable=yes"},
      {N("-AllowRouterAdvertisement"), "dir=out action=allow protocol=icmpv6:134,any enable=yes"},
      {N("-AllowNeighborSolicitation"), "dir=out action=allow protocol=icmpv6:135,any enable=yes"},
      {N("-AllowNeighborAdvertisement"), "dir=out action=allow protocol=icmpv6:136,any enable=yes"},
      {N("-AllowControlPlane"), "dir=out action=allow remoteip=192.0.2.10,2001:db8::10 enable=yes"},
      {N("-AllowGatewayEndpoints"), "dir=out action=allow protocol=udp remoteip=198.51.100.1,2001:db8::1 enable=yes"},
      {N("-AllowTunnel"), "dir=out action=allow interface=tvn3,kelvofarway enable=yes"},
      {N("-BlockAll"), "dir=out action=block enable=yes"},
  };
  for (const auto& [name, a] : args) EXPECT_EQ(fw.ruleArgs[name], a) << name;
  EXPECT_EQ(lookups, std::vector<std::string>{"cp.example"});
  EXPECT_EQ(ks->ResolvedControlPlaneIPs(), (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));

  const size_t before = fw.commands.size();
  EXPECT_TRUE(ks->Enable());
  EXPECT_EQ(fw.commands.size(), before) << "a second Enable runs no command";
}

TEST_F(KillSwitchTest, EnableWithoutHostOrGatewaysMakesTheFixedRules) {
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({"gw.example"}));  // names only: no gateway rule
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(fw.rules, (std::vector<std::string>{N("-AllowLoopback"), N("-AllowLoopbackV6"), N("-AllowDHCP"),
                                                N("-AllowDNS"), N("-AllowDNSTCP"), N("-AllowRouterSolicitation"),
                                                N("-AllowRouterAdvertisement"), N("-AllowNeighborSolicitation"),
                                                N("-AllowNeighborAdvertisement"), N("-AllowTunnel"),
                                                N("-BlockAll")}));
  EXPECT_EQ(fw.ruleArgs[N("-AllowTunnel")], "dir=out action=allow interface=kelvofarway enable=yes");
}

TEST_F(KillSwitchTest, UnresolvedControlPlaneRaisesWithoutItsRule) {
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({"198.51.100.1"}));
  ks->SetControlPlaneHost("https://nowhere.example");
  auto st = ks->Enable();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrControlPlaneUnresolved));
  EXPECT_TRUE(ks->IsEnabled());
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowControlPlane")), 0);
  EXPECT_EQ(fw.rules.back(), N("-BlockAll"));
  EXPECT_EQ(fw.rules[fw.rules.size() - 3], N("-AllowGatewayEndpoints"));
}

TEST_F(KillSwitchTest, FailedAddRemovesEverythingAndNamesTheCommand) {
  fw.failAdd = N("-AllowDHCP");
  auto ks = NewKillSwitch();
  auto st = ks->Enable();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add firewall rule Torvane-KillSwitch-AllowDHCP: boom output");
  EXPECT_TRUE(fw.rules.empty());
  EXPECT_FALSE(ks->IsEnabled());
}

// Gateways behind one public address are allowed once: the rule names each address once,
// raised or replaced.
TEST_F(KillSwitchTest, AnAddressSharedByGatewaysIsAllowedOnce) {
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({"198.51.100.1", "198.51.100.2", "198.51.100.1", "2001:db8::1",
                                          "2001:DB8::1"}));
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(fw.ruleArgs[N("-AllowGatewayEndpoints")],
            "dir=out action=allow protocol=udp remoteip=198.51.100.1,198.51.100.2,2001:db8::1 enable=yes");
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({"198.51.100.3", "198.51.100.3"}));
  EXPECT_EQ(fw.ruleArgs[N("-AllowGatewayEndpoints")], "dir=out action=allow protocol=udp remoteip=198.51.100.3 enable=yes");
}

TEST_F(KillSwitchTest, GatewayAddressesSurviveDisableAndFeedTheNextEnable) {
  dns["cp.example"] = std::vector<std::string>{"192.0.2.10"};
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->UpdateGatewayEndpoints({"198.51.100.7"}));
  EXPECT_EQ(fw.adds(), 0u) << "no rule while lowered";
  ks->SetControlPlaneHost("cp.example");
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(fw.ruleArgs[N("-AllowGatewayEndpoints")], "dir=out action=allow protocol=udp remoteip=198.51.100.7 enable=yes");
  ASSERT_TRUE(ks->Disable());
  EXPECT_TRUE(fw.rules.empty());
  EXPECT_TRUE(ks->ResolvedControlPlaneIPs().empty());
  dns["cp.example"] = std::vector<std::string>{"192.0.2.11"};
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(lookups.size(), 2u) << "Enable resolves again";
  EXPECT_EQ(fw.ruleArgs[N("-AllowGatewayEndpoints")], "dir=out action=allow protocol=udp remoteip=198.51.100.7 enable=yes");
  EXPECT_EQ(ks->ResolvedControlPlaneIPs(), std::vector<std::string>{"192.0.2.11"});
}

TEST_F(KillSwitchTest, TheTunnelExemptionFollowsTheInterfaceName) {
  auto ks = NewKillSwitch();
  ks->SetTunnelInterface("tvn0");
  EXPECT_EQ(fw.adds(), 0u) << "no rule while lowered";
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(fw.ruleArgs[N("-AllowTunnel")], "dir=out action=allow interface=tvn0,kelvofarway enable=yes");
  const size_t before = fw.commands.size();
  ks->SetTunnelInterface("tvn0");
  EXPECT_EQ(fw.commands.size(), before) << "the same name changes nothing";
  ks->SetTunnelInterface("tvn1");
  EXPECT_EQ(fw.ruleArgs[N("-AllowTunnel")], "dir=out action=allow interface=tvn1,kelvofarway enable=yes");
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowTunnel")), 1);
}

// An egress tunnel beside the agent's (Farway) carries nothing through a raised switch
// unless its endpoint and its interface, whatever it is named, pass like the agent's own.
// Only what the egress sends passes: its datagrams to the endpoint's port, and the path
// watchdog's TCP probe of that same port.
TEST_F(KillSwitchTest, TheEgressTunnelPassesTheSwitch) {
  auto ks = NewKillSwitch();
  ks->SetTunnelInterface("tvn0");
  ASSERT_TRUE(ks->UpdateEgressTunnel("fwy-lab1", {"203.0.113.9", "egress.example"}, 51820));
  EXPECT_EQ(fw.adds(), 0u) << "no rule while lowered";
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(fw.ruleArgs[N("-AllowEgressEndpoint")],
            "dir=out action=allow protocol=udp remoteip=203.0.113.9 remoteport=51820 enable=yes");
  EXPECT_EQ(fw.ruleArgs[N("-AllowEgressProbe")],
            "dir=out action=allow protocol=tcp remoteip=203.0.113.9 remoteport=51820 enable=yes");
  EXPECT_EQ(fw.ruleArgs[N("-AllowTunnel")], "dir=out action=allow interface=tvn0,fwy-lab1 enable=yes");

  // Raised, a new egress replaces them all.
  ASSERT_TRUE(ks->UpdateEgressTunnel("fwy-lab2", {"203.0.113.10", "2001:db8::10"}, 51821));
  EXPECT_EQ(fw.ruleArgs[N("-AllowEgressEndpoint")],
            "dir=out action=allow protocol=udp remoteip=203.0.113.10,2001:db8::10 remoteport=51821 enable=yes");
  EXPECT_EQ(fw.ruleArgs[N("-AllowEgressProbe")],
            "dir=out action=allow protocol=tcp remoteip=203.0.113.10,2001:db8::10 remoteport=51821 enable=yes");
  EXPECT_EQ(fw.ruleArgs[N("-AllowTunnel")], "dir=out action=allow interface=tvn0,fwy-lab2 enable=yes");
  for (auto suffix : {"-AllowTunnel", "-AllowEgressEndpoint", "-AllowEgressProbe"}) {
    EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N(suffix)), 1) << suffix;
  }

  // The egress down: its endpoint is no longer let out.
  ASSERT_TRUE(ks->UpdateEgressTunnel("fwy-lab2", {}, 0));
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowEgressEndpoint")), 0);
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowEgressProbe")), 0);
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-BlockAll")), 1);
}

// An egress update the firewall refused is not taken as done: the same update tried again
// makes the rules, and a later raise makes what was last in force, not what was refused.
TEST_F(KillSwitchTest, AFailedEgressUpdateIsNotKept) {
  auto ks = NewKillSwitch();
  ks->SetTunnelInterface("tvn0");
  ASSERT_TRUE(ks->Enable());

  fw.failAdd = N("-AllowTunnel");
  ASSERT_FALSE(ks->UpdateEgressTunnel("fwy-lab1", {"203.0.113.9"}, 51820));
  fw.failAdd.clear();
  ASSERT_TRUE(ks->UpdateEgressTunnel("fwy-lab1", {"203.0.113.9"}, 51820)) << "tried again";
  EXPECT_EQ(fw.ruleArgs[N("-AllowTunnel")], "dir=out action=allow interface=tvn0,fwy-lab1 enable=yes");
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowTunnel")), 1);

  fw.failAdd = N("-AllowEgressEndpoint");
  ASSERT_FALSE(ks->UpdateEgressTunnel("fwy-lab2", {"203.0.113.10"}, 51821));
  fw.failAdd.clear();
  ASSERT_TRUE(ks->Disable());
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(fw.ruleArgs[N("-AllowEgressEndpoint")],
            "dir=out action=allow protocol=udp remoteip=203.0.113.9 remoteport=51820 enable=yes");
  EXPECT_EQ(fw.ruleArgs[N("-AllowTunnel")], "dir=out action=allow interface=tvn0,fwy-lab1 enable=yes");
}

TEST_F(KillSwitchTest, ControlPlaneUpdates) {
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->UpdateControlPlaneIPs({"192.0.2.1"}));
  EXPECT_TRUE(ks->ResolvedControlPlaneIPs().empty()) << "ignored while lowered";
  ASSERT_TRUE(ks->Enable());
  ASSERT_TRUE(ks->UpdateControlPlaneIPs({"192.0.2.1", "name"}));
  EXPECT_EQ(ks->ResolvedControlPlaneIPs(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(fw.ruleArgs[N("-AllowControlPlane")], "dir=out action=allow remoteip=192.0.2.1 enable=yes");
  ASSERT_TRUE(ks->UpdateControlPlaneIPs({"not-an-ip"}));
  EXPECT_TRUE(ks->ResolvedControlPlaneIPs().empty());
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowControlPlane")), 0);

  fw.failAdd = N("-AllowControlPlane");
  auto st = ks->UpdateControlPlaneIPs({"192.0.2.9"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update control plane rule: boom output");
  fw.failAdd = N("-AllowGatewayEndpoints");
  st = ks->UpdateGatewayEndpoints({"192.0.2.9"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update gateway endpoints rule: boom output");
}

TEST_F(KillSwitchTest, TheSignInPageRuleIsKeptAcrossLoweringUntilCleared) {
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->UpdateSignInPageIPs({"203.0.113.5", "signin.example"}));
  EXPECT_EQ(fw.adds(), 0u) << "no rule while lowered";
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(fw.ruleArgs[N("-AllowSignInPage")], "dir=out action=allow remoteip=203.0.113.5 enable=yes");
  EXPECT_EQ(fw.rules.back(), N("-BlockAll"));
  ASSERT_TRUE(ks->UpdateSignInPageIPs({"203.0.113.6"}));
  EXPECT_EQ(fw.ruleArgs[N("-AllowSignInPage")], "dir=out action=allow remoteip=203.0.113.6 enable=yes");
  ASSERT_TRUE(ks->Disable());
  ASSERT_TRUE(ks->Enable());
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowSignInPage")), 1) << "kept while lowered";
  ASSERT_TRUE(ks->UpdateSignInPageIPs({}));
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowSignInPage")), 0);

  fw.failAdd = N("-AllowSignInPage");
  auto st = ks->UpdateSignInPageIPs({"203.0.113.7"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "update sign-in page rule: boom output");
}

// A rule that is replaced while raised goes in one change with its old self: the addresses
// that stay in it are never refused in between.
TEST_F(KillSwitchTest, AllowRulesAreReplacedInOneChange) {
  auto ks = NewKillSwitch();
  ASSERT_TRUE(ks->Enable());
  struct Case {
    std::string what;
    std::function<Status()> update;
  };
  const std::vector<Case> cases = {
      {"gateways", [&] { return ks->UpdateGatewayEndpoints({"198.51.100.1", "198.51.100.2"}); }},
      {"gateways again", [&] { return ks->UpdateGatewayEndpoints({"198.51.100.1"}); }},
      {"control plane", [&] { return ks->UpdateControlPlaneIPs({"192.0.2.1"}); }},
      {"control plane again", [&] { return ks->UpdateControlPlaneIPs({"192.0.2.1", "192.0.2.2"}); }},
      {"sign-in page", [&] { return ks->UpdateSignInPageIPs({"203.0.113.5"}); }},
      {"sign-in page again", [&] { return ks->UpdateSignInPageIPs({"203.0.113.6"}); }},
      {"egress endpoint", [&] { return ks->UpdateEgressTunnel("", {"203.0.113.9"}, 51820); }},
      {"egress endpoint again", [&] { return ks->UpdateEgressTunnel("", {"203.0.113.10"}, 51820); }},
      {"gateways gone", [&] { return ks->UpdateGatewayEndpoints({}); }},
  };
  for (const auto& c : cases) {
    const size_t commands = fw.commands.size(), sets = fw.sets.size();
    ASSERT_TRUE(c.update()) << c.what;
    ASSERT_EQ(fw.sets.size(), sets + 1) << c.what << ": one change";
    EXPECT_EQ(fw.sets.back(), fw.commands.size() - commands) << c.what << ": no command outside it";
  }
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowGatewayEndpoints")), 0);
  EXPECT_EQ(std::count(fw.rules.begin(), fw.rules.end(), N("-AllowControlPlane")), 1);
  EXPECT_EQ(fw.ruleArgs[N("-AllowSignInPage")], "dir=out action=allow remoteip=203.0.113.6 enable=yes");
}

// What the status card shows of a failed firewall change: one line that names the step that
// failed and the reason, whatever the firewall printed.
TEST_F(KillSwitchTest, AFailedChangeReadsAsOneLine) {
  struct Case {
    std::string what;
    platform::CommandSetResult result;
    std::string want;
  };
  const Error notInstalled("nft is not installed (no /usr/sbin/nft or /sbin/nft)");
  const std::vector<Case> cases = {
      {"nft missing", {{"", fail(notInstalled)}, std::nullopt},
       "apply firewall rules: nft is not installed (no /usr/sbin/nft or /sbin/nft)"},
      {"nft rejects a line",
       {{"/dev/stdin:21:1-74: Error: Could not process rule: No such file or directory\n"
         "add rule inet torvane_firewall allow meta l4proto udp udp dport { 67, 68 } accept comment \"x\"\n"
         "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n",
         fail(Error("exit status 1"))},
        18},
       "add firewall rule Torvane-KillSwitch-AllowDHCP: nftables refused it: Could not process rule: No such file or "
       "directory"},
      {"nft fails as a whole",
       {{"netlink: Error: cache initialization failed: Operation not permitted\n", fail(Error("exit status 1"))},
        std::nullopt},
       "apply firewall rules: nftables refused it: cache initialization failed: Operation not permitted"},
      {"a value the layer refuses",
       {{"A specified value is not valid.\nremote address \"x\" is not an address or prefix\n",
         fail(Error("exit status 1"))},
        19},
       "add firewall rule Torvane-KillSwitch-AllowDNS: A specified value is not valid: remote address \"x\" is not "
       "an address or prefix"},
      {"netsh's own lines", {{"\r\nThe requested operation requires elevation.\r\n\r\n", fail(Error("exit status 1"))}, 0},
       "delete firewall rule Torvane-KillSwitch-BlockAll: The requested operation requires elevation."},
      {"killed", {{"", fail(Error("signal: killed"))}, 16}, "add firewall rule Torvane-KillSwitch-AllowLoopback: signal: killed"},
      {"nft refuses a line of the table",
       {{"/dev/stdin:5:78-90: Error: Could not process rule: Operation not supported\n", fail(Error("exit status 1"))},
        std::nullopt,
        false,
        "table inet torvane_firewall"},
       "apply firewall rules: table inet torvane_firewall: nftables refused it: Could not process rule: Operation not "
       "supported"},
  };
  for (const auto& c : cases) {
    ScopedOverride set(runNetshSetFn,
                       [&](const Context&, const std::vector<std::vector<std::string>>&) { return c.result; });
    auto ks = NewKillSwitch();
    auto st = ks->Enable();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.want) << c.what;
    EXPECT_TRUE(st.error().is(c.result.result.status.error())) << c.what << ": the cause is kept";
  }
}

// A firewall command that never ends on its own cannot hold the switch's lock for ever.
TEST(KillSwitchLimits, AStuckCommandEndsAtItsLimit) {
  std::atomic<int> runs{0};
  ScopedOverride list(listRulesFn, [&](const Context& ctx, std::string_view) -> Result<std::vector<std::string>> {
    ++runs;
    // The test's own bound: a listing that was given no limit gives up after 1 s.
    auto [bounded, cancel] = withTimeout(ctx, std::chrono::seconds(1));
    bounded.wait();
    cancel();
    if (ctx.err()) return fail(*ctx.err());
    return fail("never given a limit");
  });
  ScopedOverride runSet(runNetshSetFn, [&](const Context& ctx, const std::vector<std::vector<std::string>>&) {
    ++runs;
    auto [bounded, cancel] = withTimeout(ctx, std::chrono::seconds(2));
    bounded.wait();
    cancel();
    return platform::CommandSetResult{{"", fail(ctx.err().value_or(Error("never given a limit")))}, 0};
  });
  auto ks = std::make_shared<windowsKillSwitch>(nullptr, std::chrono::milliseconds(20));
  auto st = ks->Enable();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("context deadline exceeded"), std::string::npos) << st.error().message();
  EXPECT_FALSE(ks->IsEnabled());
  EXPECT_GT(runs.load(), 1);
}

TEST(ResolveControlPlaneHost, Forms) {
  std::vector<std::string> lookups;
  ScopedOverride lookup(lookupHostFn, [&](const Context&, const std::string& h) -> Result<std::vector<std::string>> {
    lookups.push_back(h);
    if (h == "empty.example") return std::vector<std::string>{};
    if (h == "cp.example") return std::vector<std::string>{"192.0.2.5", "2001:db8::5"};
    return fail("lookup " + h + ": no such host");
  });
  struct Case {
    std::string in;
    std::string want;  // joined addresses, or the error text
    bool looked;
  };
  const std::vector<Case> cases = {
      {"https://cp.example:8443/v1/agent", "192.0.2.5,2001:db8::5", true},
      {"cp.example", "192.0.2.5,2001:db8::5", true},
      {"192.0.2.44:443", "192.0.2.44", false},
      {"[2001:db8::7]:443", "2001:db8::7", false},
      {"https://[2001:DB8::8]/x", "2001:db8::8", false},
      {"::ffff:192.0.2.9", "192.0.2.9", false},
      {"   ", "empty host after parsing", false},
      {"empty.example", "DNS lookup returned no addresses", true},
      {"missing.example", "lookup missing.example: no such host", true},
  };
  for (const auto& c : cases) {
    lookups.clear();
    auto r = ResolveControlPlaneHost(c.in);
    EXPECT_EQ(r ? text::join(*r, ",") : r.error().message(), c.want) << c.in;
    EXPECT_EQ(!lookups.empty(), c.looked) << c.in;
  }
}

}  // namespace
}  // namespace torvane::killswitch
