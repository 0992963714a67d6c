#include "internal/platform/firewall.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/mountns_testing.hpp"
#include "internal/platform/netns_testing.hpp"
#include "internal/platform/netsh.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::platform::firewall {
namespace {

TEST(Firewall, RulesBecomeScripts) {
  struct Case {
    std::vector<std::string> args;
    std::string rules;  // the lines after the table preamble
  };
  const std::vector<Case> cases = {
      {{"name=A", "dir=out", "action=allow", "remoteip=127.0.0.0/8", "enable=yes"},
       "add rule inet torvane_firewall allow ip daddr 127.0.0.0/8 accept comment \"A\"\n"},
      {{"name=B", "dir=out", "action=allow", "protocol=udp", "remoteport=67,68", "enable=yes"},
       "add rule inet torvane_firewall allow meta l4proto udp udp dport 67 accept comment \"B\"\n"
       "add rule inet torvane_firewall allow meta l4proto udp udp dport 68 accept comment \"B\"\n"},
      {{"name=C", "dir=out", "action=allow", "remoteip=192.0.2.1,2001:db8::1,192.0.2.2,2001:db8::2", "enable=yes"},
       "add rule inet torvane_firewall allow ip daddr { 192.0.2.1, 192.0.2.2 } accept comment \"C\"\n"
       "add rule inet torvane_firewall allow ip6 daddr { 2001:db8::1, 2001:db8::2 } accept comment \"C\"\n"},
      {{"name=J", "dir=out", "action=allow", "remoteip=10.0.0.0/8,192.0.2.1,::1", "enable=yes"},
       "add rule inet torvane_firewall allow ip daddr 10.0.0.0/8 accept comment \"J\"\n"
       "add rule inet torvane_firewall allow ip daddr 192.0.2.1 accept comment \"J\"\n"
       "add rule inet torvane_firewall allow ip6 daddr ::1 accept comment \"J\"\n"},
      {{"name=K", "dir=out", "action=allow", "protocol=udp", "remoteip=192.0.2.1,198.51.100.1,192.0.2.1/32",
        "enable=yes"},
       "add rule inet torvane_firewall allow meta l4proto udp ip daddr { 192.0.2.1, 198.51.100.1 } accept comment "
       "\"K\"\n"},
      {{"name=D", "dir=out", "action=allow", "interface=tvn0,kelvofarway", "enable=yes"},
       "add rule inet torvane_firewall allow oifname \"tvn0\" accept comment \"D\"\n"
       "add rule inet torvane_firewall allow oifname \"kelvofarway\" accept comment \"D\"\n"},
      {{"name=I", "dir=out", "action=allow", "protocol=tcp", "remoteport=443", "interface=eth0",
        "remoteip=192.0.2.1,2001:db8::1", "enable=yes"},
       "add rule inet torvane_firewall allow meta l4proto tcp tcp dport 443 oifname \"eth0\" ip daddr 192.0.2.1 "
       "accept comment \"I\"\n"
       "add rule inet torvane_firewall allow meta l4proto tcp tcp dport 443 oifname \"eth0\" ip6 daddr "
       "2001:db8::1 accept comment \"I\"\n"},
      {{"name=E", "dir=out", "action=block", "enable=yes"}, "add rule inet torvane_firewall block drop comment \"E\"\n"},
      {{"name=F", "dir=out", "action=allow", "protocol=icmpv6:135,any", "enable=yes"},
       "add rule inet torvane_firewall allow meta l4proto 58 icmpv6 type 135 accept comment \"F\"\n"},
      {{"name=G", "dir=out", "action=allow", "protocol=icmpv6:1,4", "enable=yes"},
       "add rule inet torvane_firewall allow meta l4proto 58 icmpv6 type 1 icmpv6 code 4 accept comment \"G\"\n"},
      {{"name=H", "dir=out", "action=allow", "protocol=icmpv6", "enable=yes"},
       "add rule inet torvane_firewall allow meta l4proto 58 accept comment \"H\"\n"},
  };
  for (const auto& c : cases) {
    auto r = parseAddRule(c.args);
    ASSERT_TRUE(r) << r.error().message();
    const std::string s = addScript(*r);
    EXPECT_TRUE(s.starts_with("add table inet torvane_firewall\n")) << s;
    EXPECT_NE(s.find("flush chain inet torvane_firewall output\nadd rule inet torvane_firewall output jump allow\n"
                     "add rule inet torvane_firewall output jump block\n" + c.rules),
              std::string::npos)
        << s;
  }
}

TEST(Firewall, ValuesAreCheckedBeforeTheyReachARule) {
  const std::vector<std::vector<std::string>> bad = {
      {"name=A\"; flush ruleset", "dir=out", "action=allow"},
      {"name=A", "dir=in", "action=allow"},
      {"name=A", "dir=out", "action=allow", "remoteip=cp.example"},
      {"name=A", "dir=out", "action=allow", "remoteip=1.2.3.4;drop"},
      {"name=A", "dir=out", "action=allow", "protocol=udp", "remoteport=70000"},
      {"name=A", "dir=out", "action=allow", "remoteport=53"},
      {"name=A", "dir=out", "action=allow", "interface=eth0 accept"},
      {"name=A", "dir=out", "action=allow", "interface=abcdefghijklmnop"},
      {"name=A", "dir=out", "action=allow", "program=x"},
      {"name=A", "dir=out", "action=allow", "protocol=icmpv6:256,any"},
      {"name=A", "dir=out", "action=allow", "protocol=icmpv6:135"},
      {"name=A", "dir=out", "action=allow", "protocol=icmpv6:135,any accept"},
      {"name=A", "dir=out", "action=allow", "protocol=icmpv6:,any"},
      {"name=A", "dir=out", "action=allow", "protocol=icmpv6x"},
      {"name=A", "dir=out", "action=allow", "protocol=icmpv6:135,any", "remoteport=53"},
      {"dir=out", "action=allow"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parseAddRule(args)) << args[0] << " " << args.back();
}

TEST(Firewall, ListingFindsRulesByName) {
  const std::string listing = R"({"nftables":[{"metainfo":{"version":"1.0.6"}},
    {"table":{"family":"inet","name":"torvane_firewall","handle":1}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"output","handle":4,"expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":6,"comment":"A","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":7,"comment":"A","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"block","handle":9,"comment":"B","expr":[]}}]})";
  // Read once, it answers for every name.
  auto rules = parseTableRules(listing);
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(rules->total, 3u);
  const auto a = rules->named("A");
  EXPECT_EQ(a.total, 3u);
  ASSERT_EQ(a.matching.size(), 2u);
  EXPECT_EQ(deleteScript(a),
            "delete rule inet torvane_firewall allow handle 6\ndelete rule inet torvane_firewall allow handle 7\n");
  EXPECT_EQ(deleteScript(rules->named("B")), "delete rule inet torvane_firewall block handle 9\n");
  EXPECT_TRUE(rules->named("Z").matching.empty());
  Listing last{{{"block", 9}}, 1};
  EXPECT_EQ(deleteScript(last), "delete table inet torvane_firewall\n");
}

// A delete answers netsh's "no match" when the table is gone, and starts nft only when the
// kernel reports the table or could not be asked.
TEST(Firewall, DeleteStartsNftOnlyWhenTheTableMayExist) {
  const std::string emptyListing = R"({"nftables":[{"table":{"family":"inet","name":"torvane_firewall"}}]})";
  struct Case {
    std::string what;
    Result<bool> exists;
    std::vector<std::string> wantRuns;  // the first argument of each nft run
  };
  const std::vector<Case> cases = {
      {"no table", false, {}},
      {"table", true, {"-j"}},
      {"kernel not asked", fail("nftables netlink socket: permission denied"), {"-j"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> runs;
    ScopedOverride exists(nftTableExistsFn, [&](std::string_view table) -> Result<bool> {
      EXPECT_EQ(table, kTable);
      return c.exists;
    });
    ScopedOverride nft(runNftFn, [&](const Context&, const std::vector<std::string>& args, const std::string&) {
      runs.push_back(args.empty() ? "" : args[0]);
      return CommandResult{emptyListing, ok()};
    });
    auto r = netshFirewall(Context::background(), {"advfirewall", "firewall", "delete", "rule", "name=A"});
    EXPECT_FALSE(r.status) << c.what;
    EXPECT_EQ(r.output, "No rules match the specified criteria.\n") << c.what;
    EXPECT_EQ(runs, c.wantRuns) << c.what;
  }
}

// show lists what is in force by its names, each once, as netsh prints them, and answers
// netsh's "no match" when nothing is; it never changes anything.
TEST(Firewall, ShowListsTheRulesInForceByName) {
  const std::string listing = R"({"nftables":[{"table":{"family":"inet","name":"torvane_firewall"}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"output","handle":4,"expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":6,"comment":"A","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":7,"comment":"A","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"block","handle":9,"comment":"B","expr":[]}}]})";
  const std::string entryA = "\nRule Name:                            A\n" + std::string(70, '-') +
                             "\nEnabled:                              Yes\nDirection:                            Out\n"
                             "Action:                               Allow\n";
  const std::string entryB = "\nRule Name:                            B\n" + std::string(70, '-') +
                             "\nEnabled:                              Yes\nDirection:                            Out\n"
                             "Action:                               Block\n";
  const std::string noMatch = std::string(kFirewallNoMatch) + "\n";
  struct Case {
    std::string what;
    bool tableExists;
    std::vector<std::string> args;  // after "show rule"
    std::string want;               // the output
    bool ok;
  };
  const std::vector<Case> cases = {
      {"all", true, {"name=all", "dir=out"}, entryA + entryB + "\nOk.\n", true},
      {"by name", true, {"name=B"}, entryB + "\nOk.\n", true},
      {"no such name", true, {"name=C"}, noMatch, false},
      {"inbound", true, {"name=all", "dir=in"}, noMatch, false},
      {"no table", false, {"name=all", "dir=out"}, noMatch, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> runs;
    ScopedOverride exists(nftTableExistsFn, [&](std::string_view) -> Result<bool> { return c.tableExists; });
    ScopedOverride nft(runNftFn, [&](const Context&, const std::vector<std::string>& args, const std::string&) {
      runs.push_back(text::join(args, " "));
      return CommandResult{listing, ok()};
    });
    std::vector<std::string> args = {"advfirewall", "firewall", "show", "rule"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = netshFirewall(Context::background(), args);
    EXPECT_EQ(r.output, c.want) << c.what;
    EXPECT_EQ(r.status.has_value(), c.ok) << c.what;
    for (const auto& run : runs) EXPECT_EQ(run, "-j list table inet torvane_firewall") << c.what << ": only listed";
  }
}

// The names of the rules in force under a prefix come from nft's own listing: none without
// the table, and an error, never an empty list, when nft cannot list it.
TEST(Firewall, RuleNamesUnderAPrefix) {
  const std::string listing = R"({"nftables":[{"table":{"family":"inet","name":"torvane_firewall"}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":6,"comment":"KS-A","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":7,"comment":"KS-A","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":8,"comment":"Other","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"block","handle":9,"comment":"KS-B","expr":[]}}]})";
  struct Case {
    std::string what;
    bool tableExists;
    CommandResult nft;
    std::string want;  // the names joined, or the error
  };
  const std::vector<Case> cases = {
      {"listed", true, {listing, ok()}, "KS-A,KS-B"},
      {"no table", false, {"", fail("never run")}, ""},
      {"nft refuses", true, {"Error: cache initialization failed: Operation not permitted\n", fail("exit status 1")},
       "list firewall rules: nftables refused it: cache initialization failed: Operation not permitted"},
  };
  for (const auto& c : cases) {
    ScopedOverride exists(nftTableExistsFn, [&](std::string_view) -> Result<bool> { return c.tableExists; });
    ScopedOverride nft(runNftFn, [&](const Context&, const std::vector<std::string>&, const std::string&) { return c.nft; });
    auto names = firewallRuleNames(Context::background(), "KS-");
    EXPECT_EQ(names ? text::join(*names, ",") : names.error().message(), c.want) << c.what;
  }
}

// A set is one nft transaction: the rules it deletes (the whole table when they are all of
// it) and the rules it adds, in one script; every command is checked before nft runs, and a
// failure names the command whose line nft complains about.
TEST(Firewall, ASetIsOneTransaction) {
  const std::string listing = R"({"nftables":[
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"output","handle":4,"expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"allow","handle":6,"comment":"A","expr":[]}},
    {"rule":{"family":"inet","table":"torvane_firewall","chain":"block","handle":9,"comment":"B","expr":[]}}]})";
  using Args = std::vector<std::string>;
  const Args delA = {"advfirewall", "firewall", "delete", "rule", "name=A"};
  const Args delB = {"advfirewall", "firewall", "delete", "rule", "name=B"};
  const Args delZ = {"advfirewall", "firewall", "delete", "rule", "name=Z"};
  const Args addA = {"advfirewall", "firewall", "add", "rule", "name=A", "dir=out", "action=allow",
                     "remoteip=192.0.2.1", "enable=yes"};
  const Args addB = {"advfirewall", "firewall", "add", "rule", "name=B", "dir=out", "action=block", "enable=yes"};
  const std::string table = tableScript();
  const std::string ruleA = "add rule inet torvane_firewall allow ip daddr 192.0.2.1 accept comment \"A\"\n";
  const std::string ruleB = "add rule inet torvane_firewall block drop comment \"B\"\n";

  struct Case {
    std::string what;
    bool tableExists;
    std::vector<Args> commands;
    std::string nftError;           // what the transaction fails with; empty: it succeeds
    std::vector<std::string> runs;  // the first argument of each nft run
    std::string script;             // the transaction's script
    std::optional<size_t> failed;   // the command blamed (kWhole: the set as a whole); none: success
    std::string part = {};          // what is blamed when no command is
  };
  constexpr size_t kWhole = SIZE_MAX;
  const std::vector<Case> cases = {
      {"leftovers replaced", true, {delB, delA, delZ, addA, addB}, "", {"-j", "-f"},
       "delete table inet torvane_firewall\n" + table + ruleA + ruleB, std::nullopt},
      {"no table to replace", false, {delB, delA, addA, addB}, "", {"-f"}, table + ruleA + ruleB, std::nullopt},
      {"other rules stay", true, {delA, addA}, "", {"-j", "-f"},
       "delete rule inet torvane_firewall allow handle 6\n" + table + ruleA, std::nullopt},
      {"nothing to do", false, {delZ}, "", {}, "", std::nullopt},
      {"a bad command changes nothing", true, {delA, addA, {"advfirewall", "firewall", "add", "rule", "name=C"}}, "",
       {}, "", 2},
      {"an unknown command changes nothing", true, {delA, {"advfirewall", "firewall", "show", "rule", "name=A"}}, "",
       {}, "", 1},
      {"nft names the failing line", true, {delB, delA, addA, addB},
       "/dev/stdin:10:1-20: Error: Could not process rule: No such file or directory\n", {"-j", "-f"},
       "delete table inet torvane_firewall\n" + table + ruleA + ruleB, 3},
      {"nft names a line of the table", true, {delB, delA, addA, addB},
       "/dev/stdin:5:78-90: Error: Could not process rule: Operation not supported\n", {"-j", "-f"},
       "delete table inet torvane_firewall\n" + table + ruleA + ruleB, kWhole, "table inet torvane_firewall"},
      {"nft names no line", false, {delA, addA, addB}, "netlink: Error: cache initialization failed", {"-f"},
       table + ruleA + ruleB, kWhole},
  };
  for (const auto& c : cases) {
    std::vector<std::string> runs;
    std::string script;
    ScopedOverride exists(nftTableExistsFn, [&](std::string_view) -> Result<bool> { return c.tableExists; });
    ScopedOverride nft(runNftFn, [&](const Context&, const std::vector<std::string>& args, const std::string& in) {
      runs.push_back(args.empty() ? "" : args[0]);
      if (args[0] == "-j") return CommandResult{listing, ok()};
      script = in;
      if (!c.nftError.empty()) return CommandResult{c.nftError, fail("exit status 1")};
      return CommandResult{"", ok()};
    });
    auto r = netshFirewallSet(Context::background(), c.commands);
    EXPECT_EQ(runs, c.runs) << c.what;
    EXPECT_EQ(script, c.script) << c.what;
    EXPECT_EQ(r.result.status.has_value(), !c.failed) << c.what << ": " << r.result.output;
    if (c.failed) {
      EXPECT_EQ(r.failed.value_or(kWhole), *c.failed) << c.what;
      EXPECT_EQ(r.failedPart, c.part) << c.what;
    }
  }
}

