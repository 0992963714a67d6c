#include "internal/platform/systemd_linux.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <map>
#include <mutex>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/eventlog.hpp"
#include "internal/platform/scm.hpp"

namespace torvane::platform {
namespace {

using scm::RecoveryAction;
using namespace std::chrono_literals;

scm::Registration agentRegistration(std::string path) {
  scm::Registration r;
  r.config.binaryPathName = std::move(path);
  r.config.serviceStartName = "LocalSystem";
  r.config.displayName = "Torvane Agent";
  r.config.description = "Torvane Agent service";
  r.config.delayedAutoStart = true;
  r.config.stopTimeout = 40s;
  r.recoveryActions = {{RecoveryAction::Type::Restart, 5s}, {RecoveryAction::Type::Restart, 15s},
                       {RecoveryAction::Type::Restart, 30s}};
  r.resetPeriodSeconds = 86400;
  r.recoveryOnNonCrashFailures = true;
  return r;
}

TEST(SystemdUnit, RecoveryBecomesRestartWithTheFirstDelay) {
  struct Case {
    const char* name;
    std::vector<RecoveryAction> actions;
    bool nonCrash;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"non-crash failures too", {{RecoveryAction::Type::Restart, 5s}, {RecoveryAction::Type::Restart, 15s}}, true,
       {"Restart=on-failure\n", "RestartSec=5s\n", "StartLimitIntervalSec=0\n"}, {}},
      {"crashes only", {{RecoveryAction::Type::Restart, 5s}}, false, {"Restart=on-abnormal\n", "RestartSec=5s\n"}, {}},
      {"no recovery", {}, true, {}, {"Restart=", "RestartSec=", "StartLimitIntervalSec="}},
      {"no restart among the actions", {{RecoveryAction::Type::Reboot, 1s}}, true, {}, {"Restart="}},
  };
  for (const auto& c : cases) {
    auto r = agentRegistration("/usr/sbin/wardend");
    r.recoveryActions = c.actions;
    r.recoveryOnNonCrashFailures = c.nonCrash;
    auto text = systemd::renderUnit(r);
    ASSERT_TRUE(text.has_value()) << c.name;
    for (const auto& p : c.present) EXPECT_NE(text->find(p), std::string::npos) << c.name << ": " << p << "\n" << *text;
    for (const auto& a : c.absent) EXPECT_EQ(text->find(a), std::string::npos) << c.name << ": " << a << "\n" << *text;
    auto back = systemd::parseUnit(*text);
    EXPECT_EQ(back.recoveryActions.empty(), text->find("Restart=") == std::string::npos) << c.name;
    if (!back.recoveryActions.empty()) {
      EXPECT_EQ(back.recoveryActions.front(), (RecoveryAction{RecoveryAction::Type::Restart, 5s})) << c.name;
      EXPECT_EQ(back.recoveryOnNonCrashFailures, c.nonCrash) << c.name;
    }
  }
}

// A stop's SIGTERM reaches the agent alone: sent to every process of the unit, it would also
// end the helpers the agent runs while it handles the stop (the nft that raises its kill
// switch, the systemctl it asks whether the computer shuts down). An automatic service is also
// known by its program's name, the package's, as an administrator types it.
TEST(SystemdUnit, StopsSignalTheProgramAloneWhichNamesTheUnit) {
  struct Case {
    const char* path;
    uint32_t startType;
    const char* alias;  // null: none
  };
  const Case cases[] = {
      {"/usr/sbin/wardend", scm::StartAutomatic, "wardend.service"},
      {"/opt/My Apps/wardend", scm::StartAutomatic, "wardend.service"},
      {"/opt/x/my agent", scm::StartAutomatic, nullptr},
      {"/usr/sbin/wardend", 3, nullptr},  // started on demand: installed by no target, no alias
  };
  for (const auto& c : cases) {
    auto r = agentRegistration(c.path);
    r.config.startType = c.startType;
    auto text = systemd::renderUnit(r);
    ASSERT_TRUE(text.has_value()) << c.path;
    EXPECT_NE(text->find("\nKillMode=mixed\n"), std::string::npos) << *text;
    if (c.alias != nullptr) {
      EXPECT_NE(text->find(std::string("\nAlias=") + c.alias + "\n"), std::string::npos) << *text;
    } else {
      EXPECT_EQ(text->find("Alias="), std::string::npos) << *text;
    }
  }
}

// The package ships the unit that install writes for the packaged program, so that the two
// never drift apart.
TEST(SystemdUnit, ThePackagedUnitIsTheInstalledOne) {
  auto shipped = files::readFile(std::string(TORVANE_SOURCE_DIR) + "/scripts/packaging/TorvaneAgent.service");
  ASSERT_TRUE(shipped.has_value()) << shipped.error().message();
  auto r = agentRegistration("/usr/sbin/wardend");
  r.config.description =
      "Torvane Agent service running as LocalSystem to manage WireGuard, DNS, and device policy enforcement.";
  auto text = systemd::renderUnit(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, *shipped);
}

TEST(SystemdUnit, PathsSurviveTheRoundTripAndLineBreaksAreRefused) {
  for (const std::string path : {"/opt/Torvane/bin/wardend", "/opt/My Apps/wardend", "/opt/a\"b$c%d\\e/wardend"}) {
    auto text = systemd::renderUnit(agentRegistration(path));
    ASSERT_TRUE(text.has_value()) << path;
    auto back = systemd::parseUnit(*text);
    EXPECT_EQ(back.config.binaryPathName, path) << *text;
    EXPECT_EQ(back.config.displayName, "Torvane Agent");
    EXPECT_EQ(back.config.description, "Torvane Agent service");
    EXPECT_EQ(back.config.serviceStartName, "LocalSystem");
    EXPECT_EQ(back.config.startType, scm::StartAutomatic);
    EXPECT_TRUE(back.config.delayedAutoStart);
    EXPECT_EQ(back.config.stopTimeout, 40s);
  }
  EXPECT_FALSE(systemd::renderUnit(agentRegistration("/opt/x\nExecStartPre=/bin/evil")).has_value());
}

// systemd itself reads the unit without a complaint.
TEST(SystemdUnit, SystemdAcceptsTheUnit) {
  auto [ctx, cancel] = withTimeout(Context::background(), 60s);
  CancelGuard guard(cancel);
  if (!process::run(ctx, "systemd-analyze", {"--version"})) GTEST_SKIP() << "systemd-analyze is not installed";
  files::TempDir dir("systemd-unit-test");
  auto text = systemd::renderUnit(agentRegistration("/bin/true"));
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(files::writeAtomic(dir.file("TorvaneAgent.service"), *text, {.mode = 0644}).has_value());
  auto r = process::run(ctx, "systemd-analyze", {"verify", dir.file("TorvaneAgent.service")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->out;
  EXPECT_EQ(r->out, "");
}

TEST(SystemdStatus, PropertiesMapToServiceStates) {
  struct Case {
    std::string props;
    scm::State state;
    uint32_t accepts, exitCode, pid;
  };
  const Case cases[] = {
      {"ActiveState=active\nMainPID=42\nRefuseManualStop=no", scm::State::Running, 133, 0, 42},
      {"ActiveState=active\nMainPID=42\nRefuseManualStop=yes", scm::State::Running, 132, 0, 42},
      {"ActiveState=activating\nMainPID=42", scm::State::StartPending, 0, 0, 42},
      {"ActiveState=deactivating\nMainPID=42", scm::State::StopPending, 0, 0, 42},
      {"ActiveState=inactive\nExecMainCode=0\nExecMainStatus=0", scm::State::Stopped, 0, 0, 0},
      {"ActiveState=failed\nExecMainCode=1\nExecMainStatus=1\nMainPID=0", scm::State::Stopped, 0, 1, 0},
      {"ActiveState=failed\nExecMainCode=2\nExecMainStatus=9", scm::State::Stopped, 0, 1067, 0},
  };
  for (const auto& c : cases) {
    auto s = systemd::statusFromProperties(systemd::parseProperties("LoadState=loaded\n" + c.props + "\n"));
    ASSERT_TRUE(s.has_value()) << c.props;
    EXPECT_EQ(*s, (scm::ServiceStatus{c.state, c.accepts, c.exitCode, c.pid})) << c.props;
  }
  auto missing = systemd::statusFromProperties(systemd::parseProperties("LoadState=not-found\nActiveState=inactive\n"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::is(missing.error(), scm::ErrServiceDoesNotExist));
}

// systemd as the tests script it: unit folders of their own, every systemctl call written
// down and answered from the unit's scripted state.
class SystemdSeams : public ::testing::Test {
 protected:
  files::TempDir dir_{"systemd-scm-test"};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string activeState_ = "inactive";
  std::string refuseStop_ = "no";
  std::vector<std::string> notified_;
  bool shutdown_ = false;
  bool removalAuthorized_ = false;
  bool upgradeAuthorized_ = false;
  std::optional<std::string> unitState_ = "active";  // none: systemd does not answer

  systemd::UnitDirs dirs() const {
    return {dir_.file("etc"), {dir_.file("lib"), dir_.file("usr-lib")}, dir_.file("run")};
  }

  ScopedOverride<systemd::UnitDirs()> dirsHook_{systemd::unitDirsHook, [this] { return dirs(); }};
  ScopedOverride<bool()> bootedHook_{systemd::bootedHook, [] { return true; }};
  ScopedOverride<bool()> shutdownHook_{systemd::shuttingDownHook, [this] { return shutdown_; }};
  ScopedOverride<bool()> removalHook_{systemd::removalAuthorizedHook, [this] { return removalAuthorized_; }};
  ScopedOverride<bool()> upgradeHook_{systemd::upgradeAuthorizedHook, [this] { return upgradeAuthorized_; }};
  ScopedOverride<Result<std::string>(const std::string&)> unitStateHook_{
      systemd::unitActiveStateHook, [this](const std::string& unit) -> Result<std::string> {
        if (unit != "TorvaneAgent.service") return fail(Error("asked about " + unit));
        if (!unitState_) return fail(Error("ask the manager: Connection timed out"));
        return *unitState_;
      }};
  // Whether systemd refused manual stops when it heard the service was ready: the drop-in
  // there and loaded.
  std::vector<bool> refusingAtReady_;
  ScopedOverride<void(std::string_view)> notifyHook_{systemd::notifyHook, [this](std::string_view s) {
    std::lock_guard lock(mu_);
    notified_.emplace_back(s);
    if (s == "READY=1") {
      refusingAtReady_.push_back(files::exists(systemd::refuseStopDropInPath(dirs(), "TorvaneAgent")) &&
                                 !calls_.empty() && calls_.back() == "daemon-reload");
    }
  }};
  ScopedOverride<Result<process::Output>(const std::vector<std::string>&)> systemctlHook_{
      systemd::systemctlHook, [this](const std::vector<std::string>& args) -> Result<process::Output> {
        std::lock_guard lock(mu_);
        calls_.push_back(text::join(args, " "));
        process::Output out;
        out.exitCode = 0;
        if (args.front() == "show") {
          const bool known = files::exists(dir_.file("etc/TorvaneAgent.service")) ||
                             files::exists(dir_.file("lib/TorvaneAgent.service"));
          out.out = fmt::format("LoadState={}\nActiveState={}\nMainPID=7\nRefuseManualStop={}\n",
                                known ? "loaded" : "not-found", activeState_, refuseStop_);
        }
        return out;
      }};

  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
};

TEST_F(SystemdSeams, InstallWritesEnablesAndRemoveUndoes) {
  auto m = scm::connect();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(errors::is((*m)->openService("TorvaneAgent").error(), scm::ErrServiceDoesNotExist));

  auto reg = agentRegistration("/usr/sbin/wardend");
  auto s = (*m)->createService("TorvaneAgent", reg.config);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->setRecoveryActions(reg.recoveryActions, reg.resetPeriodSeconds).has_value());
  ASSERT_TRUE((*s)->setRecoveryActionsOnNonCrashFailures(true).has_value());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"daemon-reload", "enable TorvaneAgent.service", "daemon-reload",
                                                    "daemon-reload"}));
  auto written = files::readFile(dir_.file("etc/TorvaneAgent.service"));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, *systemd::renderUnit(reg));
  EXPECT_TRUE(errors::is((*m)->createService("TorvaneAgent", reg.config).error(), scm::ErrServiceExists));

  auto opened = (*m)->openService("TorvaneAgent");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->registration()->config.binaryPathName, "/usr/sbin/wardend");
  ASSERT_TRUE((*opened)->remove().has_value());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"disable --no-reload TorvaneAgent.service", "daemon-reload"}));
  EXPECT_FALSE(files::exists(dir_.file("etc/TorvaneAgent.service")));

  // A package's unit is the package's to remove.
  ASSERT_TRUE(files::mkdirAll(dir_.file("lib")).has_value());
  ASSERT_TRUE(files::writeAtomic(dir_.file("lib/TorvaneAgent.service"), *written).has_value());
  auto packaged = (*m)->openService("TorvaneAgent");
  ASSERT_TRUE(packaged.has_value());
  auto refused = (*packaged)->remove();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "TorvaneAgent.service belongs to an installed package; remove the package instead");
  EXPECT_TRUE(files::exists(dir_.file("lib/TorvaneAgent.service")));
}

