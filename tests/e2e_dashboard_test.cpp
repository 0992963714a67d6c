// kelvoctl's dashboard as a user meets it: `kelvoctl` with no command in a real terminal
// (a tmux pane), against a real wardend connected in the namespace lab. Keys are typed with
// send-keys and the screen read with capture-pane; connect and disconnect must act on the
// agent, and q must hand the terminal back. Root only; skips elsewhere or without tmux.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/style.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 60s;
constexpr auto kScreenLimit = 20s;

// A tmux server of our own (its own socket), so nothing of the machine's sessions is seen.
class Tmux {
 public:
  explicit Tmux(std::string dir) : socket_(std::move(dir) + "/tmux.sock") {}
  ~Tmux() { (void)tmux({"kill-server"}); }

  Result<std::string> tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-u", "-f", "/dev/null", "-S", socket_});
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    CancelGuard guard(cancel);
    process::Options o;
    o.combineOutput = false;
    auto r = process::run(ctx, "tmux", args, o);
    if (!r) return fail(r.error());
    if (r->exitCode != 0) return failf("tmux {}: {}", text::join(args, " "), r->err);
    return r->out;
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "dash"}).value_or(""); }
  std::string format(const std::string& f) const {
    auto r = tmux({"display-message", "-p", "-t", "dash", f});
    return r ? std::string(text::trimSpace(*r)) : "";
  }
  Status keys(const std::string& k) const {
    auto r = tmux({"send-keys", "-t", "dash", k});
    if (!r) return fail(r.error());
    return ok();
  }

 private:
  std::string socket_;
};

bool toolPresent(const std::string& name) {
  auto [ctx, cancel] = withTimeout(Context::background(), 5s);
  CancelGuard guard(cancel);
  auto r = process::run(ctx, name, {"-V"});
  return r && r->exitCode == 0;
}