// Where nft is not installed, the reason says so, names where it was looked for, and keeps
// the identity of a missing program. Run in a mount namespace of the test's own in which the
// program folder is empty.
TEST(Firewall, AMissingNftIsNamedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  files::TempDir empty, out;
  const std::string said = out.file("said");
  const int rc = platform::testing::runWithPrivateMounts({{empty.path(), "/usr/sbin"}}, [&] {
    auto r = runNft(Context::background(), {"--version"});
    if (r.status) return 10;
    if (!r.status.error().is(process::ErrNotFound)) return 11;
    return files::writeAtomic(said, failureReason(r)) ? 0 : 12;
  }, std::chrono::seconds(20));
  ASSERT_EQ(rc, 0) << "the child's code";
  auto text = files::readFile(said);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "nft is not installed (no /usr/sbin/nft or /sbin/nft)");
}

// nft's refusal is several lines (its reason, the script's line, carets under it); what a
// person reads of it is the reason alone. Asked of the real nft in a network namespace of the
// test's own.
TEST(Firewall, NftsRefusalReadsAsOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  if (auto nft = process::run(ctx, "nft", {"--version"}); !nft || !nft->success()) GTEST_SKIP() << "no nft";
  process::Options opts;
  opts.stdinData = "add table inet t\nadd rule inet t nosuchchain accept\n";
  auto out = process::run(ctx, "unshare", {"--net", "--", "nft", "-f", "-"}, opts);
  cancel();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_FALSE(out->success()) << out->out;
  ASSERT_GT(std::count(out->out.begin(), out->out.end(), '\n'), 1) << "nft said one line only: " << out->out;
  const std::string reason = failureReason({out->out, fail(process::exitError(*out))});
  EXPECT_TRUE(reason.starts_with("nftables refused it: ")) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  EXPECT_EQ(reason.find("add rule"), std::string::npos) << "not the script's line: " << reason;
}

