#include "internal/ipc/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/platform/asuser_testing.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::ipc {
namespace {

platform::UserAccount aliceAccount() {
  platform::UserAccount u;
  u.uid = u.gid = 1000;
  u.name = "alice";
  return u;
}

using namespace std::chrono_literals;
using torvane::testing::ScopedEnv;

ServerOptions pathOptions(const std::string& path) {
  ServerOptions o;
  o.path = path;
  return o;
}
ServerOptions sudoOptions() {
  ServerOptions o;
  o.adminGroup = "sudo";
  return o;
}

TimePoint in(Duration d) { return std::chrono::system_clock::now() + d; }

// A client that speaks raw lines, so the tests see exactly what the server sends.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    auto c = platform::dialLocal(path, in(5s));
    if (!c) {
      ADD_FAILURE() << "dial: " << c.error().message();
      return;
    }
    conn_ = std::make_unique<platform::LocalConn>(std::move(*c));
  }
  bool connected() const { return conn_ != nullptr; }
  void send(std::string_view bytes) {
    if (conn_) (void)conn_->writeAll(bytes, in(10s));
  }
  // The next answer line; nullopt when the server ended the connection. A silent server
  // fails the test after the limit.
  std::optional<std::string> line(Duration limit = 10s) {
    if (!conn_) return std::nullopt;
    auto deadline = in(limit);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      auto n = conn_->read(chunk, sizeof chunk, deadline);
      if (!n) {
        if (!errors::is(n.error(), platform::ErrIOTimeout)) return std::nullopt;  // reset by the server
        ADD_FAILURE() << "no answer within the limit";
        return std::nullopt;
      }
      if (*n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }
  std::optional<std::string> ask(std::string_view request) {
    send(std::string(request) + "\n");
    return line();
  }
  void close() { conn_.reset(); }

 private:
  std::unique_ptr<platform::LocalConn> conn_;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  files::TempDir dir{"pipe"};
  std::string path = dir.path() + "/agent.sock";
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, logs);
  std::shared_ptr<platform::FakeConsoleUsers> console = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> consoleHook{
      pipeConsoleUsersHook, [this]() -> std::shared_ptr<platform::ConsoleUsers> { return console; }};
  ScopedEnv sddl{EnvIPCSDDL, std::nullopt};
  ScopedEnv sid{EnvIPCSID, std::nullopt};
  ScopedEnv fallback{EnvIPCAllowAuthenticatedUsers, std::nullopt};
  ScopedEnv group{EnvIPCAdminGroup, std::nullopt};
  FakeHandler handler;
  StopFunc stop;

  void SetUp() override { console->active = aliceAccount(); }
  void TearDown() override {
    if (stop) stop();
  }
  void start(Handler* h, ServerOptions o = {}) {
    o.path = path;
    auto s = StartServerWithHandler(logger, h, o);
    ASSERT_TRUE(s) << s.error().message();
    stop = *s;
  }
};

