#include "internal/platform/localsocket.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

TimePoint in(Duration d) { return std::chrono::system_clock::now() + d; }

class LocalSocketTest : public ::testing::Test {
 protected:
  files::TempDir dir{"localsock"};
  std::string path = dir.path() + "/run/agent.sock";

  // A listener with one connection: the client's end and the server's.
  std::tuple<std::unique_ptr<LocalListener>, std::optional<LocalConn>, std::optional<LocalConn>> connectedPair() {
    auto l = LocalListener::listen(path);
    if (!l) return {};
    auto c = dialLocal(path, in(5s));
    if (!c) return {std::move(*l), std::nullopt, std::nullopt};
    auto s = (*l)->accept();
    if (!s) return {std::move(*l), std::move(*c), std::nullopt};
    return {std::move(*l), std::move(*c), std::move(*s)};
  }
};

TEST_F(LocalSocketTest, ServesBytesBothWaysAndReportsThePeer) {
  auto l = LocalListener::listen(path);
  ASSERT_TRUE(l) << l.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  auto c = dialLocal(path, in(5s));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "accept did not return";
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();

  ASSERT_TRUE(c->writeAll("hello\n"));
  char buf[16];
  auto n = s->read(buf, sizeof buf, in(5s));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hello\n");

  auto peer = s->peerCredentials();
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->pid, ::getpid());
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

TEST_F(LocalSocketTest, SecondListenerFailsWhileTheFirstLivesAndAStaleFileIsReplaced) {
  auto first = LocalListener::listen(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = LocalListener::listen(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::is(second, ErrAddressInUse)) << second.error().message();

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

TEST_F(LocalSocketTest, NonSocketFileAtThePathIsLeftAlone) {
  ASSERT_TRUE(files::mkdirAll(dir.path() + "/run"));
  ASSERT_TRUE(files::writeAtomic(path, "data"));
  auto l = LocalListener::listen(path);
  ASSERT_FALSE(l);
  EXPECT_TRUE(errors::is(l, ErrAddressInUse)) << l.error().message();
  EXPECT_EQ(files::readFile(path).value_or(""), "data");
}

TEST_F(LocalSocketTest, CloseWakesABlockedAcceptAndRemovesTheFile) {
  auto l = LocalListener::listen(path);
  ASSERT_TRUE(l) << l.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  ASSERT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
  (*l)->close();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "close did not wake accept";
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r, ErrListenerClosed));
  EXPECT_FALSE(files::exists(path));
  auto c = dialLocal(path, in(1s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::is(c, ErrNotExist)) << c.error().message();
}

TEST_F(LocalSocketTest, DialRetriesWhileTheQueueIsFullUntilItsDeadline) {
  auto l = LocalListener::listen(path, ListenOptions{.backlog = 1});
  ASSERT_TRUE(l) << l.error().message();
  // Fill the accept queue; the kernel takes backlog+1 before connects see it full.
  std::vector<LocalConn> queued;
  for (int i = 0; i < 8; ++i) {
    auto c = dialLocal(path, in(0ms));
    if (!c) {
      ASSERT_TRUE(errors::is(c, ErrSocketBusy)) << c.error().message();
      break;
    }
    queued.push_back(std::move(*c));
  }
  ASSERT_LT(queued.size(), 8u) << "the queue never filled";
  auto busy = dialLocal(path, in(50ms));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::is(busy, ErrSocketBusy)) << busy.error().message();

  // Once the server takes one, a waiting dial gets through.
  auto dial = std::async(std::launch::async, [&] { return dialLocal(path, in(10s)); });
  std::this_thread::sleep_for(30ms);
  auto a = (*l)->accept();
  ASSERT_TRUE(a);
  ASSERT_EQ(dial.wait_for(15s), std::future_status::ready);
  auto got = dial.get();
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(LocalSocketTest, ReadDeadlineAndHangupAndShutdown) {
  auto [l, c, s] = connectedPair();
  ASSERT_TRUE(l && c && s);

  char buf[4];
  auto timed = s->read(buf, sizeof buf, in(20ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(errors::is(timed, ErrIOTimeout));

  // shutdown from another thread ends a blocked read.
  auto reading = std::async(std::launch::async, [&] { return c->read(buf, sizeof buf); });
  ASSERT_EQ(reading.wait_for(30ms), std::future_status::timeout);
  c->shutdown();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "shutdown did not wake the read";
  auto r = reading.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);

  // The client's shutdown of both directions is a hang-up for the server.
  Waker wake;
  auto hung = std::async(std::launch::async, [&] { return s->waitHangup(wake); });
  ASSERT_EQ(hung.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(hung.get());
}

TEST_F(LocalSocketTest, HalfCloseIsNoHangupAndTheWakeDescriptorEndsTheWait) {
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

TEST_F(LocalSocketTest, PeerGroupsAreThoseTheClientConnectedWith) {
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
  testing::ScopedEnv noData("PROGRAMDATA", std::nullopt);
  {
    testing::ScopedEnv e(kAgentSocketEnv, std::nullopt);
    EXPECT_EQ(agentSocketPath(), "/run/torvane/agent.sock");
  }
  {
    testing::ScopedEnv e(kAgentSocketEnv, "");
    EXPECT_EQ(agentSocketPath(), "/run/torvane/agent.sock");
  }
  {
    testing::ScopedEnv e(kAgentSocketEnv, std::nullopt);
    testing::ScopedEnv data("PROGRAMDATA", "/tmp/pd");
    EXPECT_EQ(agentSocketPath(), "/tmp/pd/Torvane/agent.sock");
  }
  testing::ScopedEnv data("PROGRAMDATA", "/tmp/pd");
  testing::ScopedEnv e(kAgentSocketEnv, "/tmp/x.sock");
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
