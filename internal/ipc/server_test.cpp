#include "internal/ipc/server.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ipc/methods.hpp"
#include "internal/ipc/server_testing.hpp"

namespace torvane::ipc {
namespace {

using namespace std::chrono_literals;
using namespace torvane::ipc::testing;
using torvane::testing::ScopedEnv;
using torvane::testing::eventually;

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

// Status answers reuse the text of an unchanged record: each answer must still be exactly
// what the record's codec gives for the status of that moment, for either kind of client.
TEST(StatusAnswers, FollowEveryChangeOfTheRecordAndMatchItsCodec) {
  FakeHandler h;
  auto logger = log::New("error");
  PeerInfo peer;
  peer.ID = "gw-1";
  peer.Name = "gateway <one> & co";
  peer.Status = "connected";
  peer.AllowedIPs = {"10.0.0.0/8"};
  peer.Lat = 52.5;
  DNSBlockNotice block{"blocked.example", "c-1", "malware", "", "2026-01-01T00:00:00Z"};
  struct Step {
    std::string what;
    std::function<void(StatusResult&)> change;
    bool readOnly = false;
  };
  const std::vector<Step> steps = {
      {"empty record", [](StatusResult&) {}},
      {"connected with a peer and a blocked name",
       [&](StatusResult& s) {
         s.ConnectionState = "connected";
         s.Connected = true;
         s.Peers = {peer};
         s.DNSBlock = block;
       }},
      {"unchanged", [](StatusResult&) {}},
      {"the same to a read-only client: no blocked name", [](StatusResult&) {}, true},
      {"unchanged again, full client", [](StatusResult&) {}},
      {"one flag in a peer", [](StatusResult& s) { s.Peers[0].ExitCapable = true; }},
      {"one nested number", [](StatusResult& s) { s.Peers[0].Lat = 52.25; }},
      {"back to the earlier value", [](StatusResult& s) { s.Peers[0].Lat = 52.5; }},
      {"one top-level text", [](StatusResult& s) { s.ConnectionSubtext = "line\nbreak"; }},
  };
  int n = 0;
  for (const auto& step : steps) {
    step.change(h.status);
    const std::string id = fmt::format("s{}", ++n);
    StatusResult want = h.status;
    if (step.readOnly) want.DNSBlock.reset();
    Response expected;
    expected.ID = id;
    expected.OK = true;
    expected.Result = Json(want);
    EXPECT_EQ(answerLine(fmt::format(R"({{"id":"{}","method":"GetStatus"}})", id), &h, step.readOnly,
                         Context::background(), Caller{}, *logger),
              marshal(expected))
        << step.what;
  }
  h.errors.emplace("GetStatus", Error("status <unavailable>"));
  EXPECT_EQ(answerLine(R"({"id":"e","method":"GetStatus"})", &h, false, Context::background(), Caller{}, *logger),
            R"({"id":"e","ok":false,"error":"status \u003cunavailable\u003e"})");
}

TEST_F(ServerTest, LinesUpToTheCapAreServedAndALongerOneEndsTheConnection) {
  start(handlerPtr);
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
  start(handlerPtr);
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
  start(handlerPtr);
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
  auto me = platform::systemConsoleUsers()->processUser();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(handler.lastCaller->peer.uid, me->uid);
}

// A settings value of the wrong type is refused as a whole: none of the request reaches the
// handler, which would save it and restart the engine.
TEST_F(ServerTest, SettingsOfTheWrongTypeAreRefusedWhole) {
  start(handlerPtr);
  RawClient c(path);
  struct Case {
    std::string payload;
    std::string field;
  } cases[] = {
      {R"({"auto_connect":"yes"})", "auto_connect"},
      {R"({"log_level":"debug","launch_on_startup":1})", "launch_on_startup"},
      {R"({"log_level":5})", "log_level"},
      {R"({"tls_pins":"sha256/AAAA"})", "tls_pins"},
      {R"("auto_connect")", ""},
  };
  for (const auto& k : cases) {
    auto answer = c.ask(R"({"id":"s","method":"ApplySettings","payload":)" + k.payload + "}");
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, ::testing::StartsWith(R"({"id":"s","ok":false,"error":"invalid settings: )")) << k.payload;
    EXPECT_THAT(*answer, ::testing::HasSubstr(k.field)) << k.payload;
  }
  EXPECT_FALSE(handler.lastSettings.has_value());
  auto answer = c.ask(R"({"id":"s","method":"ApplySettings","payload":{"auto_connect":false}})");
  EXPECT_EQ(answer, R"({"id":"s","ok":true})");
  ASSERT_TRUE(handler.lastSettings.has_value());
  EXPECT_EQ(handler.lastSettings->AutoConnect, std::optional<bool>(false));
}

TEST_F(ServerTest, ReadOnlyServerRefusesEveryWriteMethod) {
  console->active.reset();
  ScopedEnv on(EnvIPCAllowAuthenticatedUsers, " YES ");
  handler.status.AgentStatus = "online";
  handler.status.DNSBlock = DNSBlockNotice{"ads.example", "c", "", "", "now"};
  start(handlerPtr);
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
  start(handlerPtr);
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
  handler.hold.insert("Stop");
  RawClient held(path);
  held.send(R"({"id":"h","method":"Stop"})" "\n");
  ASSERT_TRUE(handler.entered("Stop", 10s));
  EXPECT_THAT(a.ask(R"({"id":"4","method":"ping"})").value_or(""), ::testing::StartsWith(R"({"id":"4","ok":true)"));
}

TEST_F(ServerTest, AHangUpDropsOnlyTheAnswer) {
  // A sign-in that stores the account and then restarts the engine must not stop half-way
  // because its client gave up waiting.
  handler.hold.insert("StartTokenLogin");
  start(handlerPtr);
  RawClient c(path);
  c.send(R"({"id":"1","method":"StartTokenLogin","payload":{"token":"t"}})" "\n");
  ASSERT_TRUE(handler.entered("StartTokenLogin", 10s));
  c.close();
  EXPECT_FALSE(handler.sawCancel("StartTokenLogin", 1s)) << "the client's hang-up cancelled the request";
  handler.release("StartTokenLogin");
  EXPECT_TRUE(handler.finished("StartTokenLogin", 10s));
  RawClient next(path);
  EXPECT_TRUE(next.ask(R"({"id":"2","method":"ping"})"));
}

TEST_F(ServerTest, StopEndsOpenConnectionsInBoundedTimeAndLetsRequestsFinish) {
  handler.hold.insert("Start");
  ServerOptions o;
  o.stopBound = 200ms;
  start(handlerPtr, o);
  RawClient idle(path), busy(path);
  EXPECT_TRUE(idle.ask(R"({"id":"1","method":"ping"})"));
  busy.send(R"({"id":"2","method":"Start"})" "\n");
  ASSERT_TRUE(handler.entered("Start", 10s));

  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready) << "stop did not return";
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(logs->contains("IPC server stop timed out"));
  EXPECT_EQ(idle.line(), std::nullopt);
  EXPECT_EQ(busy.line(), std::nullopt);
  EXPECT_FALSE(files::exists(path));
  auto late = platform::dialLocal(path, in(1s));
  EXPECT_FALSE(late);
  // The request runs on; the stop did not cancel it.
  handler.release("Start");
  EXPECT_TRUE(handler.finished("Start", 10s));
  EXPECT_FALSE(handler.sawCancel("Start", 0s));
  // A second stop finds nothing left to do.
  EXPECT_TRUE(stop());
  stop = nullptr;

