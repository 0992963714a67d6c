// What the named pipe does beyond the portable channel: its name, and the access list put on
// it from SDDL text.
#include "internal/platform/localsocket.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

TimePoint in(Duration d) { return std::chrono::system_clock::now() + d; }

TEST(LocalPipeTest, TheAgentsPipeUnlessTheEnvironmentNamesAnother) {
  {
    torvane::testing::ScopedEnv e(kAgentSocketEnv, std::nullopt);
    torvane::testing::ScopedEnv data("PROGRAMDATA", "C:\\ProgramData");
    EXPECT_EQ(agentSocketPath(), R"(\\.\pipe\torvane-agent)");
  }
  torvane::testing::ScopedEnv e(kAgentSocketEnv, R"(\\.\pipe\torvane-test)");
  EXPECT_EQ(agentSocketPath(), R"(\\.\pipe\torvane-test)");
}

// Two folders' sockets are two pipes: a test's server never answers another test's client.
TEST(LocalPipeTest, PathsThatAreNoPipeNamesGetPipesOfTheirOwn) {
  files::TempDir a{"pipe-a"}, b{"pipe-b"};
  auto la = LocalListener::listen(a.path() + "/agent.sock");
  ASSERT_TRUE(la) << la.error().message();
  auto lb = LocalListener::listen(b.path() + "/agent.sock");
  ASSERT_TRUE(lb) << lb.error().message();
  auto c = dialLocal(b.path() + "/agent.sock", in(5s));
  ASSERT_TRUE(c) << c.error().message();
  auto s = (*lb)->accept();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(c->writeAll("b\n"));
  char buf[4];
  auto n = s->read(buf, sizeof buf, in(5s));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "b\n");
}

TEST(LocalPipeTest, AnAccessListTheSystemCannotReadFailsTheListen) {
  files::TempDir dir{"pipe-sddl"};
  ListenOptions opts;
  opts.sddl = "D:(A;;GA;;;not-a-sid)";
  auto l = LocalListener::listen(dir.path() + "/agent.sock", opts);
  ASSERT_FALSE(l);
  // And nothing is left holding the name.
  auto c = dialLocal(dir.path() + "/agent.sock", in(1s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::is(c, ErrNotExist)) << c.error().message();
}

// The decisions' descriptors, with our own user where the console user would be.
TEST(LocalPipeTest, AListThatGrantsUsLetsUsIn) {
  auto sid = win32::currentUserSid();
  ASSERT_TRUE(sid) << sid.error().message();
  files::TempDir dir{"pipe-sddl"};
  ListenOptions opts;
  opts.sddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + *sid + ")";
  auto l = LocalListener::listen(dir.path() + "/agent.sock", opts);
  ASSERT_TRUE(l) << l.error().message();
  auto c = dialLocal(dir.path() + "/agent.sock", in(5s));
  ASSERT_TRUE(c) << c.error().message();
  auto s = (*l)->accept();
  ASSERT_TRUE(s) << s.error().message();
}

// Each end learns who the other is: the client from its process token, the server from the
// pipe's owner (a client may not read a service's token).
TEST(LocalPipeTest, BothEndsKnowTheirPeersAccount) {
  auto sid = win32::currentUserSid();
  ASSERT_TRUE(sid) << sid.error().message();
  const auto rid = static_cast<uint32_t>(std::stoul(sid->substr(sid->rfind('-') + 1)));
  files::TempDir dir{"pipe-peer"};
  auto l = LocalListener::listen(dir.path() + "/agent.sock");
  ASSERT_TRUE(l) << l.error().message();
  auto c = dialLocal(dir.path() + "/agent.sock", in(5s));
  ASSERT_TRUE(c) << c.error().message();
  auto s = (*l)->accept();
  ASSERT_TRUE(s) << s.error().message();
  auto client = s->peerCredentials();
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->uid, *sid == "S-1-5-18" ? 0u : rid);
  EXPECT_EQ(client->pid, static_cast<int32_t>(::GetCurrentProcessId()));
  auto server = c->peerCredentials();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->pid, static_cast<int32_t>(::GetCurrentProcessId()));
  if (win32::runningUnderWine()) GTEST_SKIP() << "needs real Windows: Wine keeps no owner on a pipe";
  // The owner is our user, or the administrators group for an elevated process.
  EXPECT_TRUE(server->uid == client->uid || server->uid == 544u) << server->uid;
}

TEST(LocalPipeTest, TheAdministratorsGroupIsFoundByName) {
  auto admins = lookupGroupID("Administrators");
  ASSERT_TRUE(admins) << admins.error().message();
  EXPECT_EQ(*admins, 544u);
  auto none = lookupGroupID("no-such-group-torvane");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::is(none, ErrNotExist));
}

TEST(LocalPipeTest, AListWithoutUsTurnsUsAway) {
  if (win32::runningUnderWine()) GTEST_SKIP() << "needs real Windows: Wine does not enforce a pipe's access list";
  files::TempDir dir{"pipe-sddl"};
  ListenOptions opts;
  opts.sddl = "D:(A;;GA;;;SY)";  // LocalSystem alone; the tests never run as the service
  auto l = LocalListener::listen(dir.path() + "/agent.sock", opts);
  ASSERT_TRUE(l) << l.error().message();
  auto c = dialLocal(dir.path() + "/agent.sock", in(5s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::is(c, ErrPermission)) << c.error().message();
}

}  // namespace
}  // namespace torvane::platform
