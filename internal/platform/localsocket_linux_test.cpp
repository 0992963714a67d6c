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
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/asuser_testing.hpp"
#include "internal/platform/localsocket_testing.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

using testing::in;
using testing::runAsUser;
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

// connect() answers EACCES alike for a folder on the way that the user may not enter and for
// the socket file itself: only the second is the server's to decide, so only the first is
// told as a folder, by its name.
TEST_F(LocalSocketLinuxTest, AFolderOnTheWayThatKeepsTheUserOutIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to dial as another user";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto l = LocalListener::listen(path);
  ASSERT_TRUE(l) << l.error().message();
  const std::string run = dir.path() + "/run";
  struct Case {
    const char* what;
    mode_t top, run, socket;
    std::string folder;  // named as the cause; empty: the socket file's own refusal
  } cases[] = {
      {"the top folder root's alone", 0700, 0755, 0666, dir.path()},
      {"the socket's own folder root's alone", 0755, 0700, 0666, run},
      {"both: the first on the way", 0700, 0700, 0666, dir.path()},
      {"a folder the user may list but not enter", 0755, 0744, 0666, run},
      {"the socket file itself", 0755, 0755, 0600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.top), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.run), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.socket), 0);
    // 0: the folder named as the cause; 1: the socket's own refusal; 2: connected; 3: other.
    const int rc = runAsUser(65534, 65534, {}, [&] {
      auto conn = dialLocal(path, in(5s));
      if (conn) return 2;
      const Error& e = conn.error();
      if (!e.is(ErrPermission)) return 3;
      if (!e.is(ErrSocketFolderDenied)) return 1;
      const std::string said = fmt::format("connect {}: permission denied: the folder {} on its way does not let this user in",
                                           path, c.folder);
      return e.message() == said ? 0 : 3;
    });
    EXPECT_EQ(rc, c.folder.empty() ? 1 : 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

// Reads wait in the receive call under a timeout kept from one read to the next: whatever the
// read before it asked for, each read ends by its own deadline, and only by it.
TEST_F(LocalSocketLinuxTest, EachReadKeepsItsOwnDeadline) {
  auto [l, c, s] = connectedPair();
  ASSERT_TRUE(l && c && s);
  struct Step {
    const char* name;
    std::optional<Duration> deadline;  // from the read's start; none: no deadline
    std::optional<Duration> sendAfter;  // when the peer sends a byte; none: it sends nothing
    bool answered;
  };
  const Step steps[] = {
      {"long deadline, byte waiting", 60s, 0ms, true},
      {"short deadline after a long one", 200ms, std::nullopt, false},
      {"no deadline after a short one", std::nullopt, 600ms, true},
      {"long deadline after none, byte late", 60s, 600ms, true},
      {"deadline passed, byte waiting", -1s, 0ms, true},
      {"short deadline after a passed one", 200ms, std::nullopt, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.sendAfter == Duration::zero()) {
      ASSERT_TRUE(c->writeAll("x", in(5s)));
    }
    const auto start = std::chrono::system_clock::now();
    auto reading = std::async(std::launch::async, [&] {
      char b[4];
      return s->read(b, sizeof b, step.deadline ? std::optional<TimePoint>(start + *step.deadline) : std::nullopt);
    });
    if (step.sendAfter && *step.sendAfter > Duration::zero()) {
      std::this_thread::sleep_for(*step.sendAfter);
      ASSERT_TRUE(c->writeAll("x", in(5s)));
    }
    ASSERT_EQ(reading.wait_for(20s), std::future_status::ready) << "the read outlasted its deadline";
    auto got = reading.get();
    if (step.answered) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::is(got, ErrIOTimeout)) << got.error().message();
      EXPECT_GE(std::chrono::system_clock::now() - start, *step.deadline) << "the read ended before its deadline";
    }
  }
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
