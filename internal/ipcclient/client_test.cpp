#include "internal/ipcclient/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/ipc/access.hpp"
#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"
#include "internal/platform/consoleuser_fake.hpp"

namespace torvane::ipcclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

platform::ListenOptions backlogOne() {
  platform::ListenOptions o;
  o.backlog = 1;
  return o;
}

TimePoint in(Duration d) { return std::chrono::system_clock::now() + d; }

// A server that records each request line and answers with lines the test gives, so the
// tests see the client's bytes exactly.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& path) {
    auto l = platform::LocalListener::listen(path);
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    if (listener_) listener_->close();
    {
      std::lock_guard lk(mu_);
      done_ = true;
      if (conn_) conn_->shutdown();
    }
    if (thread_.joinable()) thread_.join();
  }
  // Answers the next request with these bytes (a line feed is added unless raw).
  void answer(std::string line) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(line));
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void run() {
    auto c = listener_->accept();
    if (!c) return;
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      conn_ = std::make_shared<platform::LocalConn>(std::move(*c));
    }
    std::string buf;
    char chunk[4096];
    for (;;) {
      auto n = conn_->read(chunk, sizeof chunk, in(20s));
      if (!n || *n == 0) return;
      buf.append(chunk, *n);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string reply;
        {
          std::lock_guard lk(mu_);
          requests_.push_back(buf.substr(0, nl));
          if (!answers_.empty()) {
            reply = std::move(answers_.front());
            answers_.erase(answers_.begin());
          }
        }
        buf.erase(0, nl + 1);
        if (!reply.empty()) (void)conn_->writeAll(reply + "\n", in(20s));
      }
    }
  }

  std::unique_ptr<platform::LocalListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<platform::LocalConn> conn_;
  std::vector<std::string> answers_;
  std::vector<std::string> requests_;
  bool done_ = false;
};

class ClientTest : public ::testing::Test {
 protected:
  files::TempDir dir{"pipeclient"};
  std::string path = dir.path() + "/agent.sock";
  Context ctx = Context::background();

  DialOptions opts() {
    DialOptions o;
    o.path = path;
    return o;
  }
  std::unique_ptr<Client> dial() {
    auto c = Dial(ctx, opts());
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return std::move(*c);
  }
};

// The JSON text of a request's payload, or "<none>".
std::string payloadOf(const std::string& requestLine) {
  auto req = ipc::parseRequest(requestLine);
  if (!req) return "<bad request>";
  if (!req->Payload) return "<none>";
  return json::marshal(*req->Payload);
}