TEST_F(ServerTest, AnswersWithoutAHandler) {
  start(nullptr);
  struct Case {
    std::string method;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"ping", R"({"id":"7","ok":true,"result":{"pong":"ok"}})"},
      {"GetStatus",
       R"({"id":"7","ok":true,"result":{"agent_status":"","connection_state":"","gateways_total":0,"gateways_connected":0,"connected":false}})"},
      {"LoginStatus", R"({"id":"7","ok":true,"result":{"authorized":false}})"},
      {"ListAccounts", R"({"id":"7","ok":true,"result":{"accounts":null}})"},
      {"StartLogin",
       R"({"id":"7","ok":true,"result":{"user_code_url":"https://console.torvane.example/device","device_code":"","expires_in":300000000000,"poll_every":5000000000}})"},
      {"InstallUpdate", R"({"id":"7","ok":false,"error":"self-update not supported"})"},
      {"CheckForUpdate", R"({"id":"7","ok":false,"error":"self-update not supported"})"},
      {"CancelUpdate", R"({"id":"7","ok":false,"error":"self-update not supported"})"},
      {"FarwayEnroll", R"({"id":"7","ok":false,"error":"farway not supported"})"},
      {"FarwayRevoke", R"({"id":"7","ok":false,"error":"farway not supported"})"},
      {"FarwaySwitchRegion", R"({"id":"7","ok":false,"error":"farway not supported"})"},
      {"FarwayStatus", R"({"id":"7","ok":false,"error":"farway not supported by this agent"})"},
      {"Failover", R"({"id":"7","ok":false,"error":"no handler"})"},
      {"GetLogs", R"({"id":"7","ok":false,"error":"no handler"})"},
      {"GetSettings", R"({"id":"7","ok":false,"error":"no handler"})"},
      {"Start", R"({"id":"7","ok":false,"error":"no handler"})"},
      {"StartTokenLogin", R"({"id":"7","ok":false,"error":"no handler"})"},
      {"SwitchAccount", R"({"id":"7","ok":false,"error":"no handler"})"},
      {"getstatus", R"({"id":"7","ok":false,"error":"unknown method"})"},
  };
  RawClient c(path);
  for (const auto& k : cases) {
    EXPECT_EQ(c.ask(R"({"id":"7","method":")" + k.method + R"("})"), k.answer) << k.method;
  }
}

TEST_F(ServerTest, LinesUpToTheCapAreServedAndALongerOneEndsTheConnection) {
  start(&handler);
  std::string head = R"({"id":"big","method":"ping","payload":")";
  std::string tail = R"("})";
  auto lineOf = [&](size_t total) { return head + std::string(total - head.size() - tail.size(), 'x') + tail; };

  RawClient c(path);
  std::string longest = lineOf(kMaxLineBytes - 1);
  ASSERT_EQ(longest.size(), 1'048'575u);
  EXPECT_EQ(c.ask(longest), R"({"id":"big","ok":true,"result":{"pong":"ok"}})");
  // The buffer grown for it is reused; a short line after it is still answered.
  EXPECT_EQ(c.ask(R"({"id":"s","method":"ping"})"), R"({"id":"s","ok":true,"result":{"pong":"ok"}})");

  RawClient d(path);
  d.send(lineOf(kMaxLineBytes) + "\n");
  EXPECT_EQ(d.line(), std::nullopt);
}

TEST_F(ServerTest, WireRulesOnOneConnection) {
  handler.errors.emplace("Stop", Error("line one\nline two <b> & more"));
  start(&handler);
  struct Case {
    std::string sent;  // without its line feed
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"id":"crlf","method":"ping"})" "\r", R"({"id":"crlf","ok":true,"result":{"pong":"ok"}})"},
      {"", R"({"id":"","ok":false,"error":"invalid json"})"},
      {"{} trailing", R"({"id":"","ok":false,"error":"invalid json"})"},
      {R"({"id":5,"method":"ping"})", R"({"id":"","ok":false,"error":"invalid json"})"},
      {R"(["ping"])", R"({"id":"","ok":false,"error":"invalid json"})"},
      {R"({"id":"","method":"ping","extra":1})", R"({"id":"","ok":true,"result":{"pong":"ok"}})"},
      {R"({"id":"any text ü","method":"GetStatus","payload":null})",
       R"({"id":"any text ü","ok":true,"result":{"agent_status":"","connection_state":"","gateways_total":0,"gateways_connected":0,"connected":false}})"},
      {R"({"id":"u","method":"getstatus"})", R"({"id":"u","ok":false,"error":"unknown method"})"},
      {R"({"id":"u","method":"NoSuchMethod"})", R"({"id":"u","ok":false,"error":"unknown method"})"},
      {R"({"id":"e","method":"Stop"})",
       R"({"id":"e","ok":false,"error":"line one\nline two \u003cb\u003e \u0026 more"})"},
      {R"({"id":"f","method":"Failover"})", R"({"id":"f","ok":false,"error":"missing gateway_id"})"},
      {R"({"id":"f","method":"Failover","payload":{}})", R"({"id":"f","ok":false,"error":"missing gateway_id"})"},
      {R"({"id":"f","method":"Failover","payload":{"gateway_id":""}})",
       R"({"id":"f","ok":false,"error":"missing gateway_id"})"},
      {R"({"id":"f","method":"Failover","payload":42})", R"({"id":"f","ok":false,"error":"missing gateway_id"})"},
      {R"({"id":"t","method":"StartTokenLogin","payload":{}})", R"({"id":"t","ok":false,"error":"missing token"})"},
      {R"({"id":"t","method":"StartOIDCLogin","payload":{"tenant_id":"x"}})",
       R"({"id":"t","ok":false,"error":"missing token"})"},
      {R"({"id":"a","method":"SwitchAccount"})", R"({"id":"a","ok":false,"error":"missing account_id"})"},
      {R"({"id":"a","method":"RemoveAccount","payload":"acct"})",
       R"({"id":"a","ok":false,"error":"missing account_id"})"},
      {R"({"id":"r","method":"FarwaySwitchRegion","payload":{"trigger":"x"}})",
       R"({"id":"r","ok":false,"error":"missing region"})"},
      {R"({"id":"ok","method":"Failover","payload":{"gateway_id":"gw-2"}})", R"({"id":"ok","ok":true})"},
  };
  RawClient c(path);
  for (const auto& k : cases) {
    EXPECT_EQ(c.ask(k.sent), k.answer) << k.sent;
  }
  // Only the last request reached the handler past the server's own checks.
  auto calls = handler.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "GetStatus");
  EXPECT_EQ(calls[1].method, "Stop");
  EXPECT_EQ(calls[2].method, "Failover");
  EXPECT_EQ(calls[2].args, std::vector<std::string>{"gw-2"});
}

