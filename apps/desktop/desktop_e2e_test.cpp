// Torvane as the user meets it: the built program on an X server of the test's own (Xvfb)
// with a private session bus, against the real pipe server answering from a scripted
// handler (xsession_testing.hpp). Skips only when Xvfb is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <regex>

#include "apps/desktop/agent_testing.hpp"
#include "apps/desktop/tray/e2e/panel_testing.hpp"
#include "apps/desktop/xsession_testing.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace torvane::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kWindowTitle = "Torvane Network";
constexpr const char* kAlreadyRunningTitle = "Torvane is already running";
// A bound, not a speed requirement: on a loaded machine WebKit alone takes tens of seconds
// to start and paint.
constexpr auto kWindowLimit = 40s;
// The pages' own background, read in the drag strip of the title bar (960 by 600 window).
constexpr const char* kPageBackground = "#111111";
constexpr int kTitleBarX = 700, kTitleBarY = 22;
// The middle of the sign-in page's "Continue in Browser" button.
constexpr int kSignInX = 480, kSignInY = 375;
constexpr const char* kSignInColour = "#2f81f7";
// The unreachable-agent rule waits 10 s before it shows the window.
constexpr auto kUnreachableLimit = 40s;
// Well under the 25 s a single unanswered call of the README's window command costs, and
// well over what it takes when nothing stalls it (1 to 4 s; 8 s with three copies at a load
// of 36).
constexpr auto kReadmeWindowLimit = 15s;
// Three copies at a load of 36 took up to 30 s to come up.
constexpr auto kReadmeStartLimit = 90s;

class DesktopE2E : public ::testing::Test {
 protected:
  files::TempDir dir{"desktop-e2e"};
  testing::ScriptedAgent agent;
  testing::XSession session;
  std::list<process::Child> programs;  // stable references

  void SetUp() override {
    if (auto why = testing::xsessionUnavailable()) GTEST_SKIP() << *why;
    auto st = session.start(dir.path());
    ASSERT_TRUE(st) << st.error().message();
    ::mkdir(dir.file("programdata").c_str(), 0700);
  }

  void TearDown() override {
    for (auto& p : programs) p.terminate(5s);
    programs.clear();
    session.stop();
  }

  // Starts Torvane; its standard error goes to the named log in the test's folder.
  process::Child& launch(const std::string& log) {
    process::Child::SpawnOptions o;
    o.env = session.env();
    o.env.push_back("PROGRAMDATA=" + dir.file("programdata"));
    o.env.push_back("TORVANE_IPC_SOCKET=" + agent.path());
    o.logFile = dir.file(log);
    auto c = process::Child::spawn(TORVANE_PATH, {}, o);
    EXPECT_TRUE(c) << c.error().message();
    programs.push_back(std::move(*c));
    return programs.back();
  }
  std::string visibleWindow(const std::string& title) const { return session.visibleWindow(title); }
  std::string log(const std::string& name) const { return files::readFile(dir.file(name)).value_or(""); }

  // Starts Torvane for a signed-out user, whose window shows at once, and gives its id.
  void showSignedOutWindow(std::string& id) {
    agent.handler->status.ConnectionState = "disconnected";
    agent.start();
    launch("torvane.log");
    ASSERT_TRUE(torvane::testing::eventually([&] { return !(id = visibleWindow(kWindowTitle)).empty(); }, kWindowLimit))
        << "no window for a signed-out user\n"
        << log("torvane.log");
  }
  // The window's place on the screen; -1, -1 when it cannot be read.
  std::pair<int, int> windowPosition(const std::string& id) const {
    auto g = session.xdotool({"getwindowgeometry", id});
    int x = -1, y = -1;
    const auto at = g ? g->find("Position: ") : std::string::npos;
    if (at == std::string::npos || std::sscanf(g->c_str() + at, "Position: %d,%d", &x, &y) != 2) return {-1, -1};
    return {x, y};
  }
};

