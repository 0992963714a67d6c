#include "apps/desktop/tray_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "apps/desktop/agent_testing.hpp"
#include "apps/desktop/bridge.hpp"
#include "apps/desktop/openfolder.hpp"
#include "apps/desktop/shell_testing.hpp"
#include "apps/desktop/tray/tray_fetch.hpp"
#include "internal/base/testing.hpp"

namespace torvane::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::chrono_literals;

class TrayLinkTest : public ::testing::Test {
 protected:
  testing::ScriptedAgent agent;
  testing::RecordingShell window;
  std::unique_ptr<App> app;
  std::unique_ptr<TrayLink> link;
  std::pair<Context, CancelFunc> life = withCancel(Context::background());

  void SetUp() override {
    AppOptions o;
    o.dial = agent.dialOptions();
    o.setLaunchOnStartup = [](bool) { return ok(); };
    app = std::make_unique<App>(o);
    link = std::make_unique<TrayLink>(*app);
  }
  void TearDown() override {
    life.second();
    app->shutdown();
  }
  // Shows the window without the first-run check deciding anything the test looks at.
  void openWindow() {
    agent.handler->loginStatus.Authorized = true;
    app->startup(&window, life.first);
    ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") >= 1; }, 10s)) << "first-run check did not run";
    window.clear();
  }

  Status stop() {
    return link->callAgent(3s, [](const Context& ctx, ipcclient::Client& c) { return c.Stop(ctx); });
  }
};

// The tray's calls get the App's routine: a refusal or a broken connection is tried once
// more on a fresh connection, and the second answer is final.
TEST_F(TrayLinkTest, CallsAreRetriedOnceOnAFreshConnection) {
  struct Case {
    std::string name;
    bool refuse;
    bool restartAgent;
    bool wantOK;
    int wantRequests;
  };
  const std::vector<Case> cases = {
      {"answered", false, false, true, 1},
      {"refused twice", true, false, false, 2},
      {"agent restarted", false, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.handler->errors.clear();
    if (c.refuse) agent.handler->errors.emplace("Stop", Error("disconnect blocked by device policy"));
    agent.start();
    ASSERT_TRUE(stop() || c.refuse);  // the connection exists before the case
    const int before = agent.count("Stop");
    if (c.restartAgent) {
      agent.stop();
      agent.start();
    }
    auto st = stop();
    EXPECT_EQ(bool(st), c.wantOK) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_EQ(st.error().message(), "disconnect blocked by device policy");
    }
    // A request on the connection the restart broke never reached the agent.
    EXPECT_EQ(agent.count("Stop") - before, c.wantRequests);
    agent.stop();
  }
}

// The poll, the clicks and the notification task call at the same time over one client.
TEST_F(TrayLinkTest, ConcurrentCallersAllGetTheirAnswers) {
  agent.handler->status.ConnectionState = "connected";
  agent.start();
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto st = link->callAgent(3s, [](const Context& ctx, ipcclient::Client& c) -> Status {
          auto s = c.GetStatus(ctx);
          if (!s) return fail(s.error());
          if (s->ConnectionState != "connected") return fail(Error("wrong answer"));
          return ok();
        });
        if (st) good++;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 40);
}

// The tray's readings for a user the agent turns away, taken while the pages call the agent
// over the same client: each says the user has no access, none that the agent is not there.
TEST_F(TrayLinkTest, ARefusedUsersTraySaysSoWhileThePagesCallToo) {
  torvane::testing::ScopedEnv onlyAnother{ipc::EnvIPCSDDL, fmt::format("D:(A;;GA;;;{})", ::geteuid() + 1)};
  agent.start();
  std::atomic<bool> done{false};
  // The pages stop with the tray's readings, or at a limit of their own if those hang.
  const auto pagesLimit = std::chrono::steady_clock::now() + 60s;
  std::vector<std::jthread> pages;
  for (const char* method : {"GetStatus", "LoginStatus", "GetSettings"}) {
    pages.emplace_back([&, method] {
      while (!done && std::chrono::steady_clock::now() < pagesLimit) (void)callBound(*app, method, json::Json::array());
    });
  }
  tray::trayStatusFetcher fetcher(systemClock());
  std::map<std::string, int> titles;
  for (int i = 0; i < 40; ++i) titles[fetcher.fetchSnapshot(*link).first.StatusTitle]++;
  done = true;
  pages.clear();
  EXPECT_THAT(titles, ElementsAre(Pair("No access to the service", 40)));
}

