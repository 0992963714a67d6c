// Torvane as the user meets it: the built program on an X server of the test's own (Xvfb)
// with a private session bus, against the real pipe server answering from a scripted
// handler. Windows are found and keys typed with xdotool; the screen is read back through
// GDK. Nothing here touches the machine's own display or session bus. Skips only when Xvfb
// is missing.
#include <gdk/gdk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <list>

#include "apps/desktop/agent_testing.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace torvane::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kWindowTitle = "Torvane Network";
constexpr const char* kAlreadyRunningTitle = "Torvane is already running";
constexpr auto kWindowLimit = 20s;
// The unreachable-agent rule waits 10 s before it shows the window.
constexpr auto kUnreachableLimit = 40s;

bool haveProgram(const std::string& name) { return process::lookPath(name).has_value(); }

// Xvfb on the first free display number from a start that differs per process, so that
// parallel runs do not meet.
class VirtualDisplay {
 public:
  Status start(const std::string& dir) {
    for (int n = 90 + static_cast<int>(::getpid() % 300); n < 1000; n++) {
      if (std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n)) ||
          std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n))) {
        continue;
      }
      process::Child::SpawnOptions o;
      o.logFile = dir + "/xvfb.log";
      auto c = process::Child::spawn(*process::lookPath("Xvfb"),
                                     {fmt::format(":{}", n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, o);
      if (!c) return fail(c.error());
      const std::string socket = fmt::format("/tmp/.X11-unix/X{}", n);
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < until && c->running() && !std::filesystem::exists(socket)) {
        std::this_thread::sleep_for(20ms);
      }
      if (!std::filesystem::exists(socket)) continue;  // another server took the number first
      child_.emplace(std::move(*c));
      name_ = fmt::format(":{}", n);
      return ok();
    }
    return fail(Error("no free display number"));
  }
  void stop() {
    if (child_) child_->terminate(5s);
    child_.reset();
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<process::Child> child_;
  std::string name_;
};

class DesktopE2E : public ::testing::Test {
 protected:
  files::TempDir dir{"desktop-e2e"};
  testing::ScriptedAgent agent;
  VirtualDisplay display;
  std::optional<process::Child> bus;
  std::string busAddress;
  std::list<process::Child> programs;  // stable references