TEST_F(DesktopE2E, SignedOutUserSeesTheWindowAtOnce) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(showSignedOutWindow(id));
  auto geometry = session.xdotool({"getwindowgeometry", id});
  ASSERT_TRUE(geometry);
  EXPECT_THAT(*geometry, HasSubstr("Geometry: 960x600"));
  // The sign-in page watches the agent through the bridge: its calls reach the agent.
  ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("LoginStatus") >= 3; }, kWindowLimit))
      << "the page does not poll the agent";

  // The page painted its own dark background, not the toolkit's empty window.
  const std::string shot = dir.file("window.png");
  std::string colour;
  ASSERT_TRUE(torvane::testing::eventually(
      [&] { return session.screenshot(shot, kTitleBarX, kTitleBarY, &colour).has_value() && colour == kPageBackground; },
      kWindowLimit))
      << "the page is not on screen (colour " << colour << ")";
  // The dashboard's gate moves a signed-out user on to the sign-in page; its button is
  // clicked once painted (its colour beside the label).
  ASSERT_TRUE(torvane::testing::eventually(
      [&] { return session.screenshot(shot, kSignInX - 150, kSignInY, &colour).has_value() && colour == kSignInColour; },
      kWindowLimit))
      << "the sign-in page is not on screen (colour " << colour << ")";
  // Kept beside the test binary for a person to look at.
  std::filesystem::copy_file(shot, "desktop_e2e_window.png", std::filesystem::copy_options::overwrite_existing);

  // The page's sign-in button reaches the agent through the bridge.
  ASSERT_TRUE(session.click(kSignInX, kSignInY));
  EXPECT_TRUE(torvane::testing::eventually([&] { return agent.count("StartLogin") == 1; }, kWindowLimit))
      << "the sign-in button did not reach the agent";

  // The system's close only hides the window; the program keeps running.
  ASSERT_TRUE(session.requestClose(id));
  EXPECT_TRUE(torvane::testing::eventually([&] { return visibleWindow(kWindowTitle).empty(); }, kWindowLimit))
      << "the window is still shown after the close request";
  EXPECT_TRUE(programs.front().running()) << log("torvane.log");
  // Hidden, not destroyed: the same window is there to be shown again.
  auto name = session.xdotool({"getwindowname", id});
  EXPECT_TRUE(name && *name == kWindowTitle) << "the window was destroyed by the close request";
}

// The window has no frame: pressing the page's title bar and dragging moves it. (No window
// manager runs here, so the toolkit moves the window itself; under one, the same call hands
// the move to the manager.)
TEST_F(DesktopE2E, DraggingTheTitleBarMovesTheWindow) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(showSignedOutWindow(id));
  auto position = [&] { return windowPosition(id); };
  const auto [x0, y0] = position();
  ASSERT_GE(x0, 0);
  // The dashboard's gate has moved on to the sign-in page, and that page is painted.
  std::string colour;
  ASSERT_TRUE(torvane::testing::eventually(
      [&] {
        return session.screenshot(dir.file("drag.png"), x0 + kSignInX - 150, y0 + kSignInY, &colour).has_value() &&
               colour == kSignInColour;
      },
      kWindowLimit))
      << "the sign-in page is not on screen (colour " << colour << ")";

  const int px = x0 + kTitleBarX, py = y0 + kTitleBarY;
  ASSERT_TRUE(session.xdotool({"mousemove", "--sync", std::to_string(px), std::to_string(py)}));
  ASSERT_TRUE(session.xdotool({"mousedown", "1"}));
  // The move starts once the page's call reaches the program; the pointer keeps moving
  // until the window follows it.
  int step = 0;
  const bool follows = torvane::testing::eventually(
      [&] {
        step = (step + 1) % 2;
        (void)session.xdotool({"mousemove", std::to_string(px + 120 + step), std::to_string(py + 80 + step)});
        return position().first > x0;
      },
      kWindowLimit);
  (void)session.xdotool({"mousemove", "--sync", std::to_string(px + 120), std::to_string(py + 80)});
  (void)session.xdotool({"mouseup", "1"});
  ASSERT_TRUE(follows) << "the window did not follow the dragged title bar\n" << log("torvane.log");
  EXPECT_TRUE(torvane::testing::eventually([&] { return position() == std::pair{x0 + 120, y0 + 80}; }, kWindowLimit))
      << "the window is at " << position().first << "," << position().second << ", not moved by 120,80 from " << x0 << ","
      << y0;
  // Released, the window stays where it was dropped.
  (void)session.xdotool({"mousemove", "--sync", std::to_string(px + 300), std::to_string(py + 200)});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(position(), (std::pair{x0 + 120, y0 + 80}));
}