TEST_F(ClientTest, EachOperationSendsItsMethodAndPayload) {
  ScriptedServer server(path);
  auto c = dial();
  ASSERT_TRUE(c);
  struct Case {
    std::string method;
    std::function<Status()> op;
    std::string payload;
  };
  ipc::ApplySettingsArgs none;
  ipc::ApplySettingsArgs pinsCleared;
  pinsCleared.TLSPins = std::vector<std::string>{};
  pinsCleared.AutoConnect = false;
  auto st = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return ok();
  };
  const std::vector<Case> cases = {
      {"ApplySettings", [&] { return c->ApplySettings(ctx, none); }, R"({"log_level":"","tls_pins":null})"},
      {"ApplySettings", [&] { return c->ApplySettings(ctx, pinsCleared); },
       R"({"log_level":"","tls_pins":[],"auto_connect":false})"},
      {"CancelUpdate", [&] { return c->CancelUpdate(ctx); }, "<none>"},
      {"CheckForUpdate", [&] { return c->CheckForUpdate(ctx); }, "<none>"},
      {"Failover", [&] { return c->Failover(ctx, ""); }, R"({"gateway_id":""})"},
      {"FarwayEnroll", [&] { return c->FarwayEnroll(ctx); }, "<none>"},
      {"FarwayRevoke", [&] { return c->FarwayRevoke(ctx, ""); }, "{}"},
      {"FarwayRevoke", [&] { return c->FarwayRevoke(ctx, "user"); }, R"({"reason":"user"})"},
      {"FarwayStatus", [&] { return st(c->FarwayStatus(ctx)); }, "<none>"},
      {"FarwaySwitchRegion", [&] { return c->FarwaySwitchRegion(ctx, "eu", ""); }, R"({"region":"eu"})"},
      {"FarwaySwitchRegion", [&] { return c->FarwaySwitchRegion(ctx, "eu", "rule"); },
       R"({"region":"eu","trigger":"rule"})"},
      {"GetLogs", [&] { return st(c->GetLogs(ctx, 0)); }, R"({"tail":0})"},
      {"GetSettings", [&] { return st(c->GetSettings(ctx)); }, "<none>"},
      {"GetStatus", [&] { return st(c->GetStatus(ctx)); }, "<none>"},
      {"InstallUpdate", [&] { return c->InstallUpdate(ctx); }, "<none>"},
      {"ListAccounts", [&] { return st(c->ListAccounts(ctx)); }, "<none>"},
      {"LoginStatus", [&] { return st(c->LoginStatus(ctx)); }, "<none>"},
      {"Logout", [&] { return c->Logout(ctx); }, "<none>"},
      {"RefreshPolicy", [&] { return c->RefreshPolicy(ctx); }, "<none>"},
      {"RemoveAccount", [&] { return c->RemoveAccount(ctx, "a-1"); }, R"({"account_id":"a-1"})"},
      {"SelectExitNode", [&] { return c->SelectExitNode(ctx, ""); }, R"({"exit_node_id":""})"},
      {"SetExitNodeEnabled", [&] { return c->SetExitNodeEnabled(ctx, false); }, R"({"enabled":false})"},
      {"Start", [&] { return c->Start(ctx); }, "<none>"},
      {"StartLogin", [&] { return st(c->StartLogin(ctx)); }, "<none>"},
      {"StartOIDCLogin", [&] { return st(c->StartOIDCLogin(ctx, "tok", "")); }, R"({"token":"tok"})"},
      {"StartOIDCLogin", [&] { return st(c->StartOIDCLogin(ctx, "tok", "ten")); },
       R"({"tenant_id":"ten","token":"tok"})"},
      {"StartTokenLogin", [&] { return st(c->StartTokenLogin(ctx, "tok")); }, R"({"token":"tok"})"},
      {"Stop", [&] { return c->Stop(ctx); }, "<none>"},
      {"SwitchAccount", [&] { return c->SwitchAccount(ctx, "a-2"); }, R"({"account_id":"a-2"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Ids are not compared: any answer line is the answer.
    server.answer(R"({"id":"not-yours","ok":true})");
    auto result = cases[i].op();
    EXPECT_TRUE(result) << cases[i].method << ": " << result.error().message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), i + 1);
    auto req = ipc::parseRequest(reqs[i]);
    ASSERT_TRUE(req) << reqs[i];
    EXPECT_EQ(req->Method, cases[i].method);
    EXPECT_EQ(payloadOf(reqs[i]), cases[i].payload) << cases[i].method;
    EXPECT_FALSE(req->ID.empty());
    EXPECT_EQ(req->ID.find_first_not_of("0123456789"), std::string::npos) << req->ID;
  }
  // Start sends no "payload" key at all.
  EXPECT_EQ(server.requests()[22].find("payload"), std::string::npos) << server.requests()[22];
}

TEST_F(ClientTest, AnswersAreDecodedOrReturnedAsTheServersText) {
  ScriptedServer server(path);
  auto c = dial();
  ASSERT_TRUE(c);
  server.answer(R"({"id":"1","ok":true})");
  auto empty = c->GetStatus(ctx);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ConnectionState, "");
  EXPECT_TRUE(empty->Peers.empty());

  server.answer(R"({"id":"1","ok":true,"result":{"agent_status":"online","connected":true,"extra":1}})");
  auto status = c->GetStatus(ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->AgentStatus, "online");
  EXPECT_TRUE(status->Connected);

  server.answer(R"({"id":"1","ok":false,"error":"disconnect blocked by device policy"})");
  auto refused = c->Stop(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disconnect blocked by device policy");

  server.answer(R"({"id":"1","ok":true,"result":["a","","b"]})");
  EXPECT_EQ(c->GetLogs(ctx, 3).value_or(std::vector<std::string>{"x"}), (std::vector<std::string>{"a", "", "b"}));

  server.answer(R"({"id":"1","ok":true,"result":{"agent_status":5}})");
  auto bad = c->GetStatus(ctx);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("json: cannot unmarshal"));

  server.answer("not json");
  EXPECT_FALSE(c->Start(ctx));
}

TEST_F(ClientTest, AnAnswerLineIsCappedAtOneMebibyte) {
  ScriptedServer server(path);
  auto c = dial();
  ASSERT_TRUE(c);
  std::string head = R"({"id":"1","ok":true,"result":{"agent_status":")";
  std::string tail = R"("}})";
  auto answerOf = [&](size_t total) { return head + std::string(total - head.size() - tail.size(), 'x') + tail; };
  server.answer(answerOf(kMaxAnswerBytes - 1));
  auto fits = c->GetStatus(ctx);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->AgentStatus.size(), kMaxAnswerBytes - 1 - head.size() - tail.size());

  server.answer(answerOf(kMaxAnswerBytes));
  auto tooLong = c->GetStatus(ctx);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(errors::is(tooLong.error(), ErrAnswerTooLong));
}