TEST_F(ServerTest, PayloadsReachTheHandlerAsDecoded) {
  start(&handler);
  struct Case {
    std::string request;
    std::string method;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {R"({"id":"1","method":"FarwaySwitchRegion","payload":{"region":"eu"}})", "FarwaySwitchRegion",
       {"eu", "user_initiated"}},
      {R"({"id":"1","method":"FarwaySwitchRegion","payload":{"region":"eu","trigger":"rule"}})",
       "FarwaySwitchRegion", {"eu", "rule"}},
      {R"({"id":"1","method":"FarwayRevoke"})", "FarwayRevoke", {""}},
      {R"({"id":"1","method":"SelectExitNode","payload":{}})", "SelectExitNode", {""}},
      {R"({"id":"1","method":"SetExitNodeEnabled"})", "SetExitNodeEnabled", {"false"}},
      {R"({"id":"1","method":"SetExitNodeEnabled","payload":{"enabled":true}})", "SetExitNodeEnabled", {"true"}},
      {R"({"id":"1","method":"GetLogs"})", "GetLogs", {"0"}},
      {R"({"id":"1","method":"GetLogs","payload":{"tail":25}})", "GetLogs", {"25"}},
      {R"({"id":"1","method":"StartOIDCLogin","payload":{"token":"tok"}})", "StartOIDCLogin", {"tok", ""}},
      {R"({"id":"1","method":"RemoveAccount","payload":{"account_id":"a-1"}})", "RemoveAccount", {"a-1"}},
  };
  RawClient c(path);
  for (const auto& k : cases) {
    auto answer = c.ask(k.request);
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, ::testing::HasSubstr(R"("ok":true)")) << k.request;
    auto last = handler.last();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->method, k.method);
    EXPECT_EQ(last->args, k.args) << k.request;
  }
  handler.logLines = {"a", "", "b"};
  EXPECT_EQ(c.ask(R"({"id":"l","method":"GetLogs"})"), R"({"id":"l","ok":true,"result":["a","","b"]})");
  handler.logLines.clear();
  EXPECT_EQ(c.ask(R"({"id":"l","method":"GetLogs"})"), R"({"id":"l","ok":true,"result":[]})");

  ASSERT_TRUE(c.ask(R"({"id":"s","method":"ApplySettings","payload":{"log_level":"debug","tls_pins":[]}})"));
  ASSERT_TRUE(handler.lastSettings);
  EXPECT_EQ(handler.lastSettings->LogLevel, "debug");
  ASSERT_TRUE(handler.lastSettings->TLSPins);
  EXPECT_TRUE(handler.lastSettings->TLSPins->empty());
  ASSERT_TRUE(handler.lastCaller);
  EXPECT_EQ(handler.lastCaller->peer.uid, ::geteuid());
  EXPECT_EQ(handler.lastCaller->administrator, ::geteuid() == 0);
}

