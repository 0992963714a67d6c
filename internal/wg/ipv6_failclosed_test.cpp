#include "internal/wg/ipv6_failclosed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::wg {
namespace {

// The block through the real command layer over an in-memory routing table.
class IPv6BlockTest : public ::testing::Test {
 protected:
  testenv::FakeEnv env;
  files::TempDir dir{"ipv6block"};
  uint32_t farway = env.net.addInterface("kelvofarway");
  std::vector<std::string> commands;
  ScopedOverride<platform::CommandResult(const Context&, const farwayIPv6Cmd&)> record{
      farwayIPv6RunFn, [this](const Context& ctx, const farwayIPv6Cmd& cmd) {
        commands.push_back(text::join(cmd.Args, " "));
        return runFarwayIPv6Cmd(ctx, cmd);
      }};

  void SetUp() override { SetFarwayIPv6FailClosedStateDir(dir.path()); }
  void TearDown() override { SetFarwayIPv6FailClosedStateDir(""); }

  int blockRoutes() const {
    int n = 0;
    for (auto p : farwayIPv6FailClosedPrefixes) n += env.net.hasRoute(std::string(p), farway) ? 1 : 0;
    return n;
  }
};

TEST_F(IPv6BlockTest, InstallTwiceThenRemove) {
  env.net.addSystemRoute({*platform::Prefix::parse("8000::/1"), platform::Addr(), farway, 0});
  auto st = installFarwayIPv6FailClosed("kelvofarway", env.logger);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(blockRoutes(), 7);
  EXPECT_FALSE(env.net.hasRoute("8000::/1", farway)) << "the legacy route goes";
  EXPECT_TRUE(env.lines->contains("farway: IPv6 blocked while Farway owns the default route (agent#10 stopgap)"));

  auto marker = files::readFile(farwayIPv6MarkerPath());
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, std::string(R"({"iface":"kelvofarway","prefixes":["::/1","8000::/2","c000::/3","e000::/4",)") +
                         R"("f000::/5","f800::/6","fc00::/7"],"note":")" + std::string(farwayIPv6MarkerNote) + "\"}");
  struct stat fst{};
  ASSERT_EQ(::stat(farwayIPv6MarkerPath().c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);

  // Again: every add finds its route and the set fallback succeeds.
  commands.clear();
  ASSERT_TRUE(installFarwayIPv6FailClosed("kelvofarway", env.logger));
  EXPECT_EQ(commands.front(), "interface ipv6 add route prefix=::/1 interface=kelvofarway store=active");
  EXPECT_EQ(commands[1], "interface ipv6 set route prefix=::/1 interface=kelvofarway store=active");
  EXPECT_EQ(commands.back(), "interface ipv6 show route store=active");
  EXPECT_EQ(blockRoutes(), 7);

  commands.clear();
  removeFarwayIPv6FailClosed("kelvofarway", env.logger);
  EXPECT_EQ(blockRoutes(), 0);
  EXPECT_EQ(commands.size(), 8u);
  EXPECT_EQ(commands.back(), "interface ipv6 delete route prefix=8000::/1 interface=kelvofarway store=active");
  EXPECT_FALSE(files::exists(farwayIPv6MarkerPath()));
  EXPECT_FALSE(env.lines->contains("could not remove")) << "missing routes are no failure";
}

TEST_F(IPv6BlockTest, FailedAddAndSetNameThePrefix) {
  env.net.failAddRoute("c000::/3", Error("add: operation not permitted"));
  auto st = installFarwayIPv6FailClosed("kelvofarway", env.logger);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("farway: block IPv6 c000::/3: exit status 1: add: operation not "
                                                "permitted (retry: exit status 1: "))
      << st.error().message();
  EXPECT_EQ(blockRoutes(), 2) << "earlier routes stay for the caller to remove";
  EXPECT_TRUE(files::exists(farwayIPv6MarkerPath()));
}

TEST(IPv6BlockVerify, ReadBackDecides) {
  auto logger = log::Discard();
  struct Case {
    std::string table;      // "!" + output: the read-back fails with that output
    std::string wantError;  // empty: success
  };
  const std::string all = "::/1 8000::/2 c000::/3 e000::/4 f000::/5 f800::/6 fc00::/7";
  const std::vector<Case> cases = {
      {all, ""},
      {"::/1, 8000::/2, c000::/3, e000::/4, f000::/5, f800::/6, fc00::/7,", ""},
      {"::/1 8000::/2 c000::/3 e000::/4 f000::/5 f800::/6 FC00::/7",
       "farway: IPv6 fail-closed routes fc00::/7 are not in the routing table after a successful install (the block "
       "is not actually in force)"},
      {"::/1 8000::/2 c000::/3 e000::/4 f000::/5 f800::/6 fc00::/77", "fc00::/7 are not"},
      // Unread, the block is unverified: an error the caller logs and retries, not success.
      {"!The RPC server is unavailable.",
       "farway: IPv6 fail-closed block on kelvofarway is unverified: the routing table could not be read back: exit "
       "status 1: The RPC server is unavailable."},
  };
  files::TempDir dir("ipv6verify");
  SetFarwayIPv6FailClosedStateDir(dir.path());
  for (const auto& c : cases) {
    ScopedOverride run(farwayIPv6RunFn, [&](const Context&, const farwayIPv6Cmd& cmd) -> platform::CommandResult {
      if (cmd.Args.at(2) == "show" && c.table.starts_with("!")) return {c.table.substr(1), fail("exit status 1")};
      if (cmd.Args.at(2) == "show") return {c.table, ok()};
      return {"Ok.", ok()};
    });
    auto st = installFarwayIPv6FailClosed("kelvofarway", logger);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.table << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.table;
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << st.error().message();
    }
  }
  SetFarwayIPv6FailClosedStateDir("");
}

