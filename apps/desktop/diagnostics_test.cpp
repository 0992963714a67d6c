#include "apps/desktop/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "apps/desktop/agent_testing.hpp"
#include "apps/desktop/app.hpp"
#include "apps/desktop/openfolder.hpp"
#include "apps/desktop/shell_testing.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"

namespace torvane::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

diag::Bundle baseBundle() {
  diag::Bundle b;
  b.GeneratedAt = *text::parseRFC3339("2026-12-15T08:30:05Z");
  b.AppVersion = "1.4.2";
  b.Commit = "abc1234";
  b.Platform = "linux/amd64";
  return b;
}

TEST(Summary, Lines) {
  const std::string head =
      "Torvane Diagnostics\nGenerated: 2026-12-15T08:30:05Z\nVersion: 1.4.2 (abc1234)\nPlatform: linux/amd64\n";
  ipc::StatusResult connected;
  connected.ConnectionState = "connected";
  connected.GatewaysConnected = 2;
  connected.GatewaysTotal = 3;
  connected.GatewayID = "gw-1";
  connected.TunnelIP = "100.64.0.7";
  connected.PolicyVersion = "v42";
  connected.RXBytes = 1200;
  connected.TXBytes = 340;
  connected.LastError = "handshake timed out";
  connected.KillSwitchActive = true;
  const std::string connectedLines =
      "Connection: connected\nGateways: 2/3 connected\nPrimary gateway: gw-1\nTunnel IP: 100.64.0.7\nPolicy: v42\n"
      "RX/TX: 1200 / 340\nLast error: handshake timed out\nKill switch: active\n";
  ipc::LoginStatusResult login;
  login.AgentID = "agent-9";
  ipc::FarwayStatusResult farwayOn;
  farwayOn.State = "active";
  farwayOn.PopRegion = "eu-west";
  ipc::FarwayStatusResult farwayNoRegion;
  farwayNoRegion.State = "connecting";
  ipc::FarwayStatusResult farwayOff;
  farwayOff.State = "disabled";

  struct Case {
    std::string name;
    std::function<void(diag::Bundle&)> fill;
    std::vector<std::string> logs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing collected", [](diag::Bundle&) {}, {}, head},
      {"host name", [](diag::Bundle& b) { b.Hostname = "desk-7"; }, {}, head + "Hostname: desk-7\n"},
      {"login without org", [&](diag::Bundle& b) { b.Login = login; }, {}, head + "Agent ID: agent-9\nOrg: -\n"},
      {"status with every line", [&](diag::Bundle& b) { b.Status = connected; }, {}, head + connectedLines},
      {"empty status",
       [](diag::Bundle& b) { b.Status = ipc::StatusResult{}; },
       {},
       head + "Connection: -\nGateways: 0/0 connected\nPrimary gateway: -\nTunnel IP: -\nPolicy: -\nRX/TX: 0 / 0\n"},
      {"rules an earlier run left",
       [](diag::Bundle& b) {
         b.Status = ipc::StatusResult{};
         b.Status->KillSwitchKeptRules = true;
       },
       {},
       head + "Connection: -\nGateways: 0/0 connected\nPrimary gateway: -\nTunnel IP: -\nPolicy: -\nRX/TX: 0 / 0\n"
              "Kill switch: the previous run's rules still hold\n"},
      {"rules a lowering left",
       [](diag::Bundle& b) {
         b.Status = ipc::StatusResult{};
         b.Status->KillSwitchKeptRules = true;
         b.Status->KillSwitchLowerError = "rules still in force (Torvane-KillSwitch-BlockAll): nft: exit status 1";
       },
       {},
       head + "Connection: -\nGateways: 0/0 connected\nPrimary gateway: -\nTunnel IP: -\nPolicy: -\nRX/TX: 0 / 0\n"
              "Kill switch: not lowered, its rules still hold: rules still in force (Torvane-KillSwitch-BlockAll): nft: "
              "exit status 1\n"},
      {"farway with region", [&](diag::Bundle& b) { b.Farway = farwayOn; }, {}, head + "Farway: active (eu-west)\n"},
      {"farway without region", [&](diag::Bundle& b) { b.Farway = farwayNoRegion; }, {}, head + "Farway: connecting\n"},
      {"farway disabled", [&](diag::Bundle& b) { b.Farway = farwayOff; }, {}, head},
      {"farway request failed",
       [](diag::Bundle& b) { b.Errors = {"farway: farway not supported by this agent"}; },
       {},
       head + "Collect error: farway: farway not supported by this agent\n"},
      {"errors in order",
       [](diag::Bundle& b) { b.Errors = {"status: i/o timeout", "logs: EOF"}; },
       {},
       head + "Collect error: status: i/o timeout\nCollect error: logs: EOF\n"},
      {"logs", [](diag::Bundle&) {}, {"one", "two"}, head + "\nRecent logs:\none\ntwo\n"},
  };
  for (const auto& c : cases) {
    diag::Bundle b = baseBundle();
    c.fill(b);
    EXPECT_EQ(Summary(c.logs, b), c.want) << c.name;
  }
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  files::TempDir dir{"desktop-diag"};
  testing::ScriptedAgent agent;
  testing::RecordingShell shell;
  std::pair<Context, CancelFunc> life = withCancel(Context::background());
  std::unique_ptr<App> app;
  ScopedOverride<std::vector<diag::snapshotCmd>()> noCommands{diag::platformCommandsHook,
                                                             [] { return std::vector<diag::snapshotCmd>{}; }};
  ScopedOverride<Result<std::string>()> host{diag::hostnameHook,
                                             []() -> Result<std::string> { return std::string("desk-7"); }};

  void SetUp() override {
    agent.handler->loginStatus.Authorized = true;  // no first-run window
    agent.handler->status.ConnectionState = "connected";
    agent.handler->logLines = {"first line", "second line"};
    agent.handler->errors.emplace("FarwayStatus", Error("farway not supported by this agent"));
    AppOptions o;
    o.dial = agent.dialOptions();
    app = std::make_unique<App>(o);
  }
  void startApp() { app->startup(&shell, life.first); }
  // The tails the agent was asked for, in order.
  std::vector<std::string> logTails() const {
    std::vector<std::string> out;
    for (const auto& c : agent.handler->calls()) {
      if (c.method == "GetLogs") out.push_back(c.args.at(0));
    }
    return out;
  }
  void TearDown() override {
    life.second();
    app->shutdown();
  }
};

