#include "apps/desktop/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <thread>

#include "apps/desktop/agent_testing.hpp"
#include "apps/desktop/assets.hpp"
#include "apps/desktop/bridge.hpp"
#include "apps/desktop/shell_testing.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/asuser_testing.hpp"

namespace torvane::desktop {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AppTest : public ::testing::Test {
 protected:
  files::TempDir dir{"desktop"};
  testing::ScriptedAgent agent;
  std::vector<bool> launchValues;
  // What writing the start-at-logon entry fails with, if anything.
  std::optional<Error> launchError;
  std::unique_ptr<App> app;

  void SetUp() override {
    AppOptions o;
    o.dial = agent.dialOptions();
    o.setLaunchOnStartup = [this](bool on) -> Status {
      launchValues.push_back(on);
      if (launchError) return fail(*launchError);
      return ok();
    };
    app = std::make_unique<App>(o);
  }
};

// The pages call the App by these names; the list is what the page engineers rely on.
TEST(BoundMethods, EveryMethodInAlphabeticalOrder) {
  std::vector<std::string> names;
  for (const auto& m : boundMethods()) names.emplace_back(m.name);
  EXPECT_THAT(names,
              ElementsAre("ApplySettings", "CancelUpdate", "CheckForUpdate", "CopyDiagnostics", "CopyText",
                          "ExportDiagnostics", "FarwayStatus", "GetSettings", "GetStatus", "GetVersion", "HideWindow",
                          "InstallUpdate", "ListAccounts", "LoginStatus", "Logout", "OpenLogsFolder", "Quit",
                          "RefreshPolicy", "SelectExitNode", "SetExitNodeEnabled", "ShowWindow", "ShowWindowPath",
                          "Start", "StartLogin", "Stop", "TailLogs"));
  for (const auto& m : boundMethods()) {
    EXPECT_THAT(bridgeScript(), HasSubstr("\"" + std::string(m.name) + "\"")) << m.name;
  }
}

// Each bound method that reaches the agent sends its pipe method with its arguments.
TEST_F(AppTest, BoundMethodsSendTheirPipeRequests) {
  agent.handler->status.ConnectionState = "connected";
  agent.handler->loginStatus.Authorized = true;
  agent.handler->farwayStatus.State = "active";
  agent.handler->logLines = {"a", "b"};
  agent.start();
  struct Case {
    std::string bound;
    Json args;
    std::string pipe;
    std::vector<std::string> pipeArgs;
  };
  const std::vector<Case> cases = {
      {"CancelUpdate", Json::array(), "CancelUpdate", {}},
      {"CheckForUpdate", Json::array(), "CheckForUpdate", {}},
      {"FarwayStatus", Json::array(), "FarwayStatus", {}},
      {"GetSettings", Json::array(), "GetSettings", {}},
      {"GetStatus", Json::array(), "GetStatus", {}},
      {"InstallUpdate", Json::array(), "InstallUpdate", {}},
      {"ListAccounts", Json::array(), "ListAccounts", {}},
      {"LoginStatus", Json::array(), "LoginStatus", {}},
      {"Logout", Json::array(), "Logout", {}},
      {"RefreshPolicy", Json::array(), "RefreshPolicy", {}},
      {"SelectExitNode", Json::array({"gw-exit-2"}), "SelectExitNode", {"gw-exit-2"}},
      {"SetExitNodeEnabled", Json::array({true}), "SetExitNodeEnabled", {"true"}},
      {"Start", Json::array(), "Start", {}},
      {"StartLogin", Json::array(), "StartLogin", {}},
      {"Stop", Json::array(), "Stop", {}},
      {"TailLogs", Json::array({50}), "GetLogs", {"50"}},
      {"ApplySettings", Json::array({"debug", nullptr, true, false}), "ApplySettings", {}},
  };
  for (const auto& c : cases) {
    auto r = callBound(*app, c.bound, c.args);
    ASSERT_TRUE(r) << c.bound << ": " << r.error().message();
    auto last = agent.handler->last();
    ASSERT_TRUE(last) << c.bound;
    EXPECT_EQ(last->method, c.pipe) << c.bound;
    EXPECT_EQ(last->args, c.pipeArgs) << c.bound;
  }
  // The records reach the page with the pipe's own keys.
  EXPECT_EQ((*callBound(*app, "GetStatus", Json::array()))["connection_state"], "connected");
  EXPECT_EQ((*callBound(*app, "LoginStatus", Json::array()))["authorized"], true);
  EXPECT_EQ((*callBound(*app, "FarwayStatus", Json::array()))["state"], "active");
  EXPECT_EQ(*callBound(*app, "TailLogs", Json::array({2})), "a\nb");
}

// A save the agent does not accept changes nothing, the start-at-logon entry included; one it
// accepts writes the entry.
TEST_F(AppTest, ApplySettingsWritesStartAtLogonOnlyOnceTheAgentAccepts) {
  agent.handler->errors.emplace("ApplySettings", Error("cannot clear TLS pins via IPC: remove them from the config file directly"));
  agent.start();
  auto st = app->ApplySettings("info", std::vector<std::string>{}, true, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot clear TLS pins via IPC: remove them from the config file directly");
  EXPECT_THAT(launchValues, ElementsAre());
  ASSERT_TRUE(agent.handler->lastSettings);
  EXPECT_EQ(agent.handler->lastSettings->LogLevel, "info");
  ASSERT_TRUE(agent.handler->lastSettings->TLSPins);
  EXPECT_TRUE(agent.handler->lastSettings->TLSPins->empty());
  EXPECT_EQ(agent.handler->lastSettings->LaunchOnStartup, true);
  EXPECT_EQ(agent.handler->lastSettings->AutoConnect, true);

  // Pins not given travel as null, which keeps the agent's pins.
  agent.handler->errors.clear();
  ASSERT_TRUE(app->ApplySettings("", std::nullopt, false, false));
  EXPECT_FALSE(agent.handler->lastSettings->TLSPins);
  EXPECT_THAT(launchValues, ElementsAre(false));

  // An agent that is not running takes nothing either.
  agent.stop();
  ASSERT_FALSE(app->ApplySettings("debug", std::nullopt, true, true));
  EXPECT_THAT(launchValues, ElementsAre(false));
}

// A switch the organisation decides comes from the page as null: the agent is sent no value
// for it, and this computer's start at logon is left as the agent's policy keeps it.
TEST_F(AppTest, ApplySettingsLeavesWhatThePageDoesNotGive) {
  agent.start();
  struct Case {
    Json launch, autoConnect;
    std::optional<bool> sentLaunch, sentAuto;
    std::vector<bool> written;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, std::nullopt, std::nullopt, {}},
      {nullptr, true, std::nullopt, true, {}},
      {false, nullptr, false, std::nullopt, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launch.dump() + " " + c.autoConnect.dump());
    launchValues.clear();
    auto r = callBound(*app, "ApplySettings", Json::array({"", nullptr, c.launch, c.autoConnect}));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(agent.handler->lastSettings);
    EXPECT_EQ(agent.handler->lastSettings->LogLevel, "");
    EXPECT_EQ(agent.handler->lastSettings->LaunchOnStartup, c.sentLaunch);
    EXPECT_EQ(agent.handler->lastSettings->AutoConnect, c.sentAuto);
    EXPECT_EQ(launchValues, c.written);
  }
}

// The agent took the save, but this computer's start at logon could not follow: the page
// hears what was saved and what was not, never a plain success.
TEST_F(AppTest, ApplySettingsTellsOfAStartAtLogonThatCouldNotFollow) {
  agent.start();
  launchError = Error("open Run key: create registry store: mkdir /home/ada/.config/Torvane: Permission denied");
  const struct {
    bool launch;
    std::string said;
  } cases[] = {
      {true, "settings saved, but Torvane will not start at logon: open Run key: create registry store: "
             "mkdir /home/ada/.config/Torvane: Permission denied"},
      {false, "settings saved, but Torvane will still start at logon: open Run key: create registry store: "
              "mkdir /home/ada/.config/Torvane: Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = callBound(*app, "ApplySettings", Json::array({"debug", nullptr, c.launch, false}));
    ASSERT_FALSE(r) << c.launch;
    EXPECT_EQ(r.error().message(), c.said);
    ASSERT_TRUE(agent.handler->lastSettings);
    EXPECT_EQ(agent.handler->lastSettings->LaunchOnStartup, c.launch) << "the agent has the save";
    EXPECT_EQ(launchValues.back(), c.launch);
  }
  auto st = app->ApplySettings("", std::nullopt, true, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), ErrStartAtLogonNotSet)) << st.error().message();
}

