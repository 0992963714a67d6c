// Runs the built wardend as a subprocess: flags, exit codes, messages, the single-instance
// lock in console mode, and the service round trip through the file-backed service manager.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/eventlog.hpp"
#include "internal/platform/scm.hpp"
#ifndef _WIN32
#include "internal/platform/scm_file_testing.hpp"
#endif
#include "internal/platform/unprivileged_testing.hpp"
#include "internal/service/test_support.hpp"
#include "internal/state/state.hpp"
#include "internal/tamper/tamper.hpp"

namespace torvane::wardend {
namespace {

constexpr const char* kWardend = WARDEND_PATH;

// The service manager the tested program uses: here the file-backed one under PROGRAMDATA.
Result<std::unique_ptr<platform::scm::Manager>> serviceManager() {
#ifdef _WIN32
  return platform::scm::connect();
#else
  return platform::scm::connectFileBacked();
#endif
}
constexpr const char* kHash = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";  // "secret"

class WardendTest : public ::testing::Test {
 protected:
  service::servicetest::ProgramDataRoot root_;

  // A service process left running by a failed test is asked to stop, so that it does not
  // outlive the test.
  void TearDown() override {
    auto m = serviceManager();
    if (!m) return;
    auto svc = (*m)->openService("TorvaneAgent");
    if (!svc) return;
    if (auto q = (*svc)->query(); q && q->state != platform::scm::State::Stopped) {
      (void)(*svc)->control(platform::scm::Cmd::Stop);
      for (int i = 0; i < 3000; ++i) {
        auto now = (*svc)->query();
        if (!now || now->state == platform::scm::State::Stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // Runs wardend, or with a launcher (a program and its arguments) wardend under it.
  process::Output run(const std::vector<std::string>& args, std::string stdinData = "",
                      std::vector<std::string> launcher = {}) {
    process::Options o;
    o.env = {"PROGRAMDATA=" + root_.dir().path(), "TORVANE_SERVICE_MODE="};
    o.combineOutput = false;
    o.stdinData = std::move(stdinData);
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(120));
    CancelGuard guard(cancel);
    launcher.push_back(kWardend);
    launcher.insert(launcher.end(), args.begin(), args.end());
    const std::string program = launcher.front();
    auto out = process::run(ctx, program, std::vector<std::string>(launcher.begin() + 1, launcher.end()), o);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : process::Output{};
  }

  void tamperOn() {
    state::AgentState st;
    st.AgentID = "agent-1";
    st.DevicePolicy = state::CachedDevicePolicy{"", "", "enforce_on", "", kHash};
    ASSERT_TRUE(state::PersistState(root_.dir().file("Torvane/state"), st).has_value());
  }

  // Waits until the file holds text; false after about 30 s.
  static bool waitForText(const std::string& path, std::string_view text) {
    for (int i = 0; i < 3000; ++i) {
      if (auto data = files::readFile(path); data && data->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(WardendTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    auto out = run({flag});
    EXPECT_EQ(out.exitCode, 0) << flag;
    EXPECT_EQ(out.out, "") << flag;
    EXPECT_TRUE(out.err.starts_with("Usage of ")) << out.err;
    for (const char* text : {"-config string", "Path to agent configuration", "Install Windows service",
                             "Remove Windows service", "Start Windows service", "Stop Windows service",
                             "Uninstall token (required when tamper protection is active)",
                             "Validate an uninstall token and exit"}) {
      EXPECT_NE(out.err.find(text), std::string::npos) << flag << ": " << text;
    }
  }
}

TEST_F(WardendTest, MalformedCommandLinesExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* firstLine;
  };
  const std::string tokenFile = root_.dir().file("t");
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-install=maybe"}, "invalid boolean value \"maybe\" for -install: parse error"},
      {{"-remove", "-token", "x", "-token-file", tokenFile}, "-token-file cannot be combined with a token on the command line"},
      // Stray words, before or instead of the flags' work.
      {{"-stop", "now"}, "wardend takes no arguments (got \"now\")"},
      {{"-validate-uninstall-token", "t", "extra", "words"}, "wardend takes no arguments (got \"extra words\")"},
  };
  for (const auto& c : cases) {
    auto out = run(c.args);
    EXPECT_EQ(out.exitCode, 2) << c.args[0];
    EXPECT_TRUE(out.err.starts_with(std::string(c.firstLine) + "\nUsage of ")) << out.err;
  }
}

TEST_F(WardendTest, ValidationModeExitCodesAndTexts) {
  auto off = run({"--validate-uninstall-token="});
  EXPECT_EQ(off.exitCode, 0);
  EXPECT_EQ(off.err, "");

  tamperOn();
  const std::string tokenFile = root_.dir().file("token.txt");
  ASSERT_TRUE(files::writeAtomic(tokenFile, "secret\n").has_value());
  struct Case {
    std::vector<std::string> args;
    std::string stdinData;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {{"-validate-uninstall-token="}, "", 1,
       "uninstall blocked: tamper protection active; provide -token <uninstall_token> or UNINSTALL_TOKEN property\n"},
      {{"-validate-uninstall-token", "secret"}, "", 0, ""},
      {{"-validate-uninstall-token=wrong", "-token", "secret"}, "", 1, "uninstall blocked: invalid uninstall token\n"},
      {{"-validate-uninstall-token=", "-token-file", tokenFile}, "", 0, ""},
      {{"-validate-uninstall-token=", "--token-file=-"}, "secret\n", 0, ""},
      {{"-validate-uninstall-token=", "-token-file", "-"}, "wrong", 1, "uninstall blocked: invalid uninstall token\n"},
  };
  for (const auto& c : cases) {
    auto out = run(c.args, c.stdinData);
    EXPECT_EQ(out.exitCode, c.exitCode) << c.args[0] << " " << out.err;
    EXPECT_EQ(out.err, c.err) << c.args[0];
  }
  auto missing = run({"-validate-uninstall-token=", "-token-file", root_.dir().file("nope")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.err.starts_with("uninstall blocked: read uninstall token: ")) << missing.err;
}

// With tamper protection on and no cached policy, a registry backup that cannot be read must
// block removal like a damaged one, never allow it like a missing one.
TEST_F(WardendTest, ValidationRefusesWhenTheBackupCannotBeRead) {
  ASSERT_TRUE(tamper::WriteRegBackup("enforce_on", kHash).has_value());
  const std::string refused = "uninstall blocked: tamper protection state corrupted; uninstall blocked for security\n";

  // Unreadable: an ordinary user cannot look into the machine's store.
  if (::geteuid() == 0 && !platform::testing::setprivPath().empty()) {
    const std::string id = std::to_string(platform::testing::kUnprivilegedID);
    auto out = run({"-validate-uninstall-token", "WRONG"}, "",
                   {platform::testing::setprivPath(), "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    EXPECT_EQ(out.exitCode, 1) << out.err;
    EXPECT_EQ(out.err, refused);
  }

  // Damaged: a truncated values file.
  const std::string values = root_.dir().file("Torvane/registry/hklm/software/torvane/tamperprotection/.values");
  auto whole = files::readFile(values);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_TRUE(files::writeAtomic(values, whole->substr(0, whole->size() / 2)).has_value());
  auto out = run({"-validate-uninstall-token", "WRONG"});
  EXPECT_EQ(out.exitCode, 1) << out.err;
  EXPECT_EQ(out.err, refused);
}

TEST_F(WardendTest, RemoveWithAWrongTokenIsFatalAndLeavesTheServiceAlone) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  tamperOn();
  auto out = run({"-remove", "-token", "wrong"});
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.err, "fatal: invalid uninstall token\n");
  auto m = serviceManager();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)->openService("TorvaneAgent").has_value());
  auto ok = run({"-remove", "-token-file", "-"}, "secret");
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_FALSE((*m)->openService("TorvaneAgent").has_value());
}

TEST_F(WardendTest, SecondConsoleInstanceFailsBeforeTheBanner) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string outFile = root_.dir().file("first-" + std::to_string(sig) + ".out");
    process::Child::SpawnOptions so;
    so.env = {"PROGRAMDATA=" + root_.dir().path(), "TORVANE_SERVICE_MODE="};
    so.logFile = outFile;
    auto first = process::Child::spawn(kWardend, {}, so);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(waitForText(outFile, "daemon starting")) << files::readFile(outFile).value_or("");
    EXPECT_TRUE(waitForText(outFile, " v0.1.130-rc.2\n"));

    auto second = run({});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "fatal: cannot start: another instance is already running\n");
    EXPECT_EQ(second.out, "");