  // The path is free for the next server at once.
  start(handlerPtr);
  RawClient again(path);
  EXPECT_TRUE(again.ask(R"({"id":"3","method":"ping"})"));
}

TEST_F(ServerTest, TheServerKeepsItsHandlerWhileARequestRuns) {
  auto held = std::make_shared<FakeHandler>();
  std::weak_ptr<FakeHandler> weak = held;
  held->hold.insert("Stop");
  ServerOptions o;
  o.stopBound = 100ms;
  start(held, o);
  RawClient c(path);
  c.send(R"({"id":"1","method":"Stop"})" "\n");
  ASSERT_TRUE(held->entered("Stop", 10s));
  EXPECT_TRUE(stop());
  EXPECT_TRUE(logs->contains("IPC server stop timed out"));

  // What the daemon does after a stop: lets go of the server and of its own handler.
  held.reset();
  auto released = std::async(std::launch::async, [s = std::exchange(stop, nullptr)]() mutable { s = nullptr; });
  EXPECT_FALSE(weak.expired()) << "the handler went away under a running request";
  EXPECT_EQ(released.wait_for(200ms), std::future_status::timeout) << "letting go did not wait for the request";
  if (auto h = weak.lock()) h->release();
  ASSERT_EQ(released.wait_for(15s), std::future_status::ready) << "the request never ended";
  EXPECT_TRUE(weak.expired());
}

TEST_F(ServerTest, ConnectionsPastTheBoundAreRefusedClearly) {
  ServerOptions o;
  o.maxConnections = 2;
  o.reservedForAdministrators = 0;
  start(handlerPtr, o);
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
    auto s = StartServerWithHandler(logger, handlerPtr, pathOptions(path));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("listen on pipe: "));
    EXPECT_TRUE(errors::is(s.error(), platform::ErrAddressInUse));
    EXPECT_TRUE(logs->contains("IPC security initialized"));
    EXPECT_TRUE(handler.ipcStatus.has_value());
  }