// An agent that hangs: every caller, also those queued behind another on the one
// connection (which may find it closed by the one that gave up on it), is told that the
// service did not answer in time, not what became of the connection.
TEST_F(AppTest, AHungAgentDidNotAnswerInTime) {
  agent.start();
  ASSERT_TRUE(app->call(ipc::method::GetStatus));
  agent.handler->hold.insert("GetStatus");
  std::vector<std::string> told(3);
  {
    std::vector<std::jthread> callers;
    for (auto& t : told) {
      callers.emplace_back([&] {
        auto r = app->call(ipc::method::GetStatus);
        t = r ? "answered" : r.error().message();
      });
    }
  }
  agent.handler->release();
  for (const auto& t : told) EXPECT_EQ(t, "the Torvane service did not answer in time");
}

TEST_F(AppTest, StoppedAgentGivesTheDialErrorWithoutRetry) {
  auto r = app->call(ipc::method::GetStatus);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("dial pipe: "));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("reconnect failed")));
}

TEST_F(AppTest, RestartedAgentIsReachedOnANewConnection) {
  agent.start();
  ASSERT_TRUE(app->call(ipc::method::GetStatus));
  agent.stop();
  agent.start();
  auto r = app->call(ipc::method::GetStatus);
  ASSERT_TRUE(r) << r.error().message();
  // The old connection's request never reached the new agent; the retry did.
  EXPECT_EQ(agent.count("GetStatus"), 2);
  ASSERT_TRUE(app->call(ipc::method::GetStatus));
  EXPECT_EQ(agent.count("GetStatus"), 3);
}