  void SetUp() override {
    if (!haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed; the desktop program's end-to-end cases need it";
    ASSERT_TRUE(haveProgram("xdotool")) << "xdotool is missing (scripts/setup installs it)";
    ASSERT_TRUE(haveProgram("dbus-daemon")) << "dbus-daemon is missing (scripts/setup installs it)";
    auto st = display.start(dir.path());
    ASSERT_TRUE(st) << st.error().message();
    busAddress = "unix:path=" + dir.file("bus");
    process::Child::SpawnOptions o;
    o.logFile = dir.file("bus.log");
    auto b = process::Child::spawn(*process::lookPath("dbus-daemon"),
                                   {"--session", "--nofork", "--nopidfile", "--address=" + busAddress}, o);
    ASSERT_TRUE(b) << b.error().message();
    bus.emplace(std::move(*b));
    ASSERT_TRUE(torvane::testing::eventually([&] { return std::filesystem::exists(dir.file("bus")); }))
        << "the session bus did not start";
    ::mkdir(dir.file("home").c_str(), 0700);
    ::mkdir(dir.file("run").c_str(), 0700);
    ::mkdir(dir.file("programdata").c_str(), 0700);
  }

  void TearDown() override {
    for (auto& p : programs) p.terminate(5s);
    programs.clear();
    if (bus) bus->terminate(5s);
    display.stop();
  }

  std::vector<std::string> env() const {
    return {"DISPLAY=" + display.name(),
            "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
            "XAUTHORITY=/dev/null",
            "HOME=" + dir.file("home"),
            "XDG_RUNTIME_DIR=" + dir.file("run"),
            "XDG_CONFIG_HOME=" + dir.file("home/.config"),
            "XDG_CACHE_HOME=" + dir.file("home/.cache"),
            "XDG_DATA_HOME=" + dir.file("home/.local/share"),
            "PROGRAMDATA=" + dir.file("programdata"),
            "TORVANE_IPC_SOCKET=" + agent.path(),
            // No accessibility bus on the test's session.
            "NO_AT_BRIDGE=1",
            // Xvfb has no GPU: WebKit paints without its compositor there.
            "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
  }

  // Starts Torvane; its standard error goes to the named log in the test's folder.
  process::Child& launch(const std::string& log) {
    process::Child::SpawnOptions o;
    o.env = env();
    o.logFile = dir.file(log);
    auto c = process::Child::spawn(TORVANE_PATH, {}, o);
    EXPECT_TRUE(c) << c.error().message();
    programs.push_back(std::move(*c));
    return programs.back();
  }

  Result<std::string> xdotool(std::vector<std::string> args) const {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    CancelGuard guard(cancel);
    process::Options o;
    o.env = env();
    o.combineOutput = false;
    auto r = process::run(ctx, "xdotool", args, o);
    if (!r) return fail(r.error());
    if (r->exitCode != 0) return failf("xdotool {}: exit {}", text::join(args, " "), r->exitCode);
    return std::string(text::trimSpace(r->out));
  }
  // The id of a mapped window with exactly this title, or empty.
  std::string visibleWindow(const std::string& title) const {
    auto r = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
    if (!r || r->empty()) return "";
    return text::split(*r, "\n").front();
  }

  std::string log(const std::string& name) const { return files::readFile(dir.file(name)).value_or(""); }

  // The whole screen as PNG, through GDK on the test's display; `probe` receives the
  // colour ("#rrggbb") at a point of the screen.
  Status screenshot(const std::string& path, int px = 0, int py = 0, std::string* probe = nullptr) const {
    GdkDisplay* d = gdk_display_open(display.name().c_str());
    if (!d) return fail(Error("cannot open " + display.name()));
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
    const int w = gdk_window_get_width(root);
    const int h = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
    Status st = ok();
    if (!shot) {
      st = fail(Error("cannot read the screen"));
    } else {
      if (probe) {
        const guchar* p = gdk_pixbuf_read_pixels(shot) + py * gdk_pixbuf_get_rowstride(shot) +
                          px * gdk_pixbuf_get_n_channels(shot);
        *probe = fmt::format("#{:02x}{:02x}{:02x}", p[0], p[1], p[2]);
      }
      GError* err = nullptr;
      if (!gdk_pixbuf_save(shot, path.c_str(), "png", &err, nullptr)) {
        st = fail(Error(std::string("save screenshot: ") + (err ? err->message : "?")));
        if (err) g_error_free(err);
      }
      g_object_unref(shot);
    }
    gdk_display_close(d);
    return st;
  }
};

TEST_F(DesktopE2E, SignedOutUserSeesTheWindowAtOnce) {
  agent.handler->status.ConnectionState = "disconnected";
  agent.start();
  launch("torvane.log");
  std::string id;
  ASSERT_TRUE(torvane::testing::eventually([&] { return !(id = visibleWindow(kWindowTitle)).empty(); }, kWindowLimit))
      << "no window for a signed-out user\n"
      << log("torvane.log");
  auto geometry = xdotool({"getwindowgeometry", id});
  ASSERT_TRUE(geometry);
  EXPECT_THAT(*geometry, HasSubstr("Geometry: 960x600"));
  // The page polls the agent through the bridge: its calls reach the agent.
  ASSERT_TRUE(torvane::testing::eventually([&] { return agent.count("GetStatus") >= 3; }, kWindowLimit))
      << "the page does not poll the agent";

  // The page painted its own dark background, not the toolkit's empty window.
  const std::string shot = dir.file("window.png");
  std::string colour;
  ASSERT_TRUE(torvane::testing::eventually(
      [&] { return screenshot(shot, 480, 450, &colour).has_value() && colour == "#10141c"; }, kWindowLimit))
      << "the page is not on screen (colour " << colour << ")";
  // Kept beside the test binary for a person to look at.
  std::filesystem::copy_file(shot, "desktop_e2e_window.png", std::filesystem::copy_options::overwrite_existing);

  // The page's connect button reaches the agent through the bridge.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "79", "269"}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  EXPECT_TRUE(torvane::testing::eventually([&] { return agent.count("Start") == 1; }, kWindowLimit))
      << "the connect button did not reach the agent";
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
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", box}));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Return"}));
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

}  // namespace
}  // namespace torvane::desktop
