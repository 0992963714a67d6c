// Torvane against the lab's real agent, as a user meets it on a desktop of the test's own
// (Xvfb and a private session bus): signed out, the window shows at once; signed in through
// kelvoctl, the page's disconnect and connect buttons act on the agent; a new Torvane for a
// signed-in user with access starts with no window. Root only (the lab's namespaces); skips
// without them or without Xvfb.
#include <gtest/gtest.h>

#include <csignal>
#include <list>
#include <sstream>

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
  std::list<process::Child> programs;
  auto launch = [&](const std::string& log) -> process::Child& {
    process::Child::SpawnOptions so;
    so.env = session.env();
    // The agent's socket follows its program-data folder, as for kelvoctl.
    so.env.push_back("PROGRAMDATA=" + l.programData());
    so.env.push_back("TORVANE_IPC_SOCKET=");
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

  // The page's buttons act on the agent through the bridge and the pipe. Each is clicked once
  // the dashboard paints it (its colour beside the label), after the sign-in page moved on.
  auto buttonShows = [&](const char* colour, const char* what) {
    std::string seen;
    EXPECT_TRUE(lab::Lab::waitFor(
        [&] { return session.screenshot(l.logDir() + "/desktop-button.png", kButtonX - 120, kButtonY, &seen).has_value() &&
                     seen == colour; },
        kWindowLimit, what))
        << seen;
  };
  auto click = [&] {
    // Both buttons sit in one place: the pointer leaves it first, since a move to where it
    // already is never completes.
    (void)session.xdotool({"mousemove", "0", "0"});
    auto clicked = session.click(kButtonX, kButtonY);
    return clicked ? std::string() : clicked.error().message();
  };
  buttonShows(kDisconnectColour, "the dashboard's Disconnect button");
  ASSERT_EQ(click(), "");
  EXPECT_TRUE(l.waitForStatus(disconnected, kConnectLimit, "disconnected by the page")) << l.trail();
  buttonShows(kConnectColour, "the dashboard's Connect button");
  ASSERT_EQ(click(), "");
  ASSERT_TRUE(l.waitForStatus(connected, kConnectLimit, "connected by the page")) << l.trail();
  // The page shows the agent's connected state: the status bar's dot turns green, and
  // Disconnect is offered again. The picture is kept for a person to look at.
  std::string colour;
  EXPECT_TRUE(lab::Lab::waitFor(
      [&] { return session.screenshot(l.logDir() + "/desktop-connected.png", kStatusDotX, kStatusDotY, &colour).has_value() &&
                   colour == kConnectedDot; },
      kWindowLimit, "the connected state on the page"))
      << colour;
  buttonShows(kDisconnectColour, "Disconnect offered again");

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
  for (auto& p : programs) p.terminate(5s);
}

}  // namespace
}  // namespace torvane