TEST_F(AppTest, RefusedRequestIsSentTwiceAndTheSecondAnswerReturned) {
  agent.handler->errors.emplace("Stop", Error("disconnect blocked by device policy"));
  agent.start();
  auto st = app->call(ipc::method::Stop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disconnect blocked by device policy");
  EXPECT_EQ(agent.count("Stop"), 2);
}

// A user the agent turns away is told, on every call the pages make, whom it admits and
// what to do, instead of the connection it closed. Root, whom no access list of the agent's
// turns away, gets the failure as it came.
TEST(AppRefused, AUserTheAgentTurnsAwayIsToldWhoMayConnect) {
  testing::ScriptedAgent agent;
  torvane::testing::ScopedEnv onlyAnother{ipc::EnvIPCSDDL, fmt::format("D:(A;;GA;;;{})", ::geteuid() + 1)};
  agent.start();
  const std::string told = std::string(ipcclient::kWhoMayConnect) + ": " + std::string(kRefusedRemedy);
  for (bool root : {false, true}) {
    AppOptions o;
    o.dial = agent.dialOptions();
    o.runningAsRoot = [root] { return root; };
    App app(o);
    for (const char* method : {"GetStatus", "LoginStatus", "Start", "Stop"}) {
      auto r = callBound(app, method, Json::array());
      ASSERT_FALSE(r) << method;
      if (root) {
        EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("accepts connections"))) << method;
      } else {
        EXPECT_EQ(r.error().message(), told) << method;
      }
    }
  }
  EXPECT_EQ(agent.handler->calls().size(), 0u);
  // The pages know the line by these words of it.
  auto frame = findAsset("assets/frame.js");
  ASSERT_TRUE(frame);
  EXPECT_THAT(std::string(frame->bytes), HasSubstr("\"accepts connections only from\""));
  EXPECT_THAT(told, HasSubstr("accepts connections only from"));
}