TEST_F(ServerTest, ReadOnlyServerRefusesEveryWriteMethod) {
  console->active.reset();
  ScopedEnv on(EnvIPCAllowAuthenticatedUsers, " YES ");
  handler.status.AgentStatus = "online";
  handler.status.DNSBlock = DNSBlockNotice{"ads.example", "c", "", "", "now"};
  start(&handler);
  ASSERT_TRUE(handler.ipcStatus);
  EXPECT_TRUE(handler.ipcStatus->first);
  EXPECT_EQ(handler.ipcStatus->second,
            "Authenticated Users fallback restricted to read-only IPC: no active console session");
  EXPECT_TRUE(logs->contains("IPC read-only mode active"));

  RawClient c(path);
  for (const auto& m : kMethods) {
    if (m.readOnly) continue;
    EXPECT_EQ(c.ask(R"({"id":"w","method":")" + std::string(m.name) + R"("})"),
              R"({"id":"w","ok":false,"error":"permission denied: read-only IPC connection"})")
        << m.name;
  }
  for (std::string name : {"getstatus", "NoSuchMethod"}) {
    EXPECT_EQ(c.ask(R"({"id":"w","method":")" + name + R"("})"),
              R"({"id":"w","ok":false,"error":"permission denied: read-only IPC connection"})");
  }
  EXPECT_TRUE(logs->contains("read-only IPC rejected write method method=Start"));
  EXPECT_EQ(c.ask(R"({"id":"p","method":"ping"})"), R"({"id":"p","ok":true,"result":{"pong":"ok"}})");
  auto status = c.ask(R"({"id":"s","method":"GetStatus"})");
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, ::testing::HasSubstr(R"("agent_status":"online")"));
  EXPECT_THAT(*status, ::testing::Not(::testing::HasSubstr("dns_block")));
  EXPECT_THAT(c.ask(R"({"id":"f","method":"FarwayStatus"})").value_or(""), ::testing::HasSubstr(R"("ok":true)"));
  for (const auto& call : handler.calls()) {
    EXPECT_TRUE(isReadOnlyMethod(call.method)) << call.method;
  }
}

TEST_F(ServerTest, ConnectionsAreAnsweredInOrderEachAndSideBySide) {
  start(&handler);
  RawClient a(path), b(path);
  a.send(R"({"id":"1","method":"ping"})" "\n" R"({"id":"2","method":"GetStatus"})" "\n" R"({"id":"3","method":"ping"})" "\n");
  b.send(R"({"id":"x","method":"GetStatus"})" "\n");
  for (std::string id : {"1", "2", "3"}) {
    auto l = a.line();
    ASSERT_TRUE(l);
    EXPECT_THAT(*l, ::testing::StartsWith(R"({"id":")" + id + R"(","ok":true)"));
  }
  EXPECT_THAT(b.line().value_or(""), ::testing::StartsWith(R"({"id":"x","ok":true)"));

  // A request held by its handler does not hold up another connection.
  handler.holdUntilCancelled.insert("Stop");
  RawClient held(path);
  held.send(R"({"id":"h","method":"Stop"})" "\n");
  ASSERT_TRUE(handler.entered("Stop", 10s));
  EXPECT_THAT(a.ask(R"({"id":"4","method":"ping"})").value_or(""), ::testing::StartsWith(R"({"id":"4","ok":true)"));
}

