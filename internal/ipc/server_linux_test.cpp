#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ipc/server_testing.hpp"
#include "internal/platform/asuser_testing.hpp"

namespace torvane::ipc {
namespace {

using namespace std::chrono_literals;
using namespace torvane::ipc::testing;
using torvane::testing::ScopedEnv;

// Peers of other users: clients run as other accounts of this machine, which the kernel
// reports to the server by their credentials.

// 0: answered, 1: closed without an answer, 2: answered with an error, 3: could not dial.
int pingAs(const std::string& path, uint32_t uid, uint32_t gid, std::vector<uint32_t> groups) {
  return platform::testing::runAsUser(uid, gid, groups, [&] {
    auto c = platform::dialLocal(path, in(5s));
    if (!c) return 3;
    if (!c->writeAll(R"({"id":"1","method":"ping"})" "\n", in(5s))) return 1;
    std::string got;
    char b[256];
    for (;;) {
      auto n = c->read(b, sizeof b, in(10s));
      if (!n) return errors::is(n.error(), platform::ErrIOTimeout) ? 4 : 1;
      if (*n == 0) return got.empty() ? 1 : 4;
      got.append(b, *n);
      if (got.find('\n') != std::string::npos) break;
    }
    return got.find(R"("ok":true)") != std::string::npos ? 0 : 2;
  });
}

class PeerAccessTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
};

TEST_F(PeerAccessTest, ThePeersTheDescriptorAdmits) {
  auto sudo = platform::lookupGroupID("sudo");
  if (!sudo) GTEST_SKIP() << "no sudo group on this machine";
  constexpr int answered = 0, closed = 1;
  struct Peer {
    std::string name;
    uint32_t uid, gid;
    std::vector<uint32_t> groups;
  };
  const Peer consoleUser{"console user", 1000, 1000, {}};
  const Peer stranger{"other user", 4040, 4040, {}};
  const Peer admin{"administrators group member", 4041, 4041, {*sudo}};
  const Peer adminByGid{"administrators as primary group", 4042, *sudo, {}};
  const Peer root{"root", 0, 0, {}};
  struct Case {
    std::string setup;
    std::optional<std::string> sddl;
    std::optional<std::string> sid;
    bool consoleSession;
    bool fallback;
    std::vector<std::pair<Peer, int>> expect;
  };
  const std::vector<Case> cases = {
      {"console user", {}, {}, true, false,
       {{consoleUser, answered}, {stranger, closed}, {admin, answered}, {adminByGid, answered}, {root, answered}}},
      {"no console user", {}, {}, false, false,
       {{consoleUser, closed}, {stranger, closed}, {admin, answered}, {root, answered}}},
      {"fallback to every local user", {}, {}, false, true,
       {{consoleUser, answered}, {stranger, answered}, {root, answered}}},
      {"SID override", {}, "4040", true, false, {{consoleUser, closed}, {stranger, answered}}},
      {"SDDL override", "D:(A;;GA;;;SY)", {}, true, false, {{consoleUser, closed}, {admin, closed}, {root, answered}}},
      {"read access alone is not enough", "D:(A;;GA;;;SY)(A;;GR;;;AU)", {}, true, false,
       {{consoleUser, closed}, {root, answered}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setup);
    ScopedEnv s1(EnvIPCSDDL, k.sddl);
    ScopedEnv s2(EnvIPCSID, k.sid);
    ScopedEnv s3(EnvIPCAllowAuthenticatedUsers, k.fallback ? std::optional<std::string>("1") : std::nullopt);
    if (k.consoleSession) {
      console->active = aliceAccount();
    } else {
      console->active.reset();
    }
    start(handlerPtr, sudoOptions());
    for (const auto& [peer, want] : k.expect) {
      EXPECT_EQ(pingAs(path, peer.uid, peer.gid, peer.groups), want) << peer.name;
    }
    EXPECT_TRUE(stop());
    stop = nullptr;
  }
  // Each refused uid is logged once, however often it knocks.
  auto lines = logs->lines();
  size_t strangerRefusals = 0;
  for (const auto& l : lines) {
    if (l.find("IPC connection refused by access list") != std::string::npos && l.find("uid=4040") != std::string::npos) {
      ++strangerRefusals;
    }
  }
  EXPECT_EQ(strangerRefusals, 2u);  // two servers refused it
}

TEST_F(PeerAccessTest, OnlyAdministratorsAreAdministratorsToTheHandler) {
  auto sudo = platform::lookupGroupID("sudo");
  if (!sudo) GTEST_SKIP() << "no sudo group on this machine";
  start(handlerPtr, sudoOptions());
  auto applyAs = [&](uint32_t uid, std::vector<uint32_t> groups) {
    handler.lastCaller.reset();
    int rc = platform::testing::runAsUser(uid, uid, groups, [&] {
      auto c = platform::dialLocal(path, in(5s));
      if (!c || !c->writeAll(R"({"id":"1","method":"ApplySettings","payload":{}})" "\n", in(5s))) return 3;
      char b[256];
      auto n = c->read(b, sizeof b, in(10s));
      return n && *n > 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    return handler.lastCaller;
  };
  auto user = applyAs(1000, {});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->peer.uid, 1000u);
  EXPECT_FALSE(user->administrator);
  auto admin = applyAs(1000, {*sudo});
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->administrator);
}

// Opens `count` connections as the user, each with half a request line, and keeps them until
// a byte arrives on releaseFd (at most 20 s); then reports on readyFd how many were refused.
std::future<int> holdAs(const std::string& path, uint32_t uid, int count, int readyFd, int releaseFd) {
  return std::async(std::launch::async, [=] {
    return platform::testing::runAsUser(uid, uid, {}, [&] {
      std::vector<platform::LocalConn> conns;
      int refused = 0;
      for (int i = 0; i < count; ++i) {
        auto c = platform::dialLocal(path, in(5s));
        if (!c) return 90;
        (void)c->writeAll(R"({"id":"1","method":"GetSt)", in(5s));
        char b[256];
        // Half a line is never answered: whatever comes is the refusal.
        auto n = c->read(b, sizeof b, in(500ms));
        if (n && *n > 0) ++refused;
        conns.push_back(std::move(*c));
      }
      char r = static_cast<char>(refused);
      (void)!::write(readyFd, &r, 1);
      pollfd p{releaseFd, POLLIN, 0};
      (void)::poll(&p, 1, 20000);
      return refused;
    });
  });
}

// Sends `request` on `count` connections as the user and never reads the answers; reports on
// readyFd once all are sent and keeps them until a byte arrives on releaseFd (at most 30 s).
std::future<int> askAndHoldAs(const std::string& path, uint32_t uid, int count, std::string request, int readyFd,
                              int releaseFd) {
  return std::async(std::launch::async, [=] {
    return platform::testing::runAsUser(uid, uid, {}, [&] {
      std::vector<platform::LocalConn> conns;
      for (int i = 0; i < count; ++i) {
        auto c = platform::dialLocal(path, in(5s));
        if (!c || !c->writeAll(request + "\n", in(5s))) return 90;
        conns.push_back(std::move(*c));
      }
      (void)!::write(readyFd, "x", 1);
      pollfd p{releaseFd, POLLIN, 0};
      (void)::poll(&p, 1, 30000);
      return 0;
    });
  });
}

// Large answers a user leaves unread hold the room they need, never the room kept for root
// and the administrators: root's short log tail is answered while the user's wait.
TEST_F(PeerAccessTest, UnreadLogAnswersOfAUserLeaveRoomForRoot) {
  handler.logLines.assign(16, std::string(64 << 10, '<'));  // about 6 MiB once escaped
  ServerOptions o = sudoOptions();
  o.answerBudget = 3 * kMaxAnswerBytes;
  o.writeBound = 30s;  // the user's answers wait far longer than root may
  start(handlerPtr, o);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  auto user = askAndHoldAs(path, 1000, 5, R"({"id":"u","method":"GetLogs"})", ready[1], release[0]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the user's requests were never sent";
  auto logsCalls = [&] {
    size_t n = 0;
    for (const auto& call : handler.calls()) n += call.method == "GetLogs";
    return n;
  };
  // Two fit in the users' part; the rest wait for room.
  ASSERT_TRUE(torvane::testing::eventually([&] { return logsCalls() == 2 && waitingForRoom() == 3; }, 20s))
      << logsCalls() << " made, " << waitingForRoom() << " waiting";

  RawClient root(path);
  auto answer = root.ask(R"({"id":"r","method":"GetLogs","payload":{"tail":5}})");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"id":"r","ok":true,"result":[)")) << answer->substr(0, 80);
  (void)!::write(release[1], "x", 1);
  EXPECT_EQ(user.wait_for(40s), std::future_status::ready);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(PeerAccessTest, NoUserCanTakeTheConnectionsOfOthersOrOfTheAdministrators) {
  console->active.reset();
  ScopedEnv on(EnvIPCAllowAuthenticatedUsers, "1");  // every local user may connect
  ServerOptions o = sudoOptions();
  o.maxConnections = 5;
  o.reservedForAdministrators = 1;
  o.maxConnectionsPerUser = 2;
  o.lineBound = 30s;
  start(handlerPtr, o);
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  struct Holder {
    uint32_t uid;
    int count;
    int refused;
  };
  const std::vector<Holder> holders = {
      {4040, 3, 1},  // past its own share
      {4041, 2, 0},  // the users' connections are now all taken
      {4042, 1, 1},  // the last one is kept for the administrators
  };
  std::vector<std::future<int>> children;
  for (const auto& h : holders) {
    children.push_back(holdAs(path, h.uid, h.count, ready[1], release[0]));
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "uid " << h.uid << " never reported";
    char refused = 0;
    ASSERT_EQ(::read(ready[0], &refused, 1), 1);
    EXPECT_EQ(refused, h.refused) << "uid " << h.uid;
  }
  EXPECT_EQ(pingAs(path, 0, 0, {}), 0) << "root was locked out";
  // Each limit is reported with its own number of connections.
  auto reported = [&](std::string_view limit, std::string_view max) {
    for (const auto& l : logs->lines()) {
      if (l.find("IPC connection limit reached") != std::string::npos && l.find(limit) != std::string::npos &&
          l.find(max) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(reported("connections per user", "max=2")) << logs->text();
  EXPECT_TRUE(reported("connections of users", "max=4")) << logs->text();
  (void)!::write(release[1], "x", 1);
  for (auto& child : children) {
    EXPECT_EQ(child.wait_for(30s), std::future_status::ready);
  }
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace torvane::ipc