#ifdef _WIN32
  // Windows reads the text itself and refuses a SID it cannot parse.
  ScopedEnv bad(EnvIPCSDDL, "D:(A;;GA;;;not-a-sid)");
  const std::string refusal = "listen on pipe: ";
  const std::string cause = "pipe security descriptor: ";
#else
  // Here a SID must name a user of this machine.
  ScopedEnv bad(EnvIPCSDDL, "D:(A;;GA;;;S-1-5-21-1-2-3-1001)");
  const std::string refusal = "listen on pipe: invalid SDDL";
  const std::string cause = "invalid SDDL";
#endif
  auto s = StartServerWithHandler(logger, handlerPtr, pathOptions(path));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith(refusal));
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr(cause));
  EXPECT_TRUE(logs->contains("IPC security override active"));
}

// The client at the other end of a connection has been cut off: what it was sent, if
// anything, then the end of input. A connection the server keeps open fails the test.
bool endsWithin(RawClient& c, Duration limit) {
  auto deadline = in(limit);
  while (std::chrono::system_clock::now() < deadline) {
    auto l = c.line(limit);
    if (!l) return true;
  }
  return false;
}

TEST_F(ServerTest, ClientsThatHoldAConnectionWithoutRequestsAreCutOff) {
  ServerOptions o;
  o.lineBound = 200ms;
  o.idleBound = 500ms;
  start(handlerPtr, o);
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"half a request line", R"({"id":"1","method":"GetSta)"},
      {"a line trickled byte by byte", "{"},
      {"nothing at all", ""},
      {"nothing after an answer", R"({"id":"1","method":"ping"})" "\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(path);
    c.send(k.sent);
    EXPECT_TRUE(endsWithin(c, 10s)) << "the connection stayed open";
  }
  // A line sent in pieces is answered while each arrives within its bound.
  RawClient slow(path);
  slow.send(R"({"id":"p",)");
  std::this_thread::sleep_for(50ms);
  slow.send(R"("method":"ping"})" "\n");
  EXPECT_EQ(slow.line(), R"({"id":"p","ok":true,"result":{"pong":"ok"}})");
}

TEST_F(ServerTest, AnAnswerTheClientDoesNotTakeEndsItsConnection) {
  ServerOptions o;
  o.writeBound = 300ms;
  RawClient c = startWithUnreadLogAnswer(o);
  ASSERT_TRUE(handler.finished("GetLogs", 10s));
  RawClient other(path);
  EXPECT_TRUE(other.ask(R"({"id":"2","method":"ping"})"));
  // The client reads nothing until the server has given up: reading while the answer is
  // still being written would let it through.
  ASSERT_TRUE(eventually([&] { return logs->contains("IPC answer not taken in time"); }))
      << "the server still waits to write the answer";
  EXPECT_TRUE(endsWithin(c, 10s)) << "the rest of the answer was sent after all";
}