TEST_F(ServerTest, AHangUpCancelsTheConnectionsRequest) {
  handler.holdUntilCancelled.insert("RefreshPolicy");
  start(&handler);
  RawClient c(path);
  c.send(R"({"id":"1","method":"RefreshPolicy"})" "\n");
  ASSERT_TRUE(handler.entered("RefreshPolicy", 10s));
  c.close();
  EXPECT_TRUE(handler.sawCancel("RefreshPolicy", 10s)) << "the request's context was never cancelled";
}

TEST_F(ServerTest, StopEndsOpenConnectionsAndRequestsInBoundedTime) {
  handler.holdUntilCancelled.insert("Start");
  start(&handler);
  RawClient idle(path), busy(path);
  EXPECT_TRUE(idle.ask(R"({"id":"1","method":"ping"})"));
  busy.send(R"({"id":"2","method":"Start"})" "\n");
  ASSERT_TRUE(handler.entered("Start", 10s));

  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready) << "stop did not return";
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(handler.sawCancel("Start", 1s));
  EXPECT_EQ(idle.line(), std::nullopt);
  EXPECT_FALSE(files::exists(path));
  auto late = platform::dialLocal(path, in(1s));
  EXPECT_FALSE(late);
  // A second stop finds nothing left to do.
  EXPECT_TRUE(stop());
  stop = nullptr;

  // The path is free for the next server at once.
  start(&handler);
  RawClient again(path);
  EXPECT_TRUE(again.ask(R"({"id":"3","method":"ping"})"));
}

TEST_F(ServerTest, StopIsBoundedWhenAHandlerIgnoresItsContext) {
  struct Stubborn : FakeHandler {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Status Stop(const Context&) override {
      released.wait_for(20s);
      return ok();
    }
  } stubborn;
  ServerOptions o;
  o.stopBound = 100ms;
  start(&stubborn, o);
  RawClient c(path);
  c.send(R"({"id":"1","method":"Stop"})" "\n");
  std::this_thread::sleep_for(50ms);
  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready) << "stop waited on the handler";
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(logs->contains("IPC server stop timed out"));
  stubborn.release.set_value();
  stop = nullptr;
  // Give the straggler its end before the handler goes away.
  std::this_thread::sleep_for(50ms);
}

TEST_F(ServerTest, ConnectionsPastTheBoundAreRefusedClearly) {
  ServerOptions o;
  o.maxConnections = 2;
  start(&handler, o);
  RawClient a(path), b(path);
  ASSERT_TRUE(a.ask(R"({"id":"1","method":"ping"})"));
  ASSERT_TRUE(b.ask(R"({"id":"1","method":"ping"})"));
  RawClient c(path);
  EXPECT_EQ(c.line(), R"({"id":"","ok":false,"error":"too many IPC connections"})");
  EXPECT_EQ(c.line(), std::nullopt);
  a.close();
  // Once one closes there is room again; its task may take a moment to end.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    RawClient d(path);
    auto l = d.ask(R"({"id":"2","method":"ping"})");
    served = l && l->find(R"("ok":true)") != std::string::npos;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, StartFailuresComeAfterTheDecisionWasAnnounced) {
  {
    auto holder = platform::LocalListener::listen(path);
    ASSERT_TRUE(holder);
    auto s = StartServerWithHandler(logger, &handler, pathOptions(path));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("listen on pipe: "));
    EXPECT_TRUE(errors::is(s.error(), platform::ErrAddressInUse));
    EXPECT_TRUE(logs->contains("IPC security initialized"));
    EXPECT_TRUE(handler.ipcStatus.has_value());
  }
  ScopedEnv bad(EnvIPCSDDL, "D:(A;;GA;;;S-1-5-21-1-2-3-1001)");
  auto s = StartServerWithHandler(logger, &handler, pathOptions(path));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("listen on pipe: invalid SDDL"));
  EXPECT_TRUE(logs->contains("IPC security override active"));
}

// ---- peers of other users ----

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
    start(&handler, sudoOptions());
    for (const auto& [peer, want] : k.expect) {
      EXPECT_EQ(pingAs(path, peer.uid, peer.gid, peer.groups), want) << peer.name;
    }
    stop();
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
  start(&handler, sudoOptions());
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

}  // namespace
}  // namespace torvane::ipc
