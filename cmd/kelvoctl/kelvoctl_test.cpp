#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/agent_server_testing.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

process::Output kelvoctl(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  process::Options o;
  o.env = std::move(env);
  o.combineOutput = false;
  auto [ctx, cancel] = withTimeout(Context::background(), 30s);
  CancelGuard guard(cancel);
  auto r = process::run(ctx, KELVOCTL_PATH, args, o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : process::Output{};
}

TEST(Program, ExitCodes) {
  const std::string nowhere = "TORVANE_IPC_SOCKET=/nonexistent/agent.sock";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string outPrefix, errPrefix;
  } cases[] = {
      {{"--plain", "help"}, 0, "Torvane · kelvoctl\n", ""},
      {{"version"}, 0, "Torvane ", ""},
      {{"nosuch"}, 2, "", "unknown command: nosuch\n"},
      {{"--rich", "up", "x"}, 2, "", "\x1b["},
      {{"status"}, 1, "", "error: cannot reach the Torvane agent: dial pipe: "},
      {{"--json", "down"}, 1, "", "error: cannot reach the Torvane agent"},
  };
  for (const auto& c : cases) {
    const auto r = kelvoctl(c.args, {nowhere, "TERM=xterm-256color"});
    EXPECT_EQ(r.exitCode, c.code) << text::join(c.args, " ") << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(c.outPrefix)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << r.err;
  }
}

// The build reports the system it was built for, and the hint names this machine's way to
// start the agent.
TEST(Program, VersionAndHintSpeakOfThisSystem) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // The running system in the names the version line uses.
  const std::map<std::string, std::string> arches{{"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i686", "386"},
                                                  {"armv7l", "arm"}, {"riscv64", "riscv64"}};
  auto arch = arches.find(u.machine);
  if (arch == arches.end()) GTEST_SKIP() << "no known name for the machine " << u.machine;
  const std::string os = text::toLower(u.sysname);

  const auto js = kelvoctl({"--json", "version"});
  ASSERT_EQ(js.exitCode, 0) << js.err;
  auto j = json::parse(js.out);
  ASSERT_TRUE(j.has_value()) << js.out;
  EXPECT_EQ((*j)["os"], os);
  EXPECT_EQ((*j)["arch"], arch->second);
  const auto plain = kelvoctl({"--plain", "version"});
  EXPECT_THAT(plain.out, HasSubstr("  " + os + "/" + arch->second + " · "));

  const auto st = kelvoctl({"status"}, {"TORVANE_IPC_SOCKET=/nonexistent/agent.sock"});
  EXPECT_EQ(st.exitCode, 1);
  EXPECT_THAT(st.err, HasSubstr("\nIs the agent running? Try, as root: wardend -start\n"));
}

// The program in a real terminal: tmux runs it, the test types and reads the screen.
class InTerminal : public ::testing::Test {
 protected:
  cli::FakeAgentServer agent;
  ipc::FakeHandler& handler = agent.handler;
  std::string sock = agent.path;
  // One tmux server per test: a server just told to end may still hold its socket.
  std::string tmuxSocket = newTmuxSocket();
  static std::string newTmuxSocket() {
    static int serial = 0;
    return "kelvoctl-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  }
  // Ends this server and has the next command start one on a socket of its own.
  void newTmuxServer() {
    tmux({"kill-server"});
    tmuxSocket = newTmuxSocket();
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the program talks only to an agent running as root";
    if (!process::lookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
  }
  void TearDown() override {
    tmux({"kill-server"});
  }

  std::string tmux(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-L", tmuxSocket};
    all.insert(all.end(), args.begin(), args.end());
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    CancelGuard guard(cancel);
    auto r = process::run(ctx, "tmux", all);
    return r ? r->out : "";
  }
  // Waits (at most 10 s) for the screen to hold `want`; the screen seen last on failure.
  std::pair<bool, std::string> waitScreen(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = tmux({"capture-pane", "-p", "-t", "t"});
      if (screen.find(want) != std::string::npos) return {true, screen};
      std::this_thread::sleep_for(50ms);
    }
    return {false, screen};
  }
  void startProgram(const std::string& args) {
    // After the program ends the shell reports its exit code and whether the terminal is
    // back in line mode, then stays so the screen can be read.
    const std::string cmd = "TORVANE_IPC_SOCKET=" + sock + " TERM=xterm-256color " + KELVOCTL_PATH + " " + args +
                            "; echo EXIT=$?; stty -a | grep -o -- ' -*icanon' | sed 's/^ /MODE=/'; sleep 60";
    tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "20", cmd});
  }
};