TEST(DashboardE2E, DrivenThroughATerminal) {
  TORVANE_NETNS_REQUIRE();
  if (!toolPresent("tmux")) GTEST_SKIP() << "tmux is not installed";
  lab::Options o;
  o.wardendPath = WARDEND_PATH;
  auto built = lab::Lab::build(o);
  ASSERT_TRUE(built) << built.error().message();
  lab::Lab& l = **built;
  ASSERT_TRUE(l.startAgent()) << l.trail();
  auto connected = [](const ipc::StatusResult& s) { return s.Connected && s.ConnectionState == "connected"; };
  auto disconnected = [](const ipc::StatusResult& s) { return !s.Connected; };
  ASSERT_TRUE(l.waitForStatus(connected, kConnectLimit, "connected")) << l.trail();

  Tmux t(l.logDir());
  // How kelvoctl ended is written by a shell of the pane's own, its parent: tmux's record of
  // it (pane_dead_status) stays empty when tmux has not reaped kelvoctl yet, as happens on a
  // busy machine. The command comes in as arguments, never as shell text; the rename makes a
  // half-written file impossible to read.
  const std::string statusFile = l.logDir() + "/kelvoctl-exit-status";
  std::error_code removeErr;
  std::filesystem::remove(statusFile, removeErr);  // a kept log folder may hold an earlier run's
  auto started = t.tmux({"new-session", "-d", "-s", "dash", "-x", "80", "-y", "24", "sh", "-c",
                         "out=$1; shift; \"$@\"; echo $? >\"$out.tmp\" && mv \"$out.tmp\" \"$out\"", "sh",
                         statusFile, "env", "PROGRAMDATA=" + l.programData(), "TORVANE_IPC_SOCKET=",
                         "TERM=xterm-256color", "COLORTERM=truecolor", KELVOCTL_PATH});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(t.tmux({"set-option", "-t", "dash", "remain-on-exit", "on"}));

  int shot = 0;
  // Waits until the screen holds every part; keeps each screen it settled on in the log folder.
  auto waitScreen = [&](const std::vector<std::string>& parts, const std::string& what) {
    std::string last;
    auto st = lab::Lab::waitFor(
        [&] {
          last = t.screen();
          for (const auto& p : parts) {
            if (last.find(p) == std::string::npos) return false;
          }
          return true;
        },
        kScreenLimit, what, 100ms);
    std::ofstream(fmt::format("{}/dashboard-{:02}.txt", l.logDir(), ++shot)) << last;
    EXPECT_TRUE(st) << st.error().message() << "\n" << last << "\n" << l.trail();
    return last;
  };

  std::string screen = waitScreen({"Torvane", "● Connected", "Account", "Tunnel", "Traffic", "GATEWAYS", "gw-1",
                                   "u connect • d disconnect"},
                                  "the connected dashboard");
  EXPECT_EQ(t.format("#{alternate_on}"), "1") << "the dashboard draws on the alternate screen";
  for (const auto& line : text::split(screen, "\n")) EXPECT_LE(cli::displayWidth(line), 80) << line;

  ASSERT_TRUE(t.keys("d"));
  EXPECT_TRUE(l.waitForStatus(disconnected, kConnectLimit, "disconnected after d")) << l.trail();
  waitScreen({"○ Disconnected"}, "the disconnected headline");

  ASSERT_TRUE(t.keys("u"));
  EXPECT_TRUE(l.waitForStatus(connected, kConnectLimit, "connected after u")) << l.trail();
  waitScreen({"● Connected"}, "the connected headline again");

  ASSERT_TRUE(t.keys("r"));
  ASSERT_TRUE(t.keys("p"));
  // At 80 columns the one-line help leaves no room for the age beside it: the age stands on
  // the line below, whole.
  screen = waitScreen({"q quit\n", "  updated ", "● Connected"}, "a fresh status after r and p");
  EXPECT_EQ(screen.find("✗"), std::string::npos) << screen;

  ASSERT_TRUE(t.keys("?"));
  waitScreen({"u connect", "d disconnect    p sync policy    q quit"}, "the full help");

  // A wider window: what stands at the right edge moves to the right edge of the new width:
  // the age beside the help, and the header's latency when the agent has measured one (a
  // path under a millisecond has none to show).
  ASSERT_TRUE(t.tmux({"resize-window", "-t", "dash", "-x", "120", "-y", "30"}));
  auto reachesRightEdge = [](const std::string& line) {
    return cli::displayWidth(line.substr(0, line.find_last_not_of(' ') + 1)) > 100;
  };
  std::string wide;
  ASSERT_TRUE(lab::Lab::waitFor(
      [&] {
        wide = t.screen();
        for (const auto& line : text::split(wide, "\n")) {
          if (line.find("updated ") != std::string::npos && reachesRightEdge(line)) return true;
        }
        return false;
      },
      kScreenLimit, "the age at the right edge of 120 columns", 100ms))
      << wide;
  for (const auto& line : text::split(wide, "\n")) {
    if (line.find("Torvane") != std::string::npos && line.find("⟳") != std::string::npos) {
      EXPECT_TRUE(reachesRightEdge(line)) << "the header's latency short of the right edge:\n" << wide;
    }
  }
  waitScreen({"GATEWAYS", "q quit"}, "the layout at 120 columns");

  ASSERT_TRUE(t.keys("q"));
  ASSERT_TRUE(lab::Lab::waitFor([&] {
    std::error_code ec;
    return std::filesystem::exists(statusFile, ec);
  }, kScreenLimit, "kelvoctl to end"))
      << t.screen();
  std::string status;
  std::getline(std::ifstream(statusFile), status);
  EXPECT_EQ(status, "0") << "kelvoctl's exit status";
  // A dead pane: tmux has read all that kelvoctl wrote before it ended.
  ASSERT_TRUE(lab::Lab::waitFor([&] { return t.format("#{pane_dead}") == "1"; }, kScreenLimit, "the pane to close"))
      << t.screen();
  EXPECT_EQ(t.format("#{alternate_on}"), "0") << "q left the alternate screen";
  // (tmux hides the cursor of a dead pane, so its visibility is checked where the screen is left.)
  EXPECT_TRUE(l.agentRunning()) << "quitting the dashboard leaves the agent alone";
}

}  // namespace
}  // namespace torvane