    ASSERT_TRUE(first->signal(sig).has_value());
    auto code = first->wait(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(waitForText(outFile, "daemon stopping"));
  }
}

TEST_F(WardendTest, ServiceRoundTripThroughTheServiceManager) {
  auto m = serviceManager();
  ASSERT_TRUE(m.has_value());

  EXPECT_EQ(run({"-install", "-remove"}).exitCode, 0);  // only the install runs
  auto again = run({"-install"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "fatal: service TorvaneAgent already exists\n");
  auto svc = (*m)->openService("TorvaneAgent");
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->registration()->config.binaryPathName, kWardend);

  auto notRunning = run({"-stop"});
  EXPECT_EQ(notRunning.exitCode, 1);
  EXPECT_EQ(notRunning.err, "fatal: The service has not been started.\n");

  ASSERT_EQ(run({"-start"}).exitCode, 0);
  bool running = false;
  for (int i = 0; i < 3000 && !running; ++i) {
    auto q = (*svc)->query();
    running = q && q->state == platform::scm::State::Running;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(running);
  auto twice = run({"-start"});
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_EQ(twice.err, "fatal: An instance of the service is already running.\n");

  auto stop = run({"-stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  auto q = (*svc)->query();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->state, platform::scm::State::Stopped);
  EXPECT_EQ(q->exitCode, 0u);

  auto entries = platform::readEventLog();
  ASSERT_TRUE(entries.has_value());
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->front().message, "service starting");
  EXPECT_EQ(entries->back().message, "service stopped");
  for (const auto& e : *entries) {
    EXPECT_EQ(e.source, "TorvaneAgent");
    EXPECT_EQ(e.eventID, 1u);
  }

  EXPECT_EQ(run({"-remove"}).exitCode, 0);
  auto gone = run({"-remove"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err, "fatal: open service: The specified service does not exist as an installed service.\n");
}

}  // namespace
}  // namespace torvane::wardend