// The account picker.
class Picker : public InTerminal {
 protected:
  void SetUp() override {
    InTerminal::SetUp();
    if (IsSkipped()) return;
    ipc::AccountSummary a, b;
    a.ID = "acct-1";
    a.UserEmail = "ada@example.com";
    a.OrgName = "Example";
    a.Active = true;
    b.ID = "acct-2";
    b.UserEmail = "bob@example.com";
    handler.accounts.Accounts = {a, b};
    agent.start();
  }
};

TEST_F(Picker, ChoosesWithArrowKeys) {
  startProgram("accounts switch");
  // The title is drawn before the list: the screen is read once the list's last line shows.
  auto [shown, screen] = waitScreen("  bob@example.com");
  ASSERT_TRUE(shown) << screen;
  EXPECT_THAT(screen, HasSubstr("Switch to which account?"));
  EXPECT_THAT(screen, HasSubstr("> ada@example.com · Example (active)"));
  EXPECT_THAT(screen, HasSubstr("  bob@example.com"));
  tmux({"send-keys", "-t", "t", "Down"});
  auto [moved, screen2] = waitScreen("> bob@example.com");
  ASSERT_TRUE(moved) << screen2;
  tmux({"send-keys", "-t", "t", "Enter"});
  auto [done, screen3] = waitScreen("MODE=");
  ASSERT_TRUE(done) << screen3;
  EXPECT_THAT(screen3, HasSubstr("✓ Switched to acct-2"));
  EXPECT_THAT(screen3, HasSubstr("EXIT=0"));
  EXPECT_THAT(screen3, HasSubstr("MODE=icanon"));
  EXPECT_EQ(screen3.find("Switch to which account?"), std::string::npos) << "the prompt is erased";
  ASSERT_TRUE(handler.last().has_value());
  EXPECT_EQ(handler.last()->method, "SwitchAccount");
  EXPECT_EQ(handler.last()->args, std::vector<std::string>{"acct-2"});
}

TEST_F(Picker, CtrlCAbortsAndRestoresTheTerminal) {
  startProgram("accounts remove");
  auto [shown, screen] = waitScreen("Remove which account?");
  ASSERT_TRUE(shown) << screen;
  tmux({"send-keys", "-t", "t", "C-c"});
  auto [done, screen2] = waitScreen("MODE=");
  ASSERT_TRUE(done) << screen2;
  EXPECT_THAT(screen2, HasSubstr("error: user aborted"));
  EXPECT_THAT(screen2, HasSubstr("EXIT=1"));
  EXPECT_THAT(screen2, HasSubstr("MODE=icanon"));
  for (const auto& c : handler.calls()) EXPECT_NE(c.method, "RemoveAccount");
}

// Ctrl-C while the device sign-in waits ends the wait through the command's context, not
// by killing the process: the command reports it and exits with 1.
TEST_F(Picker, CtrlCEndsTheSignInWait) {
  handler.loginStart.UserCodeURL = "https://console.example/device";
  handler.loginStart.DeviceCode = "WXYZ-0001";
  handler.loginStart.ExpiresIn = std::chrono::minutes(10);
  handler.loginStart.PollEvery = std::chrono::milliseconds(200);
  startProgram("login --headless");
  auto [waiting, screen] = waitScreen("waiting for approval");
  ASSERT_TRUE(waiting) << screen;
  EXPECT_THAT(screen, HasSubstr("Your code:  WXYZ-0001"));
  tmux({"send-keys", "-t", "t", "C-c"});
  auto [done, screen2] = waitScreen("MODE=");
  ASSERT_TRUE(done) << screen2;
  EXPECT_THAT(screen2, HasSubstr("error: login canceled before it was approved"));
  EXPECT_THAT(screen2, HasSubstr("EXIT=1"));
}

