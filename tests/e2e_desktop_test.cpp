// Torvane against the lab's real agent, as a user meets it on a desktop of the test's own
// (Xvfb and a private session bus with a panel's watcher and a notification daemon): signed
// out, the window shows at once; signed in through kelvoctl, the notification-area item's
// menu follows the agent and its disconnect and connect act on it, with their
// notifications; so do the page's buttons; while the agent is stopped the page shows no
// connection; a new Torvane for a signed-in user with access starts with no window. Root
// only (the lab's namespaces); skips without them or without Xvfb.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <list>
#include <sstream>

#include "apps/desktop/tray/e2e/panel_testing.hpp"
#include "apps/desktop/tray/notifications.hpp"
#include "apps/desktop/xsession_testing.hpp"
#include "internal/base/files.hpp"
#include "tests/lab/lab.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 60s;
constexpr auto kWindowLimit = 20s;
constexpr const char* kWindowTitle = "Torvane Network";
// The dashboard shows Connect or Disconnect in one place (fixed row heights keep it there),
// and the status bar's dot at its left end. In the 960 by 600 window.
constexpr int kButtonX = 194, kButtonY = 265;
constexpr int kStatusDotX = 18, kStatusDotY = 584;
constexpr const char* kConnectedDot = "#16a34a";
// Neither connected nor not: the agent cannot be reached.
constexpr const char* kUnknownDot = "#6b7280";
constexpr const char* kConnectColour = "#2f81f7";
constexpr const char* kDisconnectColour = "#2a2a2a";