// A user who is not root, kept from the agent's socket by a folder on its way (the demo's
// program data is root's alone), is told that folder: the agent never saw the connection, so
// whom it admits is not the cause, and joining its group would not help. With the folders
// open, the agent's own refusal is told as before.
TEST(AppRefused, AUserAFolderKeepsFromTheSocketIsToldThatFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  testing::ScriptedAgent agent;
  agent.start();
  const std::string folder = files::dirName(agent.path());
  const std::string byFolder = fmt::format(
      "dial pipe: connect {}: permission denied: the folder {} on its way does not let this user in: {}", agent.path(),
      folder, kFolderRemedy);
  const std::string byAgent = std::string(ipcclient::kWhoMayConnect) + ": " + std::string(kRefusedRemedy);
  for (const auto& [mode, told] : {std::pair{mode_t{0700}, byFolder}, std::pair{mode_t{0755}, byAgent}}) {
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    // 0: told as expected; 1: the call went through; 2: told something else (printed).
    const int rc = platform::testing::runAsUser(65534, 65534, {}, [&, told = told] {
      AppOptions o;
      o.dial = agent.dialOptions();
      App app(o);
      auto r = callBound(app, "GetStatus", Json::array());
      if (r) return 1;
      if (r.error().message() == told) return 0;
      std::fprintf(stderr, "told: %s\n", r.error().message().c_str());
      return 2;
    });
    EXPECT_EQ(rc, 0) << "folder mode " << std::oct << mode << ", expected: " << told;
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(agent.handler->calls().size(), 0u);
  // The pages know both lines by these words of theirs.
  auto frame = findAsset("assets/frame.js");
  ASSERT_TRUE(frame);
  EXPECT_THAT(std::string(frame->bytes), HasSubstr("\"does not let this user in\""));
}

TEST_F(AppTest, AgentGoneAfterAFailureGivesTheReconnectError) {
  agent.handler->errors.emplace("Start", Error("connect blocked by device policy"));
  agent.start();
  ASSERT_TRUE(app->call(ipc::method::GetStatus));
  agent.handler->hold.insert("Start");
  std::thread stopper([&] {
    EXPECT_TRUE(agent.handler->entered("Start", std::chrono::seconds(20)));
    agent.stop();
  });
  auto st = app->call(ipc::method::Start);
  agent.handler->release();
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("reconnect failed: dial pipe: "));
  EXPECT_THAT(st.error().message(), HasSubstr("(original: "));
}

// When the retry also gave up on its answer, that answer is still coming on the client's
// connection; the next call must get its own.
TEST_F(AppTest, ACallAfterTwoTimedOutAttemptsGetsItsOwnAnswer) {
  agent.handler->status.ConnectionState = "connected";
  agent.handler->loginStatus.Authorized = true;
  agent.handler->hold.insert("GetStatus");
  agent.start();
  auto r = app->ipcCall(std::chrono::milliseconds(200),
                        [](const Context& ctx, ipcclient::Client& c) { return c.GetStatus(ctx); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") == 2; }, std::chrono::seconds(10)));
  agent.handler->release();
  auto login = app->call(ipc::method::LoginStatus);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_TRUE(login->Authorized);
  auto status = app->call(ipc::method::GetStatus);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->ConnectionState, "connected");
}

// One caller gives up on a slow request and reconnects while another's requests wait on the
// same connection: they are not lost with the connection the first one left, and their
// answers are their own.
TEST_F(AppTest, ACallersTimeOutLeavesAnotherCallersRequestsAlone) {
  agent.handler->status.ConnectionState = "connected";
  agent.handler->hold.insert("Stop");
  agent.start();
  struct Case {
    std::string name;
    std::function<std::string()> call;  // the state the agent reported, or what went wrong
  };
  const std::vector<Case> cases = {
      {"a page's status",
       [&] {
         auto s = app->call(ipc::method::GetStatus);
         return s ? s->ConnectionState : s.error().message();
       }},
      {"a diagnostics collection",
       [&] {
         auto c = app->collectBundle(10);
         if (!c) return c.error().message();
         if (!c->bundle.Errors.empty()) return text::join(c->bundle.Errors, "; ");
         return c->bundle.Status ? c->bundle.Status->ConnectionState : std::string("no status");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app->call(ipc::method::GetStatus));
    const int statusBefore = agent.count("GetStatus");
    const int stopsBefore = agent.count("Stop");
    std::string stopTold, told;
    {
      std::jthread stopper([&] {
        auto st = app->ipcCall(500ms, [](const Context& ctx, ipcclient::Client& cl) { return cl.Stop(ctx); });
        stopTold = st ? "answered" : st.error().message();
      });
      ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("Stop") > stopsBefore; }, 20s));
      // Queued on the connection behind the Stop the agent sits on.
      told = c.call();
    }
    EXPECT_EQ(told, "connected");
    EXPECT_EQ(stopTold, "the Torvane service did not answer in time");
    // Sent once: the connection the first caller gave up on never carried it.
    EXPECT_EQ(agent.count("GetStatus") - statusBefore, 1);
  }
  agent.handler->release();
}