// The dashboard of a user other than root, who the agent admits or turns away.
class DashboardOfAUser : public InTerminal {
 protected:
  void SetUp() override {
    InTerminal::SetUp();
    if (IsSkipped()) return;
    if (!process::lookPath("setpriv")) GTEST_SKIP() << "setpriv missing";
    handler.status.Connected = true;
    handler.status.ConnectionState = "connected";
    // The agent decides, not the socket's folder.
    ASSERT_EQ(::chmod(agent.dir.path().c_str(), 0755), 0);
  }
  // The dashboard as the machine's unprivileged "nobody" (no account is made for the test),
  // in a window of `columns`.
  void startDashboard(int columns) {
    const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups -- env TORVANE_IPC_SOCKET=" + sock +
                            " TERM=xterm-256color " + KELVOCTL_PATH + " dashboard; sleep 60";
    tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns), "-y", "24", cmd});
  }
  // The failure banner as one line: its lines from the "✗" on, up to the blank line after it.
  static std::string banner(const std::string& screen) {
    std::string out;
    for (const auto& line : text::split(screen, "\n")) {
      const std::string_view t = text::trimSpace(line);
      if (out.empty() && !t.starts_with("✗")) continue;
      if (t.empty()) break;
      out += (out.empty() ? "" : " ") + std::string(t);
    }
    return out;
  }
};

// Turned away: the whole line saying who may connect shows, wrapped to the window.
TEST_F(DashboardOfAUser, ARefusedUserSeesWhoMayConnect) {
  agent.start();
  for (int columns : {80, 120}) {
    SCOPED_TRACE(columns);
    startDashboard(columns);
    auto [told, screen] = waitScreen("✗ ");
    ASSERT_TRUE(told) << screen;
    std::string shown = banner(screen);
    // The banner may still be drawing: read it again once it ends with the hint.
    for (int i = 0; i < 100 && !shown.ends_with("run kelvoctl with sudo"); ++i) {
      std::this_thread::sleep_for(50ms);
      shown = banner(tmux({"capture-pane", "-p", "-t", "t"}));
    }
    EXPECT_TRUE(shown.starts_with("✗ the Torvane agent accepts connections only from root")) << shown;
    EXPECT_TRUE(shown.ends_with("run kelvoctl with sudo")) << shown;
    newTmuxServer();
  }
}

// Admitted, and the agent stops: from the first failed poll on the screen says what happened
// (the connection ended, then the agent cannot be reached), never that sudo is needed.
TEST_F(DashboardOfAUser, AnAdmittedUserIsNotToldToUseSudoWhenTheAgentStops) {
  torvane::testing::ScopedEnv everyone{ipc::EnvIPCAllowAuthenticatedUsers, "1"};
  agent.start();
  startDashboard(80);
  auto [connected, screen] = waitScreen("● Connected");
  ASSERT_TRUE(connected) << screen;
  agent.stop();
  // Each screen until the dial's failure shows; the hint would stand for a whole poll (2 s).
  std::string last, hinted;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && last.find("✗ dial pipe: ") == std::string::npos) {
    last = tmux({"capture-pane", "-p", "-t", "t"});
    if (hinted.empty() && last.find("accepts connections only from root") != std::string::npos) hinted = last;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(last, HasSubstr("✗ dial pipe: "));
  EXPECT_TRUE(hinted.empty()) << hinted;
}

#ifdef WARDEND_PATH
// The agent's status, once it answers (at most 30 s) or the agent has ended.
process::Output statusOnceReady(process::Child& agent, const std::vector<std::string>& env) {
  process::Output st;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    st = kelvoctl({"status"}, env);
    if (st.exitCode == 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline && agent.running());
  return st;
}