// The pages round the window's corners; outside them the window is transparent, so that a
// compositing manager shows what lies behind it there (the page's colour is only inside).
TEST_F(DesktopE2E, TheWindowsCornersShowWhatLiesBehindIt) {
  const auto compositor = process::lookPath("xcompmgr");
  ASSERT_TRUE(compositor) << "xcompmgr is missing (scripts/setup installs it)";
  process::Child::SpawnOptions o;
  o.env = session.env();
  o.logFile = dir.file("xcompmgr.log");
  auto c = process::Child::spawn(*compositor, {}, o);
  ASSERT_TRUE(c) << c.error().message();
  programs.push_back(std::move(*c));

  std::string id;
  ASSERT_NO_FATAL_FAILURE(showSignedOutWindow(id));
  const auto [x0, y0] = windowPosition(id);
  ASSERT_GE(x0, 0);
  // The screen is 1280 by 800 and the window 960 by 600: its far corner leaves the backdrop.
  ASSERT_LT(x0 + 960, 1270);
  const std::string shot = dir.file("corners.png");
  std::string inside, corner, backdrop;
  ASSERT_TRUE(torvane::testing::eventually(
      [&] {
        return session.screenshot(shot, x0 + kTitleBarX, y0 + kTitleBarY, &inside).has_value() &&
               inside == kPageBackground;
      },
      kWindowLimit))
      << "the page is not on screen (colour " << inside << ")";
  ASSERT_TRUE(session.screenshot(shot, 1275, 795, &backdrop));
  ASSERT_TRUE(session.screenshot(shot, x0 + 1, y0 + 1, &corner));
  std::filesystem::copy_file(shot, "desktop_e2e_corners.png", std::filesystem::copy_options::overwrite_existing);
  EXPECT_NE(backdrop, kPageBackground);
  EXPECT_EQ(corner, backdrop) << "the window's corner is painted " << corner << " over a backdrop of " << backdrop;
}

TEST_F(DesktopE2E, SignedInUserWithAccessGetsNoWindow) {
  agent.handler->loginStatus.Authorized = true;
  agent.handler->status.ConnectionState = "connected";
  agent.start();
  auto& p = launch("torvane.log");
  ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") >= 1; }, kWindowLimit))
      << "the first-run check never asked the agent\n"
      << log("torvane.log");
  // Decided: nothing may appear now; give a shown window time to be mapped.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(visibleWindow(kWindowTitle), "");
  EXPECT_TRUE(p.running());
}

// The settings page asks for the user's settings at each status poll, every second. Once the
// window is closed (hidden), it asks the agent nothing more: the web view tells the page it is
// hidden.
TEST_F(DesktopE2E, AClosedWindowsSettingsPageAsksNothing) {
  tray::testing::Panel panel(session.busAddress());
  ASSERT_TRUE(torvane::testing::eventually([&] { return panel.ready(); }, kWindowLimit)) << "the panel's watcher";
  agent.handler->loginStatus.Authorized = true;
  agent.handler->loginStatus.AgentID = "agent-7";
  agent.handler->status.ConnectionState = "connected";
  agent.handler->errors.emplace("GetSettings", Error("not now"));
  agent.start();
  launch("torvane.log");
  ASSERT_TRUE(panel.waitForItem(kWindowLimit)) << log("torvane.log");
  tray::testing::MenuNode menu;
  ASSERT_TRUE(panel.menuShows([](const tray::testing::MenuNode& m) { return m.find("Preferences…") != nullptr; }, &menu));
  // The item's "Preferences…" opens the settings page. A first click can land while the
  // window's own first page is still loading, which then wins: clicked again until the
  // settings page asks (a few times at most).
  bool asking = false;
  for (int click = 0; click < 4 && !asking; ++click) {
    ASSERT_TRUE(panel.click(menu.find("Preferences…")->id));
    asking = torvane::testing::eventually([&] { return agent.count("GetSettings") >= 2; }, 10s);
  }
  ASSERT_TRUE(asking) << "the settings page does not ask for the settings\n" << log("torvane.log");
  const std::string id = visibleWindow(kWindowTitle);
  ASSERT_FALSE(id.empty()) << "no window for the preferences";

  ASSERT_TRUE(session.requestClose(id));
  ASSERT_TRUE(torvane::testing::eventually([&] { return visibleWindow(kWindowTitle).empty(); }, kWindowLimit))
      << "the window is still shown after the close request";
  std::this_thread::sleep_for(1s);  // a request already on its way
  const int asked = agent.count("GetSettings");
  // Several of the page's polls.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(agent.count("GetSettings"), asked) << "the hidden page went on asking\n" << log("torvane.log");
}

