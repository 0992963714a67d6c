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

TEST(Snapshot, AHangingCommandIsCutAtItsLimit) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
  const std::string s = runSnapshotCmd(ctx, "sleep", {"30"});
  cancel();
  EXPECT_TRUE(s.starts_with("error running sleep: ")) << s;
}

}  // namespace
}  // namespace torvane::diag
