// What the Unix socket does beyond the pipe: credentials and groups of the peer, the socket
// file and its modes, half-close, and the groups of the administrators.
#include "internal/platform/localsocket.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/localsocket_testing.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

using testing::in;
using LocalSocketLinuxTest = testing::LocalSocketTest;

TEST_F(LocalSocketLinuxTest, PeerUidsAndTheModesOfSocketAndFolder) {
  auto [l, c, s] = connectedPair();
  ASSERT_TRUE(l && c && s);
  auto peer = s->peerCredentials();
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->uid, ::geteuid());
  auto server = c->peerCredentials();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->uid, ::geteuid());

  // The folder was made for the socket; the socket is open to every local user.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(LocalSocketLinuxTest, AStaleSocketFileIsReplaced) {
  auto first = LocalListener::listen(path);
  ASSERT_TRUE(first) << first.error().message();

  // A socket file nobody serves any longer: bound, then closed without removing it.
  (*first)->close();
  first->reset();
  {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(files::exists(path));
  auto third = LocalListener::listen(path);
  ASSERT_TRUE(third) << third.error().message();
  auto c = dialLocal(path, in(5s));
  EXPECT_TRUE(c) << c.error().message();
}

TEST_F(LocalSocketLinuxTest, NonSocketFileAtThePathIsLeftAlone) {
  ASSERT_TRUE(files::mkdirAll(dir.path() + "/run"));
  ASSERT_TRUE(files::writeAtomic(path, "data"));
  auto l = LocalListener::listen(path);
  ASSERT_FALSE(l);
  EXPECT_TRUE(errors::is(l, ErrAddressInUse)) << l.error().message();
  EXPECT_EQ(files::readFile(path).value_or(""), "data");
}

TEST_F(LocalSocketLinuxTest, HalfCloseIsNoHangupAndTheWakeDescriptorEndsTheWait) {
  auto [l, c, s] = connectedPair();
  ASSERT_TRUE(l && c && s);
  ASSERT_TRUE(c->closeWrite());
  Waker wake;
  auto hung = std::async(std::launch::async, [&] { return s->waitHangup(wake); });
  ASSERT_EQ(hung.wait_for(30ms), std::future_status::timeout);
  wake.wake();
  ASSERT_EQ(hung.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(hung.get());
}

TEST_F(LocalSocketLinuxTest, PeerGroupsAreThoseTheClientConnectedWith) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a child's groups";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the child reaches the socket as another user
  auto l = LocalListener::listen(path);
  ASSERT_TRUE(l);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gid_t groups[] = {4242, 4343};
    if (::setgroups(2, groups) != 0 || ::setresgid(4141, 4141, 4141) != 0 || ::setresuid(4040, 4040, 4040) != 0) {
      ::_exit(2);
    }
    auto c = dialLocal(path, in(5s));
    if (!c) ::_exit(3);
    char b;
    (void)c->read(&b, 1, in(10s));
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  if (accepted.wait_for(10s) != std::future_status::ready) {
    (*l)->close();
    FAIL() << "the child never connected";
  }
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();
  auto peer = s->peerCredentials();
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->uid, 4040u);
  EXPECT_EQ(peer->gid, 4141u);
  EXPECT_TRUE(peer->inGroup(4242));
  EXPECT_TRUE(peer->inGroup(4343));
  EXPECT_TRUE(peer->inGroup(4141));
  EXPECT_FALSE(peer->inGroup(0));
  s->shutdown();
}

TEST(LocalSocketPathTest, EnvironmentOverridesTheDefault) {
  torvane::testing::ScopedEnv noData("PROGRAMDATA", std::nullopt);
  {
    torvane::testing::ScopedEnv e(kAgentSocketEnv, std::nullopt);
    EXPECT_EQ(agentSocketPath(), "/run/torvane/agent.sock");
  }
  {
    torvane::testing::ScopedEnv e(kAgentSocketEnv, "");
    EXPECT_EQ(agentSocketPath(), "/run/torvane/agent.sock");
  }
  {
    torvane::testing::ScopedEnv e(kAgentSocketEnv, std::nullopt);
    torvane::testing::ScopedEnv data("PROGRAMDATA", "/tmp/pd");
    EXPECT_EQ(agentSocketPath(), "/tmp/pd/Torvane/agent.sock");
  }
  torvane::testing::ScopedEnv data("PROGRAMDATA", "/tmp/pd");
  torvane::testing::ScopedEnv e(kAgentSocketEnv, "/tmp/x.sock");
  EXPECT_EQ(agentSocketPath(), "/tmp/x.sock");
}

TEST(LocalSocketGroupTest, LooksUpGroupsByName) {
  auto root = lookupGroupID("root");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, 0u);
  auto none = lookupGroupID("no-such-group-torvane");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::is(none, ErrNotExist));
}

}  // namespace
}  // namespace torvane::platform