TEST_F(DiagnosticsTest, ExportWritesTheArchiveOwnerOnly) {
  agent.start();
  startApp();
  shell.savePath = dir.file("bundle.zip");
  auto path = app->ExportDiagnostics();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.file("bundle.zip"));
  EXPECT_EQ(shell.dialogOptions.title, "Save diagnostics bundle");
  EXPECT_THAT(shell.dialogOptions.defaultFilename, StartsWith("torvane-diagnostics-desk-7-"));
  ASSERT_EQ(shell.dialogOptions.filters.size(), 1u);
  EXPECT_EQ(shell.dialogOptions.filters[0].displayName, "Zip archives (*.zip)");
  EXPECT_EQ(shell.dialogOptions.filters[0].pattern, "*.zip");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the archive holds the agent's log and state";
  // The 5000-line tail, and a valid archive with the agent's answers in it.
  EXPECT_THAT(logTails(), ElementsAre("5000"));
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  CancelGuard guard(cancel);
  auto check = process::run(ctx, "unzip", {"-t", *path});
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->exitCode, 0) << check->out;
  EXPECT_THAT(check->out, HasSubstr("diagnostics.json"));
  EXPECT_THAT(check->out, HasSubstr("agent.log"));
}

TEST_F(DiagnosticsTest, ExportReplacesAnOldFileAndMakesItOwnerOnly) {
  agent.start();
  startApp();
  const std::string old = dir.file("old.zip");
  std::ofstream(old) << "old contents";
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  shell.savePath = old;
  ASSERT_TRUE(app->ExportDiagnostics());
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(*files::readFile(old), StartsWith("PK"));
}