TEST(DesktopLabE2E, WindowFollowsTheAgentAndActsOnIt) {
  TORVANE_NETNS_REQUIRE();
  if (auto why = desktop::testing::xsessionUnavailable()) GTEST_SKIP() << *why;
  lab::Options o;
  o.wardendPath = WARDEND_PATH;
  o.deviceSignIn = true;
  auto built = lab::Lab::build(o);
  ASSERT_TRUE(built) << built.error().message();
  lab::Lab& l = **built;
  ASSERT_TRUE(l.startAgent()) << l.trail();

  files::TempDir dir("desktop-lab");
  desktop::testing::XSession session;
  auto started = session.start(dir.path());
  ASSERT_TRUE(started) << started.error().message();
  // The panel and the notification daemon are on the bus before the program starts.
  tray::testing::Panel panel(session.busAddress());
  ASSERT_TRUE(lab::Lab::waitFor([&] { return panel.ready(); }, kWindowLimit, "the panel's watcher"));
  tray::testing::NotificationSink notes;
  auto sink = notes.start(panel, session.env(), dir.path());
  ASSERT_TRUE(sink) << sink.error().message();
  std::list<process::Child> programs;
  auto launch = [&](const std::string& log) -> process::Child& {
    process::Child::SpawnOptions so;
    so.env = session.env();
    // The agent's socket follows its program-data folder, as for kelvoctl.
    so.env.push_back("PROGRAMDATA=" + l.programData());
    so.env.push_back("TORVANE_IPC_SOCKET=");
    // The item's icon files stay in the test's folder.
    so.env.push_back("TMPDIR=" + dir.path());
    // The page's console lines join the program's log, for a failure's story.
    so.env.push_back("TORVANE_WEB_CONSOLE=1");
    so.logFile = l.logDir() + "/" + log;
    auto c = process::Child::spawn(TORVANE_PATH, {}, so);
    EXPECT_TRUE(c) << c.error().message();
    programs.push_back(std::move(*c));
    return programs.back();
  };
  auto torvaneLog = [&](const std::string& log) { return files::readFile(l.logDir() + "/" + log).value_or(""); };
  auto connected = [](const ipc::StatusResult& s) { return s.Connected && s.ConnectionState == "connected"; };
  auto disconnected = [](const ipc::StatusResult& s) { return !s.Connected; };

  // Signed out: the window at once.
  auto& first = launch("torvane-1.log");
  ASSERT_TRUE(lab::Lab::waitFor([&] { return !session.visibleWindow(kWindowTitle).empty(); }, kWindowLimit,
                                "the window for a signed-out user"))
      << torvaneLog("torvane-1.log") << l.trail();

  std::ostringstream shown;
  ASSERT_TRUE(l.signInWithKelvoctl(KELVOCTL_PATH, kConnectLimit, shown)) << shown.str() << l.trail();
  ASSERT_TRUE(l.waitForStatus(connected, kConnectLimit, "connected after the sign-in")) << l.trail();
  // The disconnected notice below needs the notification watcher to have read the connected
  // state. It tells the connect when it read another state first; when its first reading was
  // already the connected one no notice comes, and a few of its polls pass instead.
  (void)lab::Lab::waitFor([&] { return notes.notified("Torvane Connected"); }, 5 * tray::kNotifyPollEvery,
                          "the watcher's reading of the connect");

  // The item registered with the panel at start; its menu follows the agent and acts on it.
  ASSERT_TRUE(panel.waitForItem(kWindowLimit)) << torvaneLog("torvane-1.log");
  EXPECT_EQ(panel.itemProperty("Id"), "Torvane");
  tray::testing::MenuNode menu;
  ASSERT_TRUE(panel.menuShows([](const tray::testing::MenuNode& m) { return m.find("Disconnect") && m.findPrefix("Connected"); },
                              &menu))
      << torvaneLog("torvane-1.log");
  EXPECT_TRUE(menu.find("Disconnect")->enabled);
  ASSERT_TRUE(panel.click(menu.find("Disconnect")->id));
  ASSERT_TRUE(l.waitForStatus(disconnected, kConnectLimit, "disconnected from the tray")) << l.trail();
  ASSERT_TRUE(panel.menuShows([](const tray::testing::MenuNode& m) { return m.find("Connect") && m.findPrefix("Disconnected"); },
                              &menu))
      << torvaneLog("torvane-1.log");
  EXPECT_TRUE(lab::Lab::waitFor(
      [&] { return notes.notified("Torvane Disconnected") && notes.notified("Tunnel has been disconnected"); },
      kWindowLimit, "the disconnected notification"))
      << notes.shown();
  ASSERT_TRUE(panel.click(menu.find("Connect")->id));
  ASSERT_TRUE(l.waitForStatus(connected, kConnectLimit, "connected from the tray")) << l.trail();
  // The watcher tells a connect only after it has seen another state: the sign-in's connect
  // may come before its first reading, the tray's never does (within the cooldown, one
  // notice covers both).
  EXPECT_TRUE(lab::Lab::waitFor([&] { return notes.notified("Torvane Connected"); }, kWindowLimit,
                                "the connected notification"))
      << notes.shown();
  EXPECT_TRUE(panel.menuShows([](const tray::testing::MenuNode& m) { return m.find("Disconnect") && m.findPrefix("Connected"); }))
      << torvaneLog("torvane-1.log");

  // The page's buttons act on the agent through the bridge and the pipe. Each is clicked once
  // the dashboard paints it (its colour beside the label), after the sign-in page moved on.
  auto buttonShows = [&](const char* colour, const char* what, std::string* seen) {
    return lab::Lab::waitFor(
        [&] { return session.screenshot(l.logDir() + "/desktop-button.png", kButtonX - 120, kButtonY, seen).has_value() &&
                     *seen == colour; },
        kWindowLimit, what);
  };
  // Presses the page's button showing `colour` until the agent meets `after`. Under load a
  // click can be lost between the X server and the web process, or the page's call fail and
  // the button come back: it is pressed again, at most three times, and only while the agent
  // is still in the old state and the page offers the same button again, so a slow but taken
  // click is never doubled.
  auto press = [&](const char* colour, const std::function<bool(const ipc::StatusResult&)>& after,
                   const char* what) -> Status {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      std::string seen;
      if (!buttonShows(colour, what, &seen)) break;  // the page moved on: a press was taken
      if (auto now = l.agentStatus(); now && after(*now)) return ok();
      // Both buttons sit in one place: the pointer leaves it first, since a move to where it
      // already is never completes.
      (void)session.xdotool({"mousemove", "0", "0"});
      if (auto clicked = session.click(kButtonX, kButtonY); !clicked) return clicked;
      if (l.waitForStatus(after, 20s, what)) return ok();
      std::cerr << "press " << attempt << " for " << what << " not taken yet\n";
    }
    return l.waitForStatus(after, kConnectLimit, what);
  };
  ASSERT_TRUE(press(kDisconnectColour, disconnected, "disconnected by the page"))
      << torvaneLog("torvane-1.log") << l.trail();
  ASSERT_TRUE(press(kConnectColour, connected, "connected by the page")) << torvaneLog("torvane-1.log") << l.trail();
  // The page shows the agent's connected state: the status bar's dot turns green, and
  // Disconnect is offered again. The picture is kept for a person to look at.
  std::string colour;
  EXPECT_TRUE(lab::Lab::waitFor(
      [&] { return session.screenshot(l.logDir() + "/desktop-connected.png", kStatusDotX, kStatusDotY, &colour).has_value() &&
                   colour == kConnectedDot; },
      kWindowLimit, "the connected state on the page"))
      << colour;
  std::string seen;
  EXPECT_TRUE(buttonShows(kDisconnectColour, "Disconnect offered again", &seen)) << seen;

  // The agent goes away: the page claims no connection it cannot know about (the status
  // bar's dot turns from green to the neutral grey, Connect takes Disconnect's place), and
  // follows the agent again once it is back and connected.
  auto dotShows = [&](const char* want, const char* what) {
    return lab::Lab::waitFor(
        [&] { return session.screenshot(l.logDir() + "/desktop-dot.png", kStatusDotX, kStatusDotY, &colour).has_value() &&
                     colour == want; },
        kWindowLimit, what);
  };
  ASSERT_TRUE(l.stopAgent()) << l.trail();
  EXPECT_TRUE(dotShows(kUnknownDot, "no connection shown without the agent")) << colour << "\n" << torvaneLog("torvane-1.log");
  EXPECT_TRUE(buttonShows(kConnectColour, "Connect in Disconnect's place without the agent", &seen)) << seen;
  ASSERT_TRUE(l.startAgent()) << l.trail();
  ASSERT_TRUE(l.waitForStatus(connected, kConnectLimit, "connected after the agent's restart")) << l.trail();
  EXPECT_TRUE(dotShows(kConnectedDot, "the connected state again")) << colour << "\n" << torvaneLog("torvane-1.log");
  EXPECT_TRUE(buttonShows(kDisconnectColour, "Disconnect offered after the agent's restart", &seen)) << seen;

  ASSERT_TRUE(first.signal(SIGTERM));
  auto code = first.wait(20s);
  ASSERT_TRUE(code) << "Torvane did not quit on SIGTERM";
  EXPECT_EQ(*code, 0);

  // Signed in with access: a new Torvane starts with no window.
  auto& second = launch("torvane-2.log");
  // Long enough for the first-run check to have decided and a shown window to be mapped.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(session.visibleWindow(kWindowTitle), "") << torvaneLog("torvane-2.log");
  EXPECT_TRUE(second.running()) << torvaneLog("torvane-2.log");
  EXPECT_TRUE(l.agentRunning()) << "Torvane never touches the agent's process";

  // Only the item: Quit from its menu ends the program; the agent and its tunnel stay.
  ASSERT_TRUE(panel.waitForItem(kWindowLimit)) << torvaneLog("torvane-2.log");
  ASSERT_TRUE(panel.menuShows([](const tray::testing::MenuNode& m) { return m.find("Quit Torvane") != nullptr; },
                              &menu));
  // Torvane may end before it answers the click: only its end tells.
  (void)panel.click(menu.find("Quit Torvane")->id);
  auto quitCode = second.wait(20s);
  ASSERT_TRUE(quitCode) << "Torvane did not quit from its menu\n" << torvaneLog("torvane-2.log");
  EXPECT_EQ(*quitCode, 0);
  EXPECT_TRUE(l.agentRunning());
  EXPECT_TRUE(l.waitForStatus(connected, kConnectLimit, "still connected after Quit")) << l.trail();
  for (auto& p : programs) p.terminate(5s);
}

}  // namespace
}  // namespace torvane
