// The commands over the real pipe: the agent's server with a fake handler behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/cli/agent_server_testing.hpp"
#include "internal/cli/app.hpp"
#include "internal/cli/app_testing.hpp"

namespace torvane::cli {
namespace {

using ::testing::HasSubstr;

class PipeTest : public ::testing::Test {
 protected:
  FakeAgentServer agent;
  ipc::FakeHandler& handler = agent.handler;
  std::string path = agent.path;
  void start() { agent.start(); }

  struct Run {
    std::string out, err;
    int code;
  };
  Run run(std::vector<std::string> args) {
    std::ostringstream out, err;
    App app;
    app.Out = &out;
    app.Err = &err;
    ipcclient::DialOptions o;
    o.path = path;
    o.serverUID = std::nullopt;
    app.Dial = pipeDialer(o);
    app.getenv = [](const char*) -> const char* { return nullptr; };
    const int code = app.Execute(Context::background(), std::move(args));
    return {out.str(), err.str(), code};
  }
};

TEST_F(PipeTest, CommandsReachTheAgent) {
  handler.status.ConnectionState = "connected";
  handler.status.TunnelIP = "100.64.0.9";
  handler.status.GatewaysTotal = 1;
  ipc::PeerInfo p;
  p.ID = "gw-1";
  p.Region = "eu-west";
  p.Status = "online";
  handler.status.Peers = {p};
  handler.loginStatus.Authorized = true;
  handler.loginStatus.Email = "ada@example.com";
  handler.settings.LogLevel = "info";
  start();

  auto r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Torvane  ● Connected"));
  EXPECT_THAT(r.out, HasSubstr("Account   ada@example.com"));

  r = run({"status", "--json"});
  auto back = ipc::unmarshal<ipc::StatusResult>(r.out);
  ASSERT_TRUE(back.has_value()) << r.out;
  EXPECT_EQ(back->TunnelIP, "100.64.0.9");

  r = run({"gateways"});
  EXPECT_THAT(r.out, HasSubstr("eu-west"));
  r = run({"settings"});
  EXPECT_THAT(r.out, HasSubstr("Log level info"));
  r = run({"up"});
  EXPECT_EQ(r.out, "✓ Tunnel connecting…\n");
  r = run({"login", "--oidc-token", "O", "--tenant", "T"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = run({"settings", "set", "--auto-connect", "off"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(handler.lastSettings.has_value());
  EXPECT_EQ(handler.lastSettings->AutoConnect, std::optional<bool>(false));
  EXPECT_EQ(handler.lastSettings->LaunchOnStartup, std::nullopt);

  std::vector<std::string> methods;
  for (const auto& c : handler.calls()) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"GetStatus", "LoginStatus", "GetStatus", "LoginStatus", "GetStatus",
                                               "GetSettings", "Start", "StartOIDCLogin", "LoginStatus",
                                               "ApplySettings"}));
}

TEST_F(PipeTest, AgentRefusalTextIsPrintedUnchanged) {
  handler.errors.emplace("Stop", Error("disconnect blocked by device policy"));
  start();
  const auto r = run({"down"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: disconnect blocked by device policy\n");
}

// A call that gave up on its answer leaves that answer coming on its connection; the calls
// after it (the dashboard's next poll) must still get their own.
TEST_F(PipeTest, CallsAfterATimedOutOneGetTheirOwnAnswers) {
  handler.status.ConnectionState = "connected";
  handler.loginStatus.Authorized = true;
  handler.loginStatus.Email = "ada@example.com";
  handler.hold.insert("GetStatus");
  start();
  ipcclient::DialOptions o;
  o.path = path;
  o.serverUID = std::nullopt;
  auto d = pipeDialer(o)(Context::background());
  ASSERT_TRUE(d) << d.error().message();
  {
    auto [quick, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
    CancelGuard guard(cancel);
    ASSERT_FALSE((*d)->GetStatus(quick));
  }
  handler.release();
  auto login = (*d)->LoginStatus(Context::background());
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_TRUE(login->Authorized);
  EXPECT_EQ(login->Email, "ada@example.com");
  auto status = (*d)->GetStatus(Context::background());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->ConnectionState, "connected");
}

TEST_F(PipeTest, AnEmptyLogIsAnEmptyJsonList) {
  start();
  const auto r = run({"--json", "logs"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(PipeTest, NoAgentIsATwoLineError) {
  const auto r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: cannot reach the Torvane agent: dial pipe: "));
  EXPECT_THAT(r.err, HasSubstr("\n" + std::string(kAgentStartHint)));
}

}  // namespace
}  // namespace torvane::cli