TEST_F(DiagnosticsTest, FailedWriteLeavesNoPartialArchive) {
  agent.start();
  startApp();
  shell.savePath = dir.file("bundle.zip");
  // The file may not grow past a few bytes: the archive's write fails part-way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto prevHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto path = app->ExportDiagnostics();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prevHandler);
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), StartsWith("write bundle: "));
  EXPECT_FALSE(std::filesystem::exists(dir.file("bundle.zip"))) << "a partial archive was left behind";
}

TEST_F(DiagnosticsTest, ExportFailures) {
  // The agent is stopped: the export fails before any dialog.
  startApp();
  auto stopped = app->ExportDiagnostics();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().message(), StartsWith("dial pipe: "));
  EXPECT_TRUE(shell.events().empty());

  agent.start();
  // Cancelled: no path, no error, no file.
  shell.savePath = std::string();
  auto cancelled = app->ExportDiagnostics();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  // A folder that cannot take the file.
  shell.savePath = dir.file("missing/bundle.zip");
  auto bad = app->ExportDiagnostics();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("create bundle: "));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing/bundle.zip")));
}

TEST_F(DiagnosticsTest, CopyDiagnosticsPutsTheSummaryOnTheClipboard) {
  agent.start();
  startApp();
  ASSERT_TRUE(app->CopyDiagnostics());
  EXPECT_THAT(shell.clipboard, StartsWith("Torvane Diagnostics\n"));
  EXPECT_THAT(shell.clipboard, HasSubstr("Hostname: desk-7\n"));
  EXPECT_THAT(shell.clipboard, HasSubstr("Connection: connected\n"));
  EXPECT_THAT(shell.clipboard, HasSubstr("Collect error: farway: farway not supported by this agent\n"));
  EXPECT_THAT(shell.clipboard, ::testing::Not(HasSubstr("Farway: ")));
  EXPECT_THAT(shell.clipboard, HasSubstr("\nRecent logs:\nfirst line\nsecond line\n"));
  EXPECT_THAT(logTails(), ElementsAre("200"));

  ASSERT_TRUE(app->CopyText("v1.4.2"));
  EXPECT_EQ(shell.clipboard, "v1.4.2");
}

class OpenTest : public ::testing::Test {
 protected:
  files::TempDir dir{"desktop-open"};
  torvane::testing::ScopedEnv programData{"PROGRAMDATA", dir.path()};
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  ScopedOverride<Status(const std::string&, const std::vector<std::string>&)> starter{
      startProgramHook, [this](const std::string& name, const std::vector<std::string>& args) -> Status {
        started.emplace_back(name, args);
        return ok();
      }};
};

TEST_F(OpenTest, LogsFolderOpensWithXdgOpenOnlyWhenItExists) {
  App app;
  const std::string folder = dir.path() + "/Torvane/logs";
  auto missing = app.OpenLogsFolder();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "log folder not found at " + folder);
  EXPECT_TRUE(started.empty());

  std::filesystem::create_directories(folder);
  ASSERT_TRUE(app.OpenLogsFolder());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, "xdg-open");
  EXPECT_THAT(started[0].second, ElementsAre(folder));
}

TEST_F(OpenTest, OnlyHttpsAddressesReachTheBrowser) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://console.example.com/device?code=ABCD-1234", true},
      {"HTTPS://console.example.com/docs", true},
      {"http://console.example.com/device", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"https://", false},
      {"https://example.com/a b", false},
      {"https://example.com/\nrm", false},
      {"", false},
  };
  for (const auto& c : cases) {
    started.clear();
    auto st = openBrowserURL(c.url);
    EXPECT_EQ(st.has_value(), c.opened) << c.url;
    if (c.opened) {
      ASSERT_EQ(started.size(), 1u) << c.url;
      EXPECT_EQ(started[0].first, "xdg-open");
      EXPECT_THAT(started[0].second, ElementsAre(c.url));
    } else {
      EXPECT_TRUE(started.empty()) << c.url;
      EXPECT_THAT(st.error().message(), HasSubstr("only https addresses are opened"));
    }
  }
}

}  // namespace
}  // namespace torvane::desktop