TEST_F(ClientTest, TheContextsDeadlineBoundsAnExchange) {
  ScriptedServer server(path);  // never answers
  auto c = dial();
  ASSERT_TRUE(c);
  auto [short_, cancel] = withTimeout(Context::background(), 100ms);
  CancelGuard g(cancel);
  auto r = c->GetStatus(short_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), platform::ErrIOTimeout)) << r.error().message();
}

// The answer to a request given up on may still come: no later request goes on that
// connection, where it would be taken for that request's own. A refused request's answer did
// come, and the connection stays in use.
TEST_F(ClientTest, NoRequestFollowsOneGivenUpOn) {
  ScriptedServer server(path);
  auto c = dial();
  ASSERT_TRUE(c);
  server.answer(R"({"id":"1","ok":false,"error":"not now"})");
  auto refused = c->GetStatus(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not now");
  {
    auto [short_, cancel] = withTimeout(Context::background(), 100ms);
    CancelGuard g(cancel);
    ASSERT_FALSE(c->GetStatus(short_));
  }
  server.answer(R"({"id":"2","ok":true,"result":{"agent_status":"late"}})");
  auto next = c->GetStatus(ctx);
  ASSERT_FALSE(next) << "took the late answer as its own: " << next->AgentStatus;
  EXPECT_TRUE(errors::is(next.error(), ErrClientClosed)) << next.error().message();
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClientTest, DialFailsAtOnceWithoutAServerAndRetriesWhileBusy) {
  auto none = Dial(ctx, opts());
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), StartsWith("dial pipe: "));
  EXPECT_TRUE(errors::is(none.error(), ErrNotExist));

  auto l = platform::LocalListener::listen(path, backlogOne());
  ASSERT_TRUE(l);
  std::vector<std::unique_ptr<Client>> queued;
  for (int i = 0; i < 8; ++i) {
    auto [quick, cancel] = withTimeout(Context::background(), 1ms);
    CancelGuard g(cancel);
    auto c = Dial(quick, opts());
    if (!c) break;
    queued.push_back(std::move(*c));
  }
  ASSERT_LT(queued.size(), 8u);
  {
    auto [bounded, cancel] = withTimeout(Context::background(), 50ms);
    CancelGuard g(cancel);
    auto busy = Dial(bounded, opts());
    ASSERT_FALSE(busy);
    EXPECT_TRUE(errors::is(busy.error(), platform::ErrSocketBusy)) << busy.error().message();
  }
  auto waiting = std::async(std::launch::async, [&] { return Dial(ctx, opts()); });
  std::this_thread::sleep_for(30ms);
  auto accepted = (*l)->accept();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// A server that turns a connection away closes it, with or without saying why; the request
// written after that fails, and the client reports the server's words when there were any.
TEST_F(ClientTest, AConnectionTurnedAwayReportsTheServersRefusal) {
  struct Case {
    std::string name;
    std::string said;
    std::string want;
  } cases[] = {
      {"with a refusal", R"({"id":"","ok":false,"error":"too many IPC connections"})" "\n", "too many IPC connections"},
      {"without a word", "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto l = platform::LocalListener::listen(path);
    ASSERT_TRUE(l) << l.error().message();
    auto c = dial();
    ASSERT_TRUE(c);
    {
      auto conn = (*l)->accept();
      ASSERT_TRUE(conn);
      if (!k.said.empty()) {
        ASSERT_TRUE(conn->writeAll(k.said, in(5s)));
      }
    }  // closed before the request is written
    auto r = c->GetStatus(ctx);
    ASSERT_FALSE(r);
    if (k.want.empty()) {
      EXPECT_TRUE(errors::is(r.error(), ErrRefused)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), k.want);
      EXPECT_FALSE(errors::is(r.error(), ErrRefused)) << "the server said why";
    }
    (*l)->close();
    l->reset();
  }
}