TEST_F(ServerTest, LargeAnswersWaitingForTheirClientsAreBoundedInTotal) {
  ServerOptions o;
  o.answerBudget = kMaxAnswerBytes;  // one "GetLogs" at a time
  o.writeBound = 30s;
  RawClient hog = startWithUnreadLogAnswer(o);
  ASSERT_TRUE(handler.finished("GetLogs", 10s));

  RawClient next(path);
  next.send(R"({"id":"2","method":"GetLogs"})" "\n");
  auto countLogs = [&] {
    size_t n = 0;
    for (const auto& call : handler.calls()) n += call.method == "GetLogs";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return waitingForRoom() == 1 || countLogs() > 1; }))
      << "the second request was never read";
  EXPECT_EQ(countLogs(), 1u) << "a second large answer was made while the first waits for its client";
  // Small answers are not held up by it.
  RawClient small(path);
  EXPECT_TRUE(small.ask(R"({"id":"4","method":"GetStatus"})"));

  hog.close();
  auto answer = next.line(20s);
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->substr(0, 30), ::testing::StartsWith(R"({"id":"2","ok":true,"result":[)"));
  EXPECT_EQ(countLogs(), 2u);
}

// Room for large answers goes out in the order it was asked for: a short tail that would fit
// now does not pass a long one that asked first and waits.
TEST_F(ServerTest, AnswerRoomGoesToLogTailsInTheOrderTheyCame) {
  ServerOptions o;
  o.answerBudget = kMaxAnswerBytes + (4u << 20);  // the unread answer leaves about 4 MiB
  o.answerBudgetForAdministrators = 0;
  o.writeBound = 30s;
  RawClient hog = startWithUnreadLogAnswer(o);
  ASSERT_TRUE(handler.finished("GetLogs", 10s));
  auto tailsMade = [&] {
    std::vector<std::string> tails;
    for (const auto& call : handler.calls()) {
      if (call.method == "GetLogs") tails.push_back(call.args.at(0));
    }
    return tails;
  };
  RawClient longTail(path);
  longTail.send(R"({"id":"2","method":"GetLogs","payload":{"tail":100}})" "\n");
  ASSERT_TRUE(eventually([&] { return waitingForRoom() == 1; })) << "the long tail never waited for room";
  RawClient shortTail(path);
  shortTail.send(R"({"id":"3","method":"GetLogs","payload":{"tail":5}})" "\n");
  // Either it queues behind the long one, or it is made at once.
  ASSERT_TRUE(eventually([&] { return waitingForRoom() == 2 || tailsMade().size() > 1; }))
      << "the short tail was never read";
  // The short tail's room is free now, but the long one asked first and waits for the unread
  // answer's. (Once that goes, both get room at once, and which is made first is theirs.)
  EXPECT_EQ(tailsMade(), std::vector<std::string>{"0"}) << "a later log tail was made first";

  hog.close();
  auto longAnswer = longTail.line(20s);
  auto shortAnswer = shortTail.line(20s);
  ASSERT_TRUE(longAnswer && shortAnswer);
  EXPECT_THAT(longAnswer->substr(0, 30), ::testing::StartsWith(R"({"id":"2","ok":true,"result":[)"));
  EXPECT_THAT(shortAnswer->substr(0, 30), ::testing::StartsWith(R"({"id":"3","ok":true,"result":[)"));
  EXPECT_THAT(tailsMade(), ::testing::UnorderedElementsAre("0", "100", "5"));
}

// What a log answer holds is known before it is made: the tail asked for, each line at most
// the line cap, whatever the handler returns.
TEST_F(ServerTest, ALogAnswerHoldsTheTailOfCappedLines) {
  const std::string before(kMaxLogLineBytes - 1, 'y');
  handler.logLines = {"old", std::string(kMaxLogLineBytes + 10, 'x'), before + "\xC3\xA9z", "new"};
  start(handlerPtr);
  RawClient c(path);
  auto answer = c.ask(R"({"id":"1","method":"GetLogs","payload":{"tail":3}})");
  ASSERT_TRUE(answer);
  auto parsed = json::parse(*answer);
  ASSERT_TRUE(parsed) << answer->substr(0, 80);
  const Json& lines = (*parsed)["result"];
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kMaxLogLineBytes, 'x'));
  // Cut before a character that does not fit whole, never inside it.
  EXPECT_EQ(lines[1], before);
  EXPECT_EQ(lines[2], "new");
}