TEST(IPv6BlockParse, HolderAndMissingAnswers) {
  struct Case {
    std::string table;
    std::string holder;
  };
  const std::vector<Case> cases = {
      {"No Manual 0 0.0.0.0/1 12 wg0\nNo Manual 0 0.0.0.0/1 13 kelvofarway", "wg0"},
      {"Publish Type\nNo Manual 0 0.0.0.0/1 12 Ethernet\nNo Manual 0 0.0.0.0/1 13 kelvofarway", ""},
      {"No Manual 0 0.0.0.0/1 5 KelvoFarway", "KelvoFarway"},
      {"No Manual 0 0.0.0.0/1 5 192.168.1.1", ""},
      {"0.0.0.0/1\nNo Manual 0 0.0.0.0/1 5 tun3", "tun3"},
      {"No Manual 0 128.0.0.0/1 5 wg0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFarwayIPv4SplitDefaultHolder(c.table), c.holder) << c.table;
  for (std::string_view out : {"Element Not Found.", "The route is not in table", "cannot find it", "no such file"}) {
    EXPECT_TRUE(farwayIPv6RouteMissing(out)) << out;
  }
  EXPECT_FALSE(farwayIPv6RouteMissing("The object already exists."));
}

TEST_F(IPv6BlockTest, StartUpClearsWithoutAHolderAndReassertsForOne) {
  // No marker, no holder: the delete commands run against the default interface.
  ASSERT_TRUE(cleanupFarwayIPv6Leftovers(env.logger));
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](auto& c) { return c.find("delete route") != std::string::npos &&
                                               c.find("interface=kelvofarway") != std::string::npos; }),
            8);
  EXPECT_TRUE(env.lines->contains("farway: clearing any IPv6 block left by a previous run (agent#10 stopgap)"));

  // A marker naming another interface, still no holder: that interface is cleared.
  uint32_t wg1 = env.net.addInterface("wg1");
  ASSERT_TRUE(installFarwayIPv6FailClosed("wg1", env.logger));
  ASSERT_TRUE(cleanupFarwayIPv6Leftovers(env.logger));
  EXPECT_FALSE(env.net.hasRoute("::/1", wg1));
  EXPECT_FALSE(files::exists(farwayIPv6MarkerPath()));

  // A tunnel holds the IPv4 default: the block is re-asserted on it.
  env.net.addSystemRoute({*platform::Prefix::parse("0.0.0.0/1"), platform::Addr(), wg1, 0});
  EXPECT_EQ(farwayIPv6SplitDefaultHolder(), "wg1");
  ASSERT_TRUE(cleanupFarwayIPv6Leftovers(env.logger));
  EXPECT_TRUE(env.net.hasRoute("fc00::/7", wg1));

  // One that cannot be blocked gives its IPv4 default route back.
  env.net.dropRoutes("fc00::/7");
  env.net.failAddRoute("fc00::/7", Error("add: no buffer space"));
  env.net.addSystemRoute({*platform::Prefix::parse("128.0.0.0/1"), platform::Addr(), wg1, 0});
  auto st = cleanupFarwayIPv6Leftovers(env.logger);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("farway: re-assert IPv6 block on live tunnel wg1: farway: block IPv6 "
                                                "fc00::/7"))
      << st.error().message();
  EXPECT_FALSE(env.net.hasRoute("0.0.0.0/1", wg1));
  EXPECT_FALSE(env.net.hasRoute("128.0.0.0/1", wg1));
}

// A command that never ends on its own cannot hold the Farway controller's lock for ever.
TEST(IPv6BlockLimits, AStuckCommandEndsAtItsLimit) {
  files::TempDir dir("ipv6limit");
  SetFarwayIPv6FailClosedStateDir(dir.path());
  auto saved = farwayIPv6CmdTimeout;
  farwayIPv6CmdTimeout = std::chrono::milliseconds(20);
  {
    ScopedOverride run(farwayIPv6RunFn, [](const Context& ctx, const farwayIPv6Cmd&) -> platform::CommandResult {
      // The test's own bound: a command that was given no limit gives up after 1 s.
      auto [bounded, cancel] = withTimeout(ctx, std::chrono::seconds(1));
      bounded.wait();
      cancel();
      if (ctx.err()) return {"", fail(*ctx.err())};
      return {"", fail("never given a limit")};
    });
    auto st = installFarwayIPv6FailClosed("kelvofarway", log::Discard());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "farway: block IPv6 ::/1: context deadline exceeded:  (retry: context deadline exceeded: )");
  }
  farwayIPv6CmdTimeout = saved;
  SetFarwayIPv6FailClosedStateDir("");
}

TEST(IPv6BlockMarker, FolderDefaultsUnderProgramData) {
  torvane::testing::ScopedEnv pd("PROGRAMDATA", "/pd");
  EXPECT_EQ(farwayIPv6MarkerPath(), "/pd/Torvane/state/farway-ipv6-failclosed.json");
  torvane::testing::ScopedEnv none("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(farwayIPv6MarkerDir(), "C:\\ProgramData/Torvane/state");
}

}  // namespace
}  // namespace torvane::wg