// A refusal is the agent closing a connection it answered nothing on; one it closes after
// answering on it (the agent stopped) is not, whether the close comes before the next request
// is written or after it was read.
TEST_F(ClientTest, ARefusalIsAConnectionClosedBeforeAnyAnswer) {
  struct Case {
    std::string name;
    int answers;       // answered before the close
    bool readsNext;    // the next request is read before the close
    bool refused;
  } cases[] = {
      {"closed at once", 0, false, true},
      {"closed once the request came", 0, true, true},
      {"closed after an answer", 1, false, false},
      {"closed after answers, once the next request came", 2, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto l = platform::LocalListener::listen(path);
    ASSERT_TRUE(l) << l.error().message();
    auto c = dial();
    ASSERT_TRUE(c);
    auto server = std::async(std::launch::async, [&] {
      auto conn = (*l)->accept();
      if (!conn) return;
      std::string buf;
      auto nextRequest = [&] {
        char chunk[4096];
        while (buf.find('\n') == std::string::npos) {
          auto n = conn->read(chunk, sizeof chunk, in(20s));
          if (!n || *n == 0) return;
          buf.append(chunk, *n);
        }
        buf.erase(0, buf.find('\n') + 1);
      };
      for (int i = 0; i < k.answers; ++i) {
        nextRequest();
        (void)conn->writeAll(R"({"id":"","ok":true,"result":{"agent_status":"online"}})" "\n", in(20s));
      }
      if (k.readsNext) nextRequest();
    });  // the connection closes as the task ends
    for (int i = 0; i < k.answers; ++i) {
      auto st = c->GetStatus(ctx);
      ASSERT_TRUE(st) << st.error().message();
    }
    if (!k.readsNext) {
      ASSERT_EQ(server.wait_for(20s), std::future_status::ready);
    }
    auto r = c->GetStatus(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::is(r.error(), ErrRefused), k.refused) << r.error().message();
    EXPECT_FALSE(r.error().message().empty());
    if (!k.refused) {
      EXPECT_TRUE(errors::is(r.error(), ErrEOF) || errors::is(r.error(), platform::ErrConnectionReset))
          << r.error().message();
    }
    ASSERT_EQ(server.wait_for(20s), std::future_status::ready);
    (*l)->close();
    l->reset();
  }
}

// The line told to a user the agent turned away names everyone the agent's own access lists
// admit: root (SY), the administrators (BA), and the user signed in at the console (the uid
// the list is made for).
TEST(WhoMayConnect, NamesEveryoneTheAccessListsAdmit) {
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"SY", "root"},
      {"BA", "members of its administrators group (sudo unless TORVANE_IPC_ADMIN_GROUP names another)"},
      {"1000", "the user signed in at this computer's own screen"},
  };
  for (const std::string& sddl : {std::string(ipc::kRestrictedDescriptor),
                                  fmt::format(fmt::runtime(ipc::kUserDescriptorFormat), "1000")}) {
    auto list = ipc::PipeAccessList::parse(sddl);
    ASSERT_TRUE(list) << sddl;
    for (const auto& e : list->entries()) {
      auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == e.trustee; });
      ASSERT_NE(it, names.end()) << sddl << ": " << e.trustee;
      EXPECT_THAT(std::string(kWhoMayConnect), HasSubstr(std::string(it->second))) << sddl << ": " << e.trustee;
    }
  }
}

TEST_F(ClientTest, RefusesAServerThatIsNotTheAgentsUser) {
  ScriptedServer server(path);
  DialOptions o = opts();
  o.serverUID = ::geteuid() + 1;
  auto c = Dial(ctx, o);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("is served by uid"));
  EXPECT_TRUE(server.requests().empty());
  o.serverUID = ::geteuid();
  EXPECT_TRUE(Dial(ctx, o));
}

// Against the real server: every method's records make the round trip, and one client
// serves concurrent callers one after the other.
class ClientServerTest : public ClientTest {
 protected:
  std::shared_ptr<ipc::FakeHandler> handlerPtr = std::make_shared<ipc::FakeHandler>();
  ipc::FakeHandler& handler = *handlerPtr;
  std::shared_ptr<platform::FakeConsoleUsers> console = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> consoleHook{
      ipc::pipeConsoleUsersHook, [this]() -> std::shared_ptr<platform::ConsoleUsers> { return console; }};
  torvane::testing::ScopedEnv sddl{ipc::EnvIPCSDDL, std::nullopt};
  torvane::testing::ScopedEnv sid{ipc::EnvIPCSID, std::nullopt};
  torvane::testing::ScopedEnv fallback{ipc::EnvIPCAllowAuthenticatedUsers, std::nullopt};
  ipc::StopFunc stop;

  void start() {
    ipc::ServerOptions o;
    o.path = path;
    auto s = ipc::StartServerWithHandler(log::Discard(), handlerPtr, o);
    ASSERT_TRUE(s) << s.error().message();
    stop = *s;
  }
  void TearDown() override {
    if (stop) {
      EXPECT_TRUE(stop());
    }
  }
};