// Callers from several threads share the one client; all get their answers.
TEST_F(AppTest, ConcurrentCallersShareOneClient) {
  agent.handler->status.ConnectionState = "connected";
  agent.start();
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      for (int k = 0; k < 10; k++) good += app->call(ipc::method::GetStatus).has_value() ? 1 : 0;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(agent.count("GetStatus"), 80);
}

// Callers that all fail on the old connection after a restart share the one replacement:
// none closes the client another has just opened, so every caller gets its answer.
TEST_F(AppTest, ConcurrentCallersAfterARestartAllGetAnswers) {
  agent.start();
  ASSERT_TRUE(app->call(ipc::method::GetStatus));
  agent.stop();
  agent.start();
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  std::vector<std::string> errors;
  std::mutex mu;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      auto r = app->call(ipc::method::GetStatus);
      if (r) {
        good++;
      } else {
        std::lock_guard lk(mu);
        errors.push_back(r.error().message());
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 8) << (errors.empty() ? "" : errors.front());
}

TEST_F(AppTest, WrongArgumentsAreRefusedBeforeTheAgent) {
  agent.start();
  struct Case {
    std::string method;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SelectExitNode", Json::array(), "missing argument 1 (exit node id)"},
      {"SetExitNodeEnabled", Json::array({"yes"}), "argument 1 (enabled) has the wrong type"},
      {"TailLogs", Json::array({1.5}), "argument 1 (line count) has the wrong type"},
      {"ApplySettings", Json::array({"info", Json::array({1}), true, true}), "argument 2 (pins) has the wrong type"},
      {"ApplySettings", Json::array({"info", nullptr, "on", true}), "argument 3 (launch on startup) has the wrong type"},
      {"ApplySettings", Json::array({"info", nullptr, true}), "missing argument 4 (auto connect)"},
      {"NoSuchMethod", Json::array(), "no bound method \"NoSuchMethod\""},
  };
  for (const auto& c : cases) {
    auto r = callBound(*app, c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(agent.handler->calls().empty());
}

TEST(TailLogs, JoinsLinesUpToTheLimit) {
  const std::string hundred(100, 'x');
  std::vector<std::string> many(200, hundred);
  std::string want;
  for (int i = 0; i < 80; i++) want += hundred + "\n";
  want += "\n...";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"one", {"a"}, "a"},
      {"several", {"a", "b", "c"}, "a\nb\nc"},
      {"over the limit", many, want},
      {"the last line crosses the limit", {std::string(8001, 'y')}, std::string(8001, 'y') + "\n..."},
  };
  for (const auto& c : cases) EXPECT_TRUE(tailLogsText(c.lines) == c.want) << c.name;
}