TEST_F(TrayLinkTest, WindowCommandsNeedTheWindow) {
  std::vector<std::string> opened;
  auto saved = startProgramHook;
  startProgramHook = [&](const std::string& prog, const std::vector<std::string>& args) -> Status {
    opened.push_back(prog + " " + (args.empty() ? "" : args.back()));
    return ok();
  };
  agent.start();

  // Before the start-up hook there is no window: nothing shown, clear errors.
  link->ShowWindowPath("index.html");
  EXPECT_TRUE(window.events().empty());
  auto copied = link->CopyText("100.64.0.7");
  ASSERT_FALSE(copied);
  EXPECT_THAT(copied.error().message(), HasSubstr("no window"));
  auto browsed = link->OpenURL("https://console.torvane.example");
  ASSERT_FALSE(browsed);
  EXPECT_THAT(browsed.error().message(), HasSubstr("no window"));
  EXPECT_FALSE(link->OpenConsole());
  EXPECT_TRUE(opened.empty());

  openWindow();
  link->ShowWindowPath("settings.html?section=preferences");
  EXPECT_THAT(window.events(), ElementsAre("show", "top:1", "top:0",
                                           "script:window.location.href = \"settings.html?section=preferences\";"));
  ASSERT_TRUE(link->CopyText("100.64.0.7"));
  EXPECT_EQ(window.clipboard, "100.64.0.7");
  ASSERT_TRUE(link->OpenURL("https://console.torvane.example"));
  EXPECT_FALSE(link->OpenURL("file:///etc/passwd"));
  // The tray's console is the one the pages open (their tests expect this address too).
  ASSERT_TRUE(link->OpenConsole());
  EXPECT_THAT(opened, ElementsAre("xdg-open https://console.torvane.example", "xdg-open https://console.torvane.net"));
  startProgramHook = saved;
}

// Quit from the tray's menu stops the tray before the window's loop is asked to end.
TEST_F(TrayLinkTest, QuitStopsTheTrayThenTheWindow) {
  agent.start();
  openWindow();
  std::vector<std::string> order;
  app->stopTray.set([&] { order.push_back("tray stopped, window events: " + std::to_string(window.events().size())); });
  link->Quit();
  EXPECT_THAT(order, ElementsAre("tray stopped, window events: 0"));
  EXPECT_THAT(window.events(), ElementsAre("quit"));
  app->stopTray.set(nullptr);
}

// The start-up hook starts the other parts' tasks with the shell's context; they end with it.
TEST_F(TrayLinkTest, StartupStartsTheTasksOfOtherPartsWithTheShellContext) {
  std::atomic<bool> started{false}, ended{false};
  AppOptions o;
  o.dial = agent.dialOptions();
  o.setLaunchOnStartup = [](bool) { return ok(); };
  o.startTasks = [&](App& a, const Context& ctx) {
    a.go([&, ctx] {
      started = true;
      (void)ctx.waitFor(20s);
      ended = true;
    });
  };
  app = std::make_unique<App>(o);
  agent.handler->loginStatus.Authorized = true;
  agent.start();
  app->startup(&window, life.first);
  ASSERT_TRUE(torvane::testing::eventually([&] { return started.load(); }, 10s)) << "task not started";
  EXPECT_FALSE(ended.load());
  life.second();
  app->shutdown();
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace torvane::desktop