TEST_F(ClientServerTest, RecordsMakeTheRoundTrip) {
  handler.status.AgentStatus = "online";
  handler.status.ConnectionState = "connected";
  handler.status.PosturePolicyEnabled = false;
  ipc::PeerInfo peer;
  peer.ID = "gw-1";
  peer.Status = "connected";
  handler.status.Peers.push_back(peer);
  handler.settings.LogLevel = "debug";
  handler.settings.EnforcedSessionTimeoutHours = 8;
  handler.loginStart.UserCodeURL = "https://cp.example/device";
  handler.loginStart.ExpiresIn = 5min + 5s;
  handler.loginStatus.Authorized = true;
  handler.loginStatus.Email = "a@example.com";
  handler.accounts.ActiveID = "a-1";
  ipc::AccountSummary account;
  account.ID = "a-1";
  account.Active = true;
  handler.accounts.Accounts.push_back(account);
  handler.farwayStatus.State = "active";
  handler.logLines = {"one", "two"};
  handler.errors.emplace("Logout", Error("not logged in"));
  start();
  auto c = dial();
  ASSERT_TRUE(c);

  auto st = c->GetStatus(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ConnectionState, "connected");
  EXPECT_EQ(st->PosturePolicyEnabled, std::optional<bool>(false));
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].ID, "gw-1");
  auto settings = c->GetSettings(ctx);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->EnforcedSessionTimeoutHours, 8);
  auto login = c->StartTokenLogin(ctx, "tok");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->ExpiresIn, 305s);
  EXPECT_EQ(c->LoginStatus(ctx).value_or(ipc::LoginStatusResult{}).Email, "a@example.com");
  auto accounts = c->ListAccounts(ctx);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->Accounts.size(), 1u);
  EXPECT_TRUE(accounts->Accounts[0].Active);
  EXPECT_EQ(c->FarwayStatus(ctx).value_or(ipc::FarwayStatusResult{}).State, "active");
  EXPECT_EQ(c->GetLogs(ctx, 2).value_or(std::vector<std::string>{}), (std::vector<std::string>{"one", "two"}));
  auto logout = c->Logout(ctx);
  ASSERT_FALSE(logout);
  EXPECT_EQ(logout.error().message(), "not logged in");
  auto failover = c->Failover(ctx, "");
  ASSERT_FALSE(failover);
  EXPECT_EQ(failover.error().message(), "missing gateway_id");
  ipc::ApplySettingsArgs args;
  args.LogLevel = "warn";
  args.TLSPins = std::vector<std::string>{"sha256/x"};
  args.LaunchOnStartup = true;
  ASSERT_TRUE(c->ApplySettings(ctx, args));
  ASSERT_TRUE(handler.lastSettings);
  EXPECT_EQ(handler.lastSettings->TLSPins, args.TLSPins);
  EXPECT_EQ(handler.lastSettings->LaunchOnStartup, std::optional<bool>(true));
  EXPECT_EQ(handler.lastSettings->AutoConnect, std::nullopt);
}

TEST_F(ClientServerTest, ALongLogTailReachesTheCaller) {
  // 3000 lines of a busy agent, within the 1 MiB of log the agent reads and escaped on the
  // wire to about 5 MiB: well past the server's cap on request lines, within its cap on answers.
  for (int i = 0; i < 3000; ++i) handler.logLines.push_back("line " + std::to_string(i) + " " + std::string(300, '<'));
  start();
  auto c = dial();
  ASSERT_TRUE(c);
  auto lines = c->GetLogs(ctx, 3000);
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 3000u);
  EXPECT_EQ(lines->back(), handler.logLines.back());
}

// The agent stopping under a connection it has answered on: the next call fails with the
// closed connection, which is no refusal.
TEST_F(ClientServerTest, AnAgentThatStoppedRefusedNothing) {
  start();
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->GetStatus(ctx));
  ASSERT_TRUE(stop());
  stop = nullptr;
  auto r = c->GetStatus(ctx);
  ASSERT_FALSE(r);
  EXPECT_FALSE(errors::is(r.error(), ErrRefused)) << r.error().message();
  EXPECT_TRUE(errors::is(r.error(), ErrEOF) || errors::is(r.error(), platform::ErrConnectionReset))
      << r.error().message();
}

TEST_F(ClientServerTest, ConcurrentCallersShareOneClient) {
  handler.status.AgentStatus = "online";
  start();
  auto c = dial();
  ASSERT_TRUE(c);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      for (int j = 0; j < 20; ++j) {
        auto st = c->GetStatus(ctx);
        if (!st || st->AgentStatus != "online") return false;
      }
      return true;
    }));
  }
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_TRUE(c->Close());
  auto after = c->GetStatus(ctx);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::is(after.error(), ErrClientClosed));
}

}  // namespace
}  // namespace torvane::ipcclient