TEST(FirstRun, Decisions) {
  ipc::LoginStatusResult in;
  in.Authorized = true;
  ipc::LoginStatusResult out;
  ipc::StatusResult fine;
  ipc::StatusResult denied;
  denied.AccessDenied = true;
  const Error down("dial pipe: no such file");
  using L = Result<ipc::LoginStatusResult>;
  using S = Result<ipc::StatusResult>;
  struct Case {
    std::string name;
    Duration elapsed;
    L login;
    S status;
    FirstRun want;
  };
  const std::vector<Case> cases = {
      {"agent unreachable early", 9s, L(std::unexpected(down)), S(std::unexpected(down)), FirstRun::Continue},
      {"agent unreachable for 10 s", 10s, L(std::unexpected(down)), S(std::unexpected(down)), FirstRun::Show},
      {"signed out", 0s, L(out), S(fine), FirstRun::Show},
      {"signed in, access", 0s, L(in), S(fine), FirstRun::End},
      {"signed in, access denied", 0s, L(in), S(denied), FirstRun::Show},
      {"signed in, status failed", 0s, L(in), S(std::unexpected(down)), FirstRun::End},
  };
  for (const auto& c : cases) EXPECT_EQ(firstRunDecision(c.elapsed, c.login, c.status), c.want) << c.name;
}

TEST(Version, Display) {
  EXPECT_EQ(versionDisplay("1.4.2", "dev"), "v1.4.2-DEV");
  EXPECT_EQ(versionDisplay("1.4.2", "production"), "v1.4.2");
  EXPECT_EQ(versionDisplay("1.4.2", "Dev"), "v1.4.2");
  AppOptions o;
  o.buildMode = "production";
  App app(o);
  const Json j = toJson(app.GetVersion());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "build_mode", "display", "commit", "build_date", "platform"));
  EXPECT_EQ(j["build_mode"], "production");
  EXPECT_EQ(j["display"], "v" + j["version"].get<std::string>());
}

TEST_F(AppTest, WindowMethods) {
  testing::RecordingShell shell;
  // Before start-up there is no window to act on.
  app->ShowWindow();
  app->ShowWindowPath("login.html");
  EXPECT_TRUE(shell.events().empty());

  auto [ctx, cancel] = withCancel(Context::background());
  agent.handler->loginStatus.Authorized = true;  // the first-run check shows nothing
  agent.start();
  app->startup(&shell, ctx);
  ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") >= 1; }));
  app->ShowWindow();
  EXPECT_THAT(shell.events(), ElementsAre("show", "top:1", "top:0"));
  shell.clear();
  app->ShowWindowPath("   ");
  EXPECT_THAT(shell.events(), ElementsAre("show", "top:1", "top:0"));
  shell.clear();
  app->ShowWindowPath("settings.html?section=preferences");
  EXPECT_THAT(shell.events(),
              ElementsAre("show", "top:1", "top:0", "script:window.location.href = \"settings.html?section=preferences\";"));
  shell.clear();
  app->ShowWindowPath("x\"; alert(1); \"");
  EXPECT_EQ(shell.events().back(), "script:window.location.href = \"x\\\"; alert(1); \\\"\";");
  shell.clear();
  app->HideWindow();
  app->Quit();
  EXPECT_THAT(shell.events(), ElementsAre("hide", "quit"));
  cancel();
  app->shutdown();
}

// The start-up rule as the first-run task applies it against an agent.
TEST_F(AppTest, FirstRunShowsTheWindowToASignedOutUserAtOnce) {
  testing::RecordingShell shell;
  agent.start();
  auto [ctx, cancel] = withCancel(Context::background());
  app->startup(&shell, ctx);
  ASSERT_TRUE(torvane::testing::eventually([&] { return !shell.events().empty(); })) << "no window shown";
  EXPECT_EQ(shell.events().front(), "show");
  EXPECT_EQ(agent.count("LoginStatus"), 1);
  cancel();
  app->shutdown();
}

TEST_F(AppTest, FirstRunShowsNothingToASignedInUserWithAccess) {
  testing::RecordingShell shell;
  agent.handler->loginStatus.Authorized = true;
  agent.start();
  auto [ctx, cancel] = withCancel(Context::background());
  app->startup(&shell, ctx);
  ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") == 1; }));
  cancel();
  app->shutdown();
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(agent.count("LoginStatus"), 1);
}

}  // namespace
}  // namespace torvane::desktop