TEST_F(DesktopE2E, StoppedAgentShowsTheWindowAfterTenSeconds) {
  const auto start = std::chrono::steady_clock::now();
  launch("torvane.log");
  ASSERT_TRUE(
      torvane::testing::eventually([&] { return !visibleWindow(kWindowTitle).empty(); }, kUnreachableLimit))
      << "no window while the agent is unreachable\n"
      << log("torvane.log");
  // Load only delays; showing earlier than the rule allows is the fault.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(DesktopE2E, SecondCopyIsToldAndExitsWithStatusOne) {
  agent.handler->loginStatus.Authorized = true;
  agent.start();
  auto& first = launch("first.log");
  ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") >= 1; }, kWindowLimit))
      << log("first.log");
  auto& second = launch("second.log");
  std::string box;
  ASSERT_TRUE(
      torvane::testing::eventually([&] { return !(box = visibleWindow(kAlreadyRunningTitle)).empty(); }, kWindowLimit))
      << "no message box for the second copy\n"
      << log("second.log");
  ASSERT_TRUE(session.xdotool({"windowfocus", "--sync", box}));
  ASSERT_TRUE(session.xdotool({"key", "--clearmodifiers", "Return"}));
  auto code = second.wait(20s);
  ASSERT_TRUE(code) << "the second copy did not exit after its box was dismissed";
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(log("second.log"), HasSubstr("Torvane is already running: another instance is already running"));
  // The running copy is not touched.
  EXPECT_TRUE(first.running());

  // Asked to leave, the first copy quits cleanly and gives up the lock.
  ASSERT_TRUE(first.signal(SIGTERM));
  auto firstCode = first.wait(20s);
  ASSERT_TRUE(firstCode) << "the first copy did not quit";
  EXPECT_EQ(*firstCode, 0);
}

// The tray starts before the shell; when the shell cannot open the display the tray's thread
// still ends and the program leaves through its fatal line, not an abort.
TEST_F(DesktopE2E, NoDisplayEndsWithTheFatalLineAndStatusOne) {
  agent.start();
  process::Child::SpawnOptions o;
  for (const auto& e : session.env()) {
    if (!e.starts_with("DISPLAY=")) o.env.push_back(e);
  }
  o.env.push_back("PROGRAMDATA=" + dir.file("programdata"));
  o.env.push_back("TORVANE_IPC_SOCKET=" + agent.path());
  o.logFile = dir.file("nodisplay.log");
  auto c = process::Child::spawn(TORVANE_PATH, {}, o);
  ASSERT_TRUE(c) << c.error().message();
  programs.push_back(std::move(*c));
  auto code = programs.back().wait(20s);
  ASSERT_TRUE(code) << "the program did not end without a display\n" << log("nodisplay.log");
  EXPECT_EQ(*code, 1) << log("nodisplay.log");
  EXPECT_THAT(log("nodisplay.log"), HasSubstr("cannot open display"));
}

