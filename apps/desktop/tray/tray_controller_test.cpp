#include "apps/desktop/tray/tray_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "apps/desktop/tray/shell_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

namespace torvane::tray {
namespace {

trayMenuLayout withExits(size_t n) {
  trayMenuLayout l;
  l.StatusTitle = "Connected";
  l.ToggleTitle = "Disconnect";
  l.ToggleEnabled = true;
  l.ExitRootEnabled = n > 0;
  for (size_t i = 0; i < n; ++i) l.ExitNodes.push_back({"id" + std::to_string(i), "Exit " + std::to_string(i), i == 0});
  return l;
}

TEST(TrayMenuPlan, FirstOpeningAppliesEverythingSecondNothing) {
  trayMenuLayout initial;
  initial.StatusTitle = "Starting…";
  initial.ToggleTitle = "Connect";
  auto first = planMenu(initial, trayMenuLayout{}, false);
  ASSERT_TRUE(first.status);
  EXPECT_EQ(*first.status, "Starting…");
  EXPECT_EQ(first.detail, std::optional<std::string>(""));
  EXPECT_EQ(first.device, std::optional<std::string>(""));
  EXPECT_TRUE(first.toggleTitle && first.toggleEnabled && first.exitRootEnabled && first.exitToggle);
  EXPECT_EQ(first.slots.size(), kMaxExitSlots) << "every slot hidden on the first opening";
  for (const auto& s : first.slots) EXPECT_FALSE(s.show);

  auto second = planMenu(initial, initial, true);
  EXPECT_FALSE(second.status || second.detail || second.device || second.toggleTitle || second.toggleEnabled ||
               second.exitRootEnabled || second.exitToggle);
  EXPECT_TRUE(second.slots.empty());
}

TEST(TrayMenuPlan, FewerExitsHideOnlyTheSlotsThatWereShown) {
  auto five = withExits(5);
  auto three = withExits(3);
  three.ExitNodes[1].Checked = true;
  auto c = planMenu(three, five, true);
  std::vector<std::pair<size_t, bool>> touched;
  for (const auto& s : c.slots) touched.emplace_back(s.index, s.show);
  EXPECT_EQ(touched, (std::vector<std::pair<size_t, bool>>{{1, true}, {3, false}, {4, false}}));
}

TEST(TrayMenuPlan, TitlesAreCut) {
  auto l = withExits(1);
  l.StatusTitle = std::string(80, 's');
  l.DetailTitle = std::string(80, 'd');
  l.ExitNodes[0].Title = std::string(70, 'e');
  auto c = planMenu(l, trayMenuLayout{}, false);
  EXPECT_EQ(*c.status, std::string(71, 's') + "…");
  EXPECT_EQ(*c.detail, std::string(71, 'd') + "…");
  EXPECT_EQ(c.slots[0].title, std::string(63, 'e') + "…");
}

// The controller over the real pipe server with a scripted agent. No toolkit loop runs
// here, so the item's changes stay queued; the agent's side shows what the controller did.
class ControllerTest : public ::testing::Test {
 protected:
  files::TempDir tmp{"tray-controller"};
  // The icon files stay in the test's folder.
  torvane::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  torvane::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", tmp.path()};
  testing::PipeAgent pipe{tmp.file("agent.sock")};
  ipc::FakeHandler* agent = pipe.handler.get();
  testing::SocketShell shellObj{pipe.socketPath, true};
  testing::SocketShell* shell = &shellObj;
  testing::RecordingNotifier notifier;
  FakeClock clock;

  void SetUp() override {
    ASSERT_TRUE(pipe.started) << pipe.started.error().message();
    agent->status.ConnectionState = "disconnected";
    agent->loginStatus.Authorized = true;
  }
  size_t count(const std::string& method) { return pipe.count(method); }
};

TEST_F(ControllerTest, ConnectBeforeTheFirstPollIsUnreachable) {
  trayController c(*shell, notifier, clock, "host");
  c.handleToggle(true);
  EXPECT_EQ(notifier.shown(), std::vector<std::string>{"Torvane: Agent service unreachable"});
  EXPECT_EQ(count("Start"), 0u);
}

TEST_F(ControllerTest, AHungConnectStopsPollsUntilItsGuardExpires) {
  trayController c(*shell, notifier, clock, "host");
  c.refresh();
  agent->hold.insert("Start");
  std::thread click([&] { c.handleToggle(true); });
  std::optional<std::thread> poll;
  // Whatever fails below, the agent lets go and both tasks are joined.
  struct Joiner {
    ipc::FakeHandler& agent;
    std::thread& click;
    std::optional<std::thread>& poll;
    ~Joiner() {
      agent.release();
      click.join();
      if (poll) poll->join();
    }
  } joiner{*agent, click, poll};
  ASSERT_TRUE(agent->entered("Start", 20s)) << "the click never reached the agent";
  const size_t before = count("GetStatus");
  c.refresh();
  EXPECT_EQ(count("GetStatus"), before) << "a poll ran while the connect was in flight";
  c.handleToggle(true);
  EXPECT_EQ(count("Start"), 1u) << "a second click overlapped the first";

  clock.advance(kToggleGuard + 1s);
  poll.emplace([&] { c.refresh(); });
  EXPECT_TRUE(torvane::testing::eventually([&] { return count("GetStatus") > before; }, 20s))
      << "polls did not resume once the guard expired";
}

}  // namespace
}  // namespace torvane::tray