// A line of the table's own that nft refuses (here someone else's chain of our table's output
// chain's name, without its hook) is laid at the table's door, not at the first rule the set
// adds. Asked of the real nft in a network namespace of the test's own.
TEST(Firewall, ARefusedTableLineIsTheTables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
    if (auto nft = process::run(ctx, "nft", {"--version"}); !nft || !nft->success()) GTEST_SKIP() << "no nft";
    cancel();
  }
  files::TempDir out;
  const std::string said = out.file("said");
  const int rc = platform::testing::runInNetworkNamespace([&] {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
    auto made = runNft(ctx, {"-f", "-"}, "add table inet torvane_firewall\nadd chain inet torvane_firewall output\n");
    if (!made.status) return 10;
    auto r = netshFirewallSet(ctx, {{"advfirewall", "firewall", "add", "rule", "name=Loopback", "dir=out",
                                     "action=allow", "remoteip=127.0.0.0/8", "enable=yes"},
                                    {"advfirewall", "firewall", "add", "rule", "name=Block", "dir=out",
                                     "action=block", "enable=yes"}});
    cancel();
    if (r.result.status) return 11;
    const std::string blamed = r.failed ? fmt::format("command {}", *r.failed) : "no command";
    return files::writeAtomic(said, fmt::format("{}\n{}\n{}", blamed, r.failedPart, failureReason(r.result))) ? 0
                                                                                                                : 12;
  }, std::chrono::seconds(30));
  ASSERT_EQ(rc, 0) << "the child's code";
  auto text = files::readFile(said);
  ASSERT_TRUE(text) << text.error().message();
  const auto lines = text::split(*text, "\n");
  ASSERT_EQ(lines.size(), 3u) << *text;
  EXPECT_EQ(lines[0], "no command");
  EXPECT_EQ(lines[1], "table inet torvane_firewall");
  EXPECT_TRUE(lines[2].starts_with("nftables refused it: ")) << lines[2];
}

