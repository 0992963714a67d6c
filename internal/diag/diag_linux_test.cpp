#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/hooks.hpp"
#include "internal/diag/diag.hpp"

namespace torvane::diag {
namespace {

using ::testing::HasSubstr;

// The snapshot with this machine's own tools (a shell, echo, sleep) and its loopback
// interface as the network stack names it.
TEST(Snapshot, CommandFailuresAreWrittenAndTheRestStillRuns) {
  ScopedOverride<std::vector<snapshotCmd>()> cmds{platformCommandsHook, [] {
    return std::vector<snapshotCmd>{{"Routes", "torvane-no-such-route-tool", {"print"}},
                                    {"Exit", "sh", {"-c", "echo partial; exit 3"}},
                                    {"Echo", "echo", {"hello"}}};
  }};
  const std::string s = NetworkSnapshot(Context::background());
  EXPECT_TRUE(s.starts_with("== Interfaces ==\n")) << s;
  EXPECT_THAT(s, HasSubstr("lo (index 1, mtu 65536, flags up|loopback|running)\n  127.0.0.1/8\n"));
  const std::string routes = "\n== Routes ==\nerror running torvane-no-such-route-tool: ";
  ASSERT_THAT(s, HasSubstr(routes));
  const size_t at = s.find(routes) + routes.size();
  EXPECT_EQ(s.substr(s.find('\n', at), 10), "\n\n== Exit ");
  EXPECT_THAT(s, HasSubstr("\n== Exit ==\nerror running sh: exit status 3\npartial\n"));
  EXPECT_TRUE(s.ends_with("\n== Echo ==\nhello\n")) << s;
}

// A firewall without rules makes nft print nothing; the section says so rather than stay
// blank, while a command that prints something is shown as it printed it.
TEST(Snapshot, AnEmptyFirewallSectionSaysThereAreNoRules) {
  std::optional<snapshotCmd> firewall;
  for (const auto& c : platformCommands()) {
    if (c.title == "Firewall") firewall = c;
  }
  ASSERT_TRUE(firewall);
  EXPECT_EQ(firewall->whenEmpty, "(no rules)");
  ScopedOverride<std::vector<snapshotCmd>()> cmds{platformCommandsHook, [firewall] {
    return std::vector<snapshotCmd>{{"Firewall", "true", {}, firewall->whenEmpty},
                                    {"Rules", "echo", {"table inet torvane_firewall"}, firewall->whenEmpty},
                                    {"Silent", "true", {}}};
  }};
  const std::string s = NetworkSnapshot(Context::background());
  EXPECT_THAT(s, HasSubstr("\n== Firewall ==\n(no rules)\n\n== Rules ==\ntable inet torvane_firewall\n\n"));
  EXPECT_TRUE(s.ends_with("\n== Silent ==\n")) << s;
}

TEST(Snapshot, AHangingCommandIsCutAtItsLimitAndKeepsItsOutput) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(300));
  const std::string s = runSnapshotCmd(ctx, "sh", {"-c", "echo routes so far; exec sleep 30"});
  cancel();
  EXPECT_TRUE(s.starts_with("error running sh: ")) << s;
  EXPECT_TRUE(s.ends_with("\nroutes so far\n")) << s;
}

}  // namespace
}  // namespace torvane::diag