TEST_F(SystemdSeams, StartAndStopFollowTheUnitsState) {
  ASSERT_TRUE(files::mkdirAll(dir_.file("lib")).has_value());
  ASSERT_TRUE(files::writeAtomic(dir_.file("lib/TorvaneAgent.service"),
                                 *systemd::renderUnit(agentRegistration("/usr/sbin/wardend")))
                  .has_value());
  auto m = scm::connect();
  auto s = (*m)->openService("TorvaneAgent");
  ASSERT_TRUE(s.has_value());

  EXPECT_TRUE(errors::is((*s)->control(scm::Cmd::Stop).error(), scm::ErrServiceNotActive));
  ASSERT_TRUE((*s)->start({}).has_value());
  EXPECT_EQ(takeCalls().back(), "start --no-block TorvaneAgent.service");

  activeState_ = "active";
  EXPECT_TRUE(errors::is((*s)->start({}).error(), scm::ErrServiceAlreadyRunning));
  refuseStop_ = "yes";  // tamper protection
  EXPECT_TRUE(errors::is((*s)->control(scm::Cmd::Stop).error(), scm::ErrInvalidServiceControl));
  refuseStop_ = "no";
  takeCalls();
  auto stopped = (*s)->control(scm::Cmd::Stop);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(takeCalls().back(), "stop --no-block TorvaneAgent.service");
}