// nftables only recommends netbase, so /etc/protocols may be missing: every kind of rule
// must load through the real nft without it. Run in a network and mount namespace of the
// test's own, with the file hidden, so nothing of this machine's firewall is touched.
TEST(Firewall, RulesLoadWithoutTheProtocolsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  if (auto nft = process::run(ctx, "nft", {"--version"}); !nft || !nft->success()) GTEST_SKIP() << "no nft";
  using Args = std::vector<std::string>;
  auto add = [](Args rest) {
    Args a = {"advfirewall", "firewall", "add", "rule"};
    a.insert(a.end(), rest.begin(), rest.end());
    a.push_back("enable=yes");
    return a;
  };
  const std::vector<Args> commands = {
      add({"name=Loopback", "dir=out", "action=allow", "remoteip=127.0.0.0/8"}),
      add({"name=DHCP", "dir=out", "action=allow", "protocol=udp", "remoteport=67,68"}),
      add({"name=DNSTCP", "dir=out", "action=allow", "protocol=tcp", "remoteport=53"}),
      add({"name=NS", "dir=out", "action=allow", "protocol=icmpv6:135,any"}),
      add({"name=ICMPCode", "dir=out", "action=allow", "protocol=icmpv6:1,4"}),
      add({"name=ICMP", "dir=out", "action=allow", "protocol=icmpv6"}),
      add({"name=Gateways", "dir=out", "action=allow", "protocol=udp", "remoteip=192.0.2.1,2001:db8::1"}),
      add({"name=Tunnel", "dir=out", "action=allow", "interface=tvn0,egress0"}),
      add({"name=Block", "dir=out", "action=block"}),
  };
  ScopedOverride exists(nftTableExistsFn, [](std::string_view) -> Result<bool> { return false; });
  ScopedOverride nft(runNftFn, [](const Context& c, const std::vector<std::string>& args, const std::string& in) {
    Args wrapped = {"--net", "--mount", "--propagation", "private", "--", "sh", "-c",
                    "mount --bind /dev/null /etc/protocols && exec nft \"$@\"", "nft"};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    process::Options opts;
    opts.stdinData = in;
    auto out = process::run(c, "unshare", wrapped, opts);
    if (!out) return CommandResult{"", fail(out.error())};
    if (!out->success()) return CommandResult{out->out, fail(process::exitError(*out))};
    return CommandResult{out->out, ok()};
  });
  auto r = netshFirewallSet(ctx, commands);
  cancel();
  EXPECT_TRUE(r.result.status) << "command " << r.failed.value_or(SIZE_MAX) << ": " << r.result.output;
}

}  // namespace
}  // namespace torvane::platform::firewall