TEST_F(ServerTest, AStopDoesNotWaitForAnswerRoom) {
  ServerOptions o;
  o.answerBudget = kMaxAnswerBytes;
  o.writeBound = 120s;  // far beyond the stop's bound: only the stop can end the wait
  o.stopBound = 10s;
  RawClient hog = startWithUnreadLogAnswer(o);
  ASSERT_TRUE(handler.finished("GetLogs", 10s));
  RawClient waiting(path);
  waiting.send(R"({"id":"2","method":"GetLogs"})" "\n");
  ASSERT_TRUE(eventually([&] { return waitingForRoom() == 1; })) << "the second request never waited for room";

  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "stop did not return";
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(logs->contains("IPC server stop timed out")) << "the stop waited for a connection waiting for room";
  EXPECT_TRUE(endsWithin(waiting, 10s));
  size_t logsCalls = 0;
  for (const auto& call : handler.calls()) logsCalls += call.method == "GetLogs";
  EXPECT_EQ(logsCalls, 1u) << "a request waiting for room was made after the stop";
}

TEST_F(ServerTest, AnswersStayWithinTheClientsBound) {
  // More lines than fit once escaped (about 9.6 MiB), though not so many that making the
  // answer on a loaded machine outlasts the client's patience: the oldest go.
  for (int i = 0; i < 100; ++i) handler.logLines.push_back(fmt::format("{:04d}", i) + std::string(16 << 10, '&'));
  start(handlerPtr);
  RawClient c(path);
  auto answer = c.ask(R"({"id":"1","method":"GetLogs","payload":{"tail":100}})");
  ASSERT_TRUE(answer);
  EXPECT_LT(answer->size(), kMaxAnswerBytes);
  EXPECT_THAT(answer->substr(0, 30), ::testing::StartsWith(R"({"id":"1","ok":true,"result":[)"));
  EXPECT_THAT(*answer, ::testing::HasSubstr("\"0099"));
  EXPECT_THAT(*answer, ::testing::Not(::testing::HasSubstr("\"0000")));
  EXPECT_GT(answer->size(), kMaxAnswerBytes - (1u << 20)) << "more lines were dropped than needed";
}

// Any local user can send refused requests as fast as the socket carries them: the log
// gets one line for them and, once the server stops, one summary, however many came.
TEST_F(ServerTest, AFloodOfRefusedRequestsLogsOneLineAndASummary) {
  console->active.reset();
  ScopedEnv on(EnvIPCAllowAuthenticatedUsers, "1");
  start(handlerPtr);
  constexpr int kRequests = 2000;
  RawClient c(path);
  std::string burst;
  for (int i = 0; i < 100; i++) burst += R"({"id":"w","method":"Start"})" "\n";
  for (int sent = 0; sent < kRequests; sent += 100) {
    c.send(burst);
    for (int i = 0; i < 100; i++) {
      ASSERT_EQ(c.line(), R"({"id":"w","ok":false,"error":"permission denied: read-only IPC connection"})");
    }
  }
  ASSERT_TRUE(stop());
  stop = nullptr;
  size_t refusedLines = 0;
  std::vector<std::string> summaries;
  for (const auto& l : logs->lines()) {
    refusedLines += l.find("read-only IPC rejected write method ") != std::string::npos;
    if (l.find("read-only IPC rejected more write methods") != std::string::npos) summaries.push_back(l);
  }
  EXPECT_EQ(refusedLines, 1u);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_THAT(summaries[0], ::testing::HasSubstr(fmt::format("count={}", kRequests - 1)));
}

TEST_F(ServerTest, AReadOnlyClientsUnknownMethodIsLoggedShortAndEscaped) {
  console->active.reset();
  ScopedEnv on(EnvIPCAllowAuthenticatedUsers, "1");
  start(handlerPtr);
  RawClient c(path);
  std::string method = "Evil\nINFO agent: forged line" + std::string(200 << 10, 'x');
  EXPECT_EQ(c.ask(R"({"id":"w","method":)" + json::marshal(Json(method)) + "}"),
            R"({"id":"w","ok":false,"error":"permission denied: read-only IPC connection"})");
  bool found = false;
  for (const auto& l : logs->lines()) {
    if (l.find("read-only IPC rejected write method") == std::string::npos) continue;
    found = true;
    EXPECT_LT(l.size(), 400u) << l.substr(0, 400);
    EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_THAT(l, ::testing::HasSubstr(R"(Evil\nINFO agent: forged line)"));
    EXPECT_THAT(l, ::testing::HasSubstr("bytes)"));
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(logs->contains("\nINFO agent: forged line"));
}

}  // namespace
}  // namespace torvane::ipc