// Reports the statuses the agent's host reports, then waits for one request.
class OneRequestHandler : public scm::Handler {
 public:
  explicit OneRequestHandler(uint32_t exitCode) : exitCode_(exitCode) {}
  std::optional<scm::Cmd> got;
  uint32_t gotEventType = 0;
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, Chan<scm::ChangeRequest> requests,
                                    Chan<scm::ServiceStatus> changes) override {
    auto bg = Context::background();
    (void)changes.send(bg, {scm::State::StartPending, 0, 0});
    (void)changes.send(bg, {scm::State::Running, scm::AcceptShutdown | scm::AcceptSessionChange, 0});
    auto [ctx, cancel] = withTimeout(bg, 30s);
    CancelGuard guard(cancel);
    if (auto r = requests.recv(ctx); r && *r) {
      got = (*r)->cmd;
      gotEventType = (*r)->eventType;
    }
    (void)changes.send(bg, {scm::State::StopPending, 0, 0});
    return {false, exitCode_};
  }

 private:
  uint32_t exitCode_;
};

TEST_F(SystemdSeams, TheRunLoopReportsToSystemdAndMapsItsSignal) {
  struct Case {
    bool shuttingDown;
    bool removalAuthorized;  // the token-checked removal of the package stops the agent
    bool upgradeAuthorized;  // the package's upgrade stops it for the new program
    std::optional<std::string> unitState;  // our unit's ActiveState; none: no answer
    uint32_t exitCode;
    scm::Cmd expected;
    uint32_t eventType;
  };
  // A stop job for our unit (a stop sent before the refusal of manual stops was loaded) is a
  // stop systemd has accepted; a signal without one (a bare kill) is not.
  for (const auto& c : {Case{false, false, false, "active", 0, scm::Cmd::Stop, 0},
                        Case{false, false, false, "deactivating", 0, scm::Cmd::Stop, scm::StopAcceptedByManager},
                        Case{false, false, false, std::nullopt, 0, scm::Cmd::Stop, 0},
                        Case{true, false, false, "deactivating", 1, scm::Cmd::Shutdown, 0},
                        Case{false, true, false, "deactivating", 0, scm::Cmd::Shutdown, 0},
                        Case{false, false, true, "deactivating", 0, scm::Cmd::Shutdown, scm::ShutdownForUpgrade},
                        Case{true, false, true, "active", 0, scm::Cmd::Shutdown, 0}}) {
    shutdown_ = c.shuttingDown;
    removalAuthorized_ = c.removalAuthorized;
    upgradeAuthorized_ = c.upgradeAuthorized;
    unitState_ = c.unitState;
    SCOPED_TRACE(::testing::Message() << "shutdown " << c.shuttingDown << ", removal " << c.removalAuthorized
                                      << ", upgrade " << c.upgradeAuthorized << ", unit "
                                      << c.unitState.value_or("(no answer)"));
    OneRequestHandler h(c.exitCode);
    std::thread killer([&] {
      // The stop drop-in appears once the service reports it refuses stops.
      for (int i = 0; i < 3000 && !files::exists(systemd::refuseStopDropInPath(dirs(), "TorvaneAgent")); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::raise(SIGTERM);
    });
    auto st = scm::runService("TorvaneAgent", h);
    killer.join();
    ASSERT_TRUE(h.got.has_value());
    EXPECT_EQ(*h.got, c.expected);
    EXPECT_EQ(h.gotEventType, c.eventType);
    EXPECT_EQ(st.has_value(), c.exitCode == 0);
    if (!st) {
      EXPECT_EQ(st.error().message(), "service TorvaneAgent stopped with exit code 1");
    }
    EXPECT_FALSE(files::exists(systemd::refuseStopDropInPath(dirs(), "TorvaneAgent")));
    std::lock_guard lock(mu_);
    EXPECT_EQ(notified_, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    // A stop right after the start is refused by systemd, not taken and then refused.
    EXPECT_EQ(refusingAtReady_, std::vector<bool>{true}) << "ready before manual stops were refused";
    notified_.clear();
    refusingAtReady_.clear();
  }
}

// Only root can make the file in the pipe's folder, and only a removal that has just checked
// the token makes it; anything else there does not let the agent go.
TEST(RemovalAuthorized, OnlyAFreshFileOfRootsCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away files";
  files::TempDir dir("removal-authorized");
  const std::string path = dir.file("removal-authorized");
  EXPECT_FALSE(systemd::removalAuthorizedAt(path)) << "no file";

  ASSERT_TRUE(files::writeAtomic(path, "").has_value());
  EXPECT_TRUE(systemd::removalAuthorizedAt(path)) << "a fresh file of root's";

  const time_t old = ::time(nullptr) - 11 * 60;
  const struct timeval times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  EXPECT_FALSE(systemd::removalAuthorizedAt(path)) << "left from a removal long past";

  ASSERT_TRUE(files::writeAtomic(path, "").has_value());
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(systemd::removalAuthorizedAt(path)) << "a file of another user's";

  ASSERT_TRUE(files::remove(path).has_value());
  ASSERT_TRUE(files::writeAtomic(dir.file("elsewhere"), "").has_value());
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(systemd::removalAuthorizedAt(path)) << "a link";

  ASSERT_TRUE(files::remove(path).has_value());
  ASSERT_TRUE(files::mkdirAll(path).has_value());
  EXPECT_FALSE(systemd::removalAuthorizedAt(path)) << "a folder";
}

TEST(Journal, EntriesCarryTheSourceTypeAndID) {
  std::vector<std::vector<std::string>> sent;
  ScopedOverride hook(systemd::journalSendHook, [&](const std::vector<std::string>& fields) -> Status {
    sent.push_back(fields);
    return ok();
  });
  auto log = openEventLog("TorvaneAgent");
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE((*log)->info(1, "service starting").has_value());
  ASSERT_TRUE((*log)->warning(1, "line one\nline two").has_value());
  ASSERT_TRUE((*log)->error(1, "daemon error: boom").has_value());
  ASSERT_TRUE((*log)->close().has_value());
  EXPECT_FALSE((*log)->info(1, "after close").has_value());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{"MESSAGE=service starting", "PRIORITY=6", "SYSLOG_IDENTIFIER=TorvaneAgent",
                                               "TORVANE_EVENT_TYPE=information", "TORVANE_EVENT_ID=1"}));
  EXPECT_EQ(sent[1][0], "MESSAGE=line one\nline two");
  EXPECT_EQ(sent[1][1], "PRIORITY=4");
  EXPECT_EQ(sent[2][1], "PRIORITY=3");
  EXPECT_EQ(sent[2][3], "TORVANE_EVENT_TYPE=error");
}

}  // namespace
}  // namespace torvane::platform