// The commands against a real agent in console mode, its program data in a temporary
// folder, over its own socket.
TEST(RealAgent, StatusSettingsAndGateways) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program talks only to an agent running as root";
  files::TempDir data{"kelvoctl-agent"};
  const std::string pd = "PROGRAMDATA=" + data.path();
  process::Child::SpawnOptions so;
  so.env = {pd, "TORVANE_SERVICE_MODE=", "TORVANE_IPC_SOCKET="};
  so.logFile = data.path() + "/wardend.out";
  auto agent = process::Child::spawn(WARDEND_PATH, {}, so);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  const std::vector<std::string> env{pd, "TORVANE_IPC_SOCKET="};
  ASSERT_EQ(statusOnceReady(*agent, env).exitCode, 0);
  // The pipe answers from the moment it listens; the status is empty until the agent has
  // read its configuration and state a moment later.
  process::Output js;
  Result<ipc::StatusResult> rec = fail(Error("no answer"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    js = kelvoctl({"status", "--json"}, env);
    rec = ipc::unmarshal<ipc::StatusResult>(js.out);
    if (js.exitCode == 0 && rec && !rec->ConnectionState.empty()) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(js.exitCode, 0) << js.err;
  ASSERT_TRUE(rec.has_value()) << js.out;
  EXPECT_EQ(rec->ConnectionState, "disconnected");

  const process::Output st = kelvoctl({"status"}, env);
  ASSERT_EQ(st.exitCode, 0) << st.err;
  EXPECT_THAT(st.out, HasSubstr("Torvane  ○ Disconnected\n"));
  EXPECT_THAT(st.out, HasSubstr("Account   not logged in  (kelvoctl login)"));

  const auto settings = kelvoctl({"settings"}, env);
  EXPECT_EQ(settings.exitCode, 0) << settings.err;
  EXPECT_THAT(settings.out, HasSubstr("Settings\nLog level "));
  const auto gw = kelvoctl({"gateways"}, env);
  EXPECT_EQ(gw.out, "No gateways configured.\n");
  EXPECT_EQ(agent->terminate(20s), 0);
}

// A user the agent does not admit is told how to get in: a real agent refuses the machine's
// unprivileged "nobody". No account is made for the test: adding one rewrites the machine's
// user database, and that replacement drops the private user database a test running beside
// this one has bound over it.
TEST(RealAgent, RefusedUserIsToldToUseSudo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent and to drop to another user";
  if (!process::lookPath("setpriv")) GTEST_SKIP() << "setpriv missing";
  const std::string nobody = "65534";
  auto run = [](const std::string& program, const std::vector<std::string>& args) {
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    CancelGuard guard(cancel);
    process::Options o;
    o.combineOutput = false;
    auto r = process::run(ctx, program, args, o);
    return r ? *r : process::Output{-1, 0, "", r.error().message()};
  };

  // The socket in a folder every user may enter, so that the agent is the one to decide.
  files::TempDir data{"kelvoctl-agent"};
  files::TempDir sockDir{"kelvoctl-sock"};
  ASSERT_EQ(::chmod(sockDir.path().c_str(), 0755), 0);
  const std::vector<std::string> env{"PROGRAMDATA=" + data.path(), "TORVANE_IPC_SOCKET=" + sockDir.path() + "/agent.sock",
                                     "TORVANE_IPC_ADMIN_GROUP=", "TORVANE_IPC_ALLOW_AUTHENTICATED_USERS="};
  process::Child::SpawnOptions so;
  so.env = env;
  so.env.push_back("TORVANE_SERVICE_MODE=");
  so.logFile = data.path() + "/wardend.out";
  auto agent = process::Child::spawn(WARDEND_PATH, {}, so);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  const process::Output st = statusOnceReady(*agent, env);
  ASSERT_EQ(st.exitCode, 0) << st.err;

  std::vector<std::string> asUser{"--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", "--", "env"};
  asUser.insert(asUser.end(), env.begin(), env.end());
  asUser.insert(asUser.end(), {KELVOCTL_PATH, "status"});
  // Several tries: who sees the refusal first (the read or the write) varies.
  for (int i = 0; i < 5; ++i) {
    const auto refused = run("setpriv", asUser);
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("run kelvoctl with sudo")) << refused.err;
  }
  EXPECT_EQ(agent->terminate(20s), 0);
}
#endif

}  // namespace
}  // namespace torvane