// Every program opening the display is for a moment connected but not yet set up; if the
// display's last other client leaves just then, the program must still get its display.
// Under load that moment is long, and a test's own short-lived clients (xdotool, its
// screenshots) come and go beside a starting program all the time.
TEST(XSession, AProgramStillOpeningTheDisplayWhenTheLastClientLeavesGetsIt) {
  if (auto why = testing::xsessionUnavailable()) GTEST_SKIP() << *why;
  files::TempDir dir{"xsession"};
  testing::XSession session;
  auto st = session.start(dir.path());
  ASSERT_TRUE(st) << st.error().message();

  // Connected, its setup not sent yet. On the name programs try first, so that the server
  // takes this connection before that of any program started after it.
  const std::string name = "/tmp/.X11-unix/X" + session.display().substr(1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path + 1, name.size());
  Fd opening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(opening.valid()) << std::strerror(errno);
  ASSERT_EQ(::connect(opening.get(), reinterpret_cast<const sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0)
      << std::strerror(errno);

  // Another program comes and goes: the display's only client that had finished its setup.
  ASSERT_TRUE(session.xdotool({"getmouselocation"}));
  // A dropped connection shows at once; this only gives a slow server time to drop it.
  pollfd p{opening.get(), POLLIN, 0};
  (void)::poll(&p, 1, 2000);

  // The rest of the opening: the setup (little-endian, protocol 11.0, no authorisation), and
  // the server's answer, whose first byte is 1 for success.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  (void)::send(opening.get(), setup, sizeof setup, MSG_NOSIGNAL);
  p = {opening.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer to the setup in 10 s";
  unsigned char answer = 0;
  ASSERT_EQ(::recv(opening.get(), &answer, 1, 0), 1)
      << "the server dropped the connection of a program still opening the display";
  EXPECT_EQ(answer, 1);
}

// The README's command that opens the window of a signed-in user from a terminal without a
// desktop, taken from README.md and run as written (only the agent's program-data folder is
// this test's), against a scripted agent that says the user is signed in with access: the
// window shows only because the command asked the tray item for it. Each bus name that
// never answers a call costs the command its call's time-out, and the toolkit's own
// accessibility connection in the program is such a name.
class DesktopReadme : public ::testing::Test {
 protected:
  files::TempDir dir{"desktop-readme"};
  testing::ScriptedAgent agent;
  std::optional<process::Child> command;
  pid_t torvane = -1;

  void TearDown() override {
    if (!command) return;
    // As a user leaves it: the program quits, and the command's session (bus, display,
    // the accessibility bus it started) ends with it.
    if (torvane > 0) ::kill(torvane, SIGTERM);
    if (command->wait(20s)) return;
    // Still asking the bus: everything under xvfb-run ends, so that it removes its display
    // and files itself. The destructor kills whatever is left of the group.
    for (pid_t p : groupMembers(command->pid())) {
      if (p != command->pid()) ::kill(p, SIGTERM);
    }
    (void)command->wait(10s);
  }

  // The processes of a process group, from /proc.
  static std::vector<pid_t> groupMembers(pid_t group) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = files::readFile((e.path() / "stat").string()).value_or("");
      // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      const auto fields = text::fields(std::string_view(stat).substr(close + 1));
      if (fields.size() > 2 && fields[2] == std::to_string(group)) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  // The indented block of README.md that holds `marker`, without its indent.
  static std::string readmeBlock(const std::string& marker) {
    auto readme = files::readFile(TORVANE_README);
    if (!readme) return "";
    std::vector<std::string> block;
    for (const auto& line : text::split(*readme, "\n")) {
      if (line.starts_with("    ")) {
        block.push_back(line.substr(4));
        continue;
      }
      const std::string joined = text::join(block, "\n");
      if (joined.find(marker) != std::string::npos) return joined;
      block.clear();
    }
    return "";
  }

  // The process of the program that the command started (it runs with this test's
  // program-data folder), or -1.
  pid_t findTorvane() const {
    const auto want = std::filesystem::weakly_canonical(TORVANE_PATH);
    const std::string marker = "PROGRAMDATA=" + dir.file("programdata");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkErr;
      if (std::filesystem::read_symlink(e.path() / "exe", linkErr) != want) continue;
      const auto env = files::readFile((e.path() / "environ").string()).value_or("");
      for (const auto& v : text::split(env, std::string(1, '\0'))) {
        if (v == marker) return static_cast<pid_t>(std::stol(name));
      }
    }
    return -1;
  }
  // One variable of the program's environment, as xvfb-run and dbus-run-session set it.
  std::string environOf(pid_t pid, const std::string& name) const {
    const auto env = files::readFile(fmt::format("/proc/{}/environ", pid)).value_or("");
    for (const auto& v : text::split(env, std::string(1, '\0'))) {
      if (v.starts_with(name + "=")) return v.substr(name.size() + 1);
    }
    return "";
  }
};

TEST_F(DesktopReadme, WindowCommandOpensTheWindowPromptly) {
  if (auto why = testing::xsessionUnavailable()) GTEST_SKIP() << *why;
  for (const char* tool : {"xvfb-run", "xauth", "dbus-run-session", "dbus-send", "xdotool", "bash"}) {
    ASSERT_TRUE(process::lookPath(tool)) << tool << " is missing (scripts/setup installs it)";
  }
  std::string cmd = readmeBlock("SecondaryActivate");
  ASSERT_FALSE(cmd.empty()) << "README.md has no indented command that asks the tray item to open the window";
  const std::regex programData("^PROGRAMDATA=\\S+");
  ASSERT_TRUE(std::regex_search(cmd, programData)) << "the README's window command no longer starts with PROGRAMDATA=:\n"
                                                    << cmd;
  cmd = std::regex_replace(cmd, programData, "PROGRAMDATA=" + dir.file("programdata"),
                           std::regex_constants::format_first_only);

  // The agent where the program looks for it under that folder.
  ASSERT_TRUE(files::mkdirAll(dir.file("programdata/Torvane"), 0700));
  agent.server.path = dir.file("programdata/Torvane/agent.sock");
  agent.handler->loginStatus.Authorized = true;
  agent.handler->loginStatus.AgentID = "agent-1";
  agent.handler->status.ConnectionState = "connected";
  agent.start();

  // The command names the program relative to the source tree.
  ASSERT_TRUE(files::mkdirAll(dir.file("tree/build/apps/desktop")));
  std::filesystem::create_symlink(TORVANE_PATH, dir.file("tree/build/apps/desktop/Torvane"));
  for (const char* sub : {"home", "run"}) ASSERT_TRUE(files::mkdirAll(dir.file(sub), 0700));
  process::Child::SpawnOptions o;
  o.dir = dir.file("tree");
  o.logFile = dir.file("command.log");
  o.env = {"HOME=" + dir.file("home"), "XDG_RUNTIME_DIR=" + dir.file("run"),
           "XDG_CONFIG_HOME=" + dir.file("home/.config"), "XDG_CACHE_HOME=" + dir.file("home/.cache"),
           "XDG_DATA_HOME=" + dir.file("home/.local/share")};
  // A terminal without a desktop: nothing of this machine's session, and the accessibility
  // bridge on as for any user.
  auto c = process::Child::spawn(
      "env",
      {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "NO_AT_BRIDGE", "-u",
       "TORVANE_IPC_SOCKET", "-u", "XAUTHORITY", "bash", "-c", cmd},
      o);
  ASSERT_TRUE(c) << c.error().message();
  command.emplace(std::move(*c));
  const auto begun = std::chrono::steady_clock::now();
  const auto log = [&] { return files::readFile(dir.file("command.log")).value_or(""); };

  // Started: the program is up once it has asked the agent (its tray and its first-run check
  // do; neither shows the window to this user). Load makes this slow; the bound starts here.
  ASSERT_TRUE(torvane::testing::eventually([&] { return (torvane = findTorvane()) > 0; }, kWindowLimit))
      << "the command did not start the program\n"
      << log();
  ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") >= 1; }, kReadmeStartLimit))
      << "the program never asked the agent\n"
      << log();
  const auto up = std::chrono::steady_clock::now();
  std::cout << "program up " << text::formatDuration(up - begun) << " after the command started\n";
  std::vector<std::string> env = {"DISPLAY=" + environOf(torvane, "DISPLAY"),
                                  "XAUTHORITY=" + environOf(torvane, "XAUTHORITY")};
  const auto shown = [&] {
    std::this_thread::sleep_for(100ms);
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    CancelGuard guard(cancel);
    process::Options po;
    po.env = env;
    auto r = process::run(ctx, "xdotool", {"search", "--onlyvisible", "--name", std::string("^") + kWindowTitle + "$"}, po);
    return r && r->exitCode == 0 && !text::trimSpace(r->out).empty();
  };
  ASSERT_TRUE(torvane::testing::eventually(shown, kReadmeWindowLimit))
      << "the README's command did not open the window within " << text::formatDuration(kReadmeWindowLimit)
      << " of the program's first call to the agent (a bus name that never answers stalls it for 25 s)\n"
      << cmd << "\n"
      << log();
  std::cout << "window shown " << text::formatDuration(std::chrono::steady_clock::now() - up)
            << " after the program first asked the agent\n";
}

}  // namespace
}  // namespace torvane::desktop
