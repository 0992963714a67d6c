#include "internal/service/winservice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/hooks.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/scm_testing.hpp"
#include "internal/service/service.hpp"
#include "internal/service/test_support.hpp"

namespace torvane::service {
namespace {

using platform::scm::ServiceStatus;
using platform::scm::ServiceTestDriver;
using platform::scm::State;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace servicetest;

constexpr uint32_t kAll = 133;     // stop, shutdown, session change
constexpr uint32_t kNoStop = 132;  // shutdown, session change

class WinServiceTest : public ::testing::Test {
 protected:
  ProgramDataRoot root_;
  std::shared_ptr<FakeDaemon> daemon_ = std::make_shared<FakeDaemon>();
  DaemonFactory factory() {
    return [d = daemon_](const std::string&, log::LoggerPtr) { return d; };
  }
};

// The index of the first event-log message equal to text, or -1.
long indexOf(const std::vector<std::string>& msgs, std::string_view text) {
  auto it = std::find(msgs.begin(), msgs.end(), text);
  return it == msgs.end() ? -1 : it - msgs.begin();
}

TEST_F(WinServiceTest, StartAndStopReportTheTableAndWriteTheMilestones) {
  winService svc("/etc/agent.yaml", factory());
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  ASSERT_TRUE(d.stop().has_value());
  auto [specific, code] = d.wait();
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 0u);
  std::vector<ServiceStatus> want{{State::StartPending, 0, 0},
                                  {State::Running, kAll, 0},
                                  {State::StopPending, 0, 0},
                                  {State::Stopped, 0, 0}};
  EXPECT_EQ(d.statuses(), want);
  EXPECT_EQ(daemon_->logFile, defaultLogPath());

  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  auto msgs = eventMessages();
  const std::string ordered[] = {
      "information: service starting",
      "information: log path: " + defaultLogPath() + ", config: /etc/agent.yaml",
      "information: log file opened successfully",
      "information: starting daemon task",
      "information: service stop requested",
      "information: service waiting for daemon teardown",
      "information: service stopped cleanly after daemon teardown",
      "information: service stopped",
  };
  long last = -1;
  for (const auto& m : ordered) {
    long i = indexOf(msgs, m);
    ASSERT_GT(i, last) << m << "\n" << ::testing::PrintToString(msgs);
    last = i;
  }
  EXPECT_THAT(msgs, Contains("information: daemon RunWithIPC exited cleanly"));
  EXPECT_THAT(msgs, Contains(HasSubstr("daemon task started")));
  EXPECT_EQ(msgs.back(), "information: service stopped");
}

// Under systemd "running" is the readiness that "systemctl start" waits for, and the next
// thing a caller does is connect to the pipe.
TEST_F(WinServiceTest, RunningIsReportedOnceThePipeAcceptsConnections) {
  daemon_->holdServing = true;
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  EXPECT_FALSE(d.waitForStatuses(2, std::chrono::milliseconds(500)))
      << "running before the pipe listens: " << ::testing::PrintToString(d.statuses());
  daemon_->serve();
  ASSERT_TRUE(d.waitForStatuses(2));
  EXPECT_EQ(d.statuses()[1], (ServiceStatus{State::Running, kAll, 0}));
  ASSERT_TRUE(d.stop().has_value());
  EXPECT_EQ(d.wait().second, 0u);
}

TEST_F(WinServiceTest, TamperProtectionRefusesStopButNotShutdown) {
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  daemon_->tamper.offer(true);
  ASSERT_TRUE(d.waitForStatuses(3));
  ASSERT_TRUE(d.stop().has_value());
  ASSERT_TRUE(d.stop().has_value());
  ASSERT_TRUE(d.waitForStatuses(5));
  ASSERT_TRUE(d.shutdown().has_value());
  EXPECT_EQ(d.wait().second, 0u);

  std::vector<ServiceStatus> want{{State::StartPending, 0, 0},  {State::Running, kAll, 0},
                                  {State::Running, kNoStop, 0}, {State::Running, kNoStop, 0},
                                  {State::Running, kNoStop, 0}, {State::StopPending, 0, 0},
                                  {State::Stopped, 0, 0}};
  EXPECT_EQ(d.statuses(), want);
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  auto msgs = eventMessages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "warning: service stop rejected: tamper protection active"), 2);
  EXPECT_THAT(msgs, Contains("information: service shutdown requested by OS"));
  EXPECT_THAT(msgs, ::testing::Not(Contains("information: service stop requested")));
}

// A package upgrade ends the agent under tamper protection too; it tells the daemon to leave
// what it enforces to the new program, which a shutdown of the computer does not.
TEST_F(WinServiceTest, AShutdownForAnUpgradeLeavesTheEnforcedSwitchToTheNewProgram) {
  for (const uint32_t eventType : {platform::scm::ShutdownForUpgrade, 0u}) {
    auto daemon = std::make_shared<FakeDaemon>();
    winService svc("c", [daemon](const std::string&, log::LoggerPtr) { return daemon; });
    ServiceTestDriver d;
    d.start(svc);
    ASSERT_TRUE(d.waitForStatuses(2));
    daemon->tamper.offer(true);
    ASSERT_TRUE(d.waitForStatuses(3));
    ASSERT_TRUE(d.send({platform::scm::Cmd::Shutdown, eventType, 0, {}}).has_value());
    EXPECT_EQ(d.wait().second, 0u);
    EXPECT_TRUE(daemon->returned.load()) << eventType;
    EXPECT_EQ(daemon->keepEnforcedKillSwitch.load(), eventType == platform::scm::ShutdownForUpgrade) << eventType;
  }
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  auto msgs = eventMessages();
  EXPECT_THAT(msgs, Contains("information: service stop requested for an upgrade"));
  EXPECT_THAT(msgs, ::testing::Not(Contains("warning: service stop rejected: tamper protection active")));
}

// A stop that systemd had accepted before tamper protection could refuse it (sent while the
// agent started) ends in a kill after the stop time-out if refused: the service ends at once
// instead, and leaves an enforced switch raised, as for an upgrade. Any other stop under
// tamper protection is refused as before.
TEST_F(WinServiceTest, AStopTheManagerAlreadyAcceptedEndsKeepingTheEnforcedSwitch) {
  struct Case {
    bool tamper;
    uint32_t eventType;
    bool ends;
    bool keeps;
  };
  for (const auto& c : {Case{true, platform::scm::StopAcceptedByManager, true, true}, Case{true, 0, false, false},
                        Case{false, platform::scm::StopAcceptedByManager, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "tamper " << c.tamper << ", event type " << c.eventType);
    auto daemon = std::make_shared<FakeDaemon>();
    daemon->tamperBeforeServing = c.tamper;
    winService svc("c", [daemon](const std::string&, log::LoggerPtr) { return daemon; });
    ServiceTestDriver d;
    d.start(svc);
    ASSERT_TRUE(d.waitForStatuses(2));
    ASSERT_TRUE(d.send({platform::scm::Cmd::Stop, c.eventType, 0, {}}).has_value());
    ASSERT_TRUE(d.waitForStatuses(3, std::chrono::seconds(10)));
    const bool ended = d.statuses()[2].state == State::StopPending;
    EXPECT_EQ(ended, c.ends) << ::testing::PrintToString(d.statuses());
    if (!ended) {
      ASSERT_TRUE(d.shutdown().has_value());
    }
    EXPECT_EQ(d.wait().second, 0u);
    EXPECT_TRUE(daemon->returned.load());
    EXPECT_EQ(daemon->keepEnforcedKillSwitch.load(), c.keeps);
  }
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  auto msgs = eventMessages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                       "warning: service stop accepted by systemd before tamper protection could refuse it; "
                       "an enforced kill switch stays raised"),
            1)
      << ::testing::PrintToString(msgs);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "warning: service stop rejected: tamper protection active"), 1);
}

TEST_F(WinServiceTest, QuickOnThenOffLeavesStopAccepted) {
  // Both values arrive before the service reports running: it must act on the last.
  daemon_->tamper.offer(true);
  daemon_->tamper.offer(false);
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  EXPECT_EQ(d.statuses()[1], (ServiceStatus{State::Running, kAll, 0}));
  ASSERT_TRUE(d.stop().has_value());
  EXPECT_EQ(d.wait().second, 0u);
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  EXPECT_THAT(eventMessages(), Contains("information: service stop requested"));
}

// The daemon knows its cached tamper protection before its pipe serves: the service reports
// running with the controls that state allows, so a stop right after the start is refused,
// never first accepted (under systemd, a stop the agent would then refuse after systemd
// took it ends in a kill).
TEST_F(WinServiceTest, TheCachedTamperProtectionHoldsFromTheFirstRunningReport) {
  daemon_->tamperBeforeServing = true;
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  ASSERT_TRUE(d.stop().has_value());
  ASSERT_TRUE(d.waitForStatuses(3));
  ASSERT_TRUE(d.shutdown().has_value());
  EXPECT_EQ(d.wait().second, 0u);
  std::vector<ServiceStatus> want{{State::StartPending, 0, 0},
                                  {State::Running, kNoStop, 0},
                                  {State::Running, kNoStop, 0},
                                  {State::StopPending, 0, 0},
                                  {State::Stopped, 0, 0}};
  EXPECT_EQ(d.statuses(), want);
}

TEST_F(WinServiceTest, TamperOffAgainAcceptsStop) {
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  daemon_->tamper.offer(true);
  ASSERT_TRUE(d.waitForStatuses(3));
  daemon_->tamper.offer(false);
  ASSERT_TRUE(d.waitForStatuses(4));
  EXPECT_EQ(d.statuses()[3], (ServiceStatus{State::Running, kAll, 0}));
  ASSERT_TRUE(d.stop().has_value());
  EXPECT_EQ(d.wait().second, 0u);
}

TEST_F(WinServiceTest, InterrogateEchoesAndSessionChangesReachTheDaemon) {
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  ASSERT_TRUE(d.interrogate().has_value());
  ASSERT_TRUE(d.sessionChange(platform::scm::SessionConsoleConnect).has_value());
  ASSERT_TRUE(d.sessionChange(platform::scm::SessionLogon).has_value());
  ASSERT_TRUE(d.sessionChange(3).has_value());  // other event types are ignored
  ASSERT_TRUE(daemon_->waitForRestarts(1));
  ASSERT_TRUE(d.stop().has_value());
  d.wait();
  EXPECT_EQ(daemon_->reconciles.load(), 2);
  EXPECT_EQ(d.statuses()[2], (ServiceStatus{State::Running, kAll, 0}));
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  auto msgs = eventMessages();
  EXPECT_THAT(msgs, Contains("information: console session switch detected, reconciling per-user SWG state"));
  EXPECT_THAT(msgs, Contains("information: user session logon detected, reconciling per-user SWG state and restarting IPC"));
}

TEST_F(WinServiceTest, DaemonErrorStopsTheServiceWithExitCodeOne) {
  // No stop request: with nothing running behind it the service stops by itself, with the
  // exit code on which the recovery actions restart it, tamper protection or not.
  daemon_->runError = Error("listen on pipe: address in use");
  daemon_->farwayError = Error("no wintun");
  daemon_->tamper.offer(true);
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  // Start pending, running, perhaps running without stop (when the tamper value is taken
  // before the result), then stop pending.
  auto stopping = [&] {
    auto all = d.statuses();
    return std::any_of(all.begin(), all.end(), [](const ServiceStatus& s) { return s.state == State::StopPending; });
  };
  for (size_t n = 3; n <= 4 && !stopping(); ++n) (void)d.waitForStatuses(n);
  if (!stopping()) {
    (void)d.shutdown();  // lets Execute return, so that the failure does not hang the test
    FAIL() << "the service kept running without its daemon";
  }
  EXPECT_EQ(d.wait().second, 1u);
  EXPECT_EQ(d.statuses().back(), (ServiceStatus{State::Stopped, 0, 1}));
  EXPECT_EQ(d.statuses()[d.statuses().size() - 2], (ServiceStatus{State::StopPending, 0, 0}));
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  auto msgs = eventMessages();
  EXPECT_THAT(msgs, Contains("warning: farway tunnel construction failed: no wintun"));
  EXPECT_THAT(msgs, Contains("error: daemon error: listen on pipe: address in use"));
  EXPECT_THAT(msgs, Contains("error: service stopped after daemon error: listen on pipe: address in use"));
}

TEST_F(WinServiceTest, TeardownLongerThan30sStopsWithExitCodeOne) {
  daemon_->ignoreCancel = true;
  FakeClock clock;
  winService svc("c", factory(), clock);
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  ASSERT_TRUE(d.stop().has_value());
  ASSERT_TRUE(d.waitForStatuses(3));  // stop pending: the teardown wait is armed next
  clock.blockUntilPending(1);
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(d.wait().second, 1u);
  daemon_->release();
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  EXPECT_THAT(eventMessages(), Contains("error: service stop timed out waiting for daemon teardown"));
}

// The daemon task outlives Execute after a teardown time-out, but not the service object.
TEST_F(WinServiceTest, TheServiceObjectJoinsADaemonPastItsTeardownLimit) {
  daemon_->ignoreCancel = true;
  FakeClock clock;
  auto svc = std::make_unique<winService>("c", factory(), clock);
  ServiceTestDriver d;
  d.start(*svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  ASSERT_TRUE(d.stop().has_value());
  ASSERT_TRUE(d.waitForStatuses(3));
  clock.blockUntilPending(1);
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(d.wait().second, 1u);
  EXPECT_FALSE(daemon_->returned);
  daemon_->release();
  svc.reset();
  EXPECT_TRUE(daemon_->returned) << "the daemon task was still running after the service object went";
}

TEST_F(WinServiceTest, UnopenableLogFileFallsBackAndWarns) {
  // A file where the log folder should be.
  ASSERT_TRUE(files::mkdirAll(root_.dir().file("Torvane")).has_value());
  ASSERT_TRUE(files::writeAtomic(root_.dir().file("Torvane/logs"), "x").has_value());
  winService svc("c", factory());
  ServiceTestDriver d;
  d.start(svc);
  ASSERT_TRUE(d.waitForStatuses(2));
  ASSERT_TRUE(d.stop().has_value());
  EXPECT_EQ(d.wait().second, 0u);
  // The event log lives in the same folder, so it cannot be written either: the service
  // runs on regardless.
  if (!eventLogReadBack()) GTEST_SKIP() << kNoEventLogReadBack;
  EXPECT_TRUE(eventMessages().empty());
}

TEST(RunTest, ServiceModeHandsTheHandlerToTheServiceManager) {
  ProgramDataRoot root;
  auto daemon = std::make_shared<FakeDaemon>();
  platform::setRunningAsService(true);
  std::string seenName;
  ScopedOverride o(runServiceHook, [&](std::string_view name, platform::scm::Handler& h) -> Status {
    seenName = std::string(name);
    ServiceTestDriver d;
    d.start(h);
    if (!d.waitForStatuses(2)) return fail("no running report");
    if (auto st = d.stop(); !st) return st;
    d.wait();
    return ok();
  });
  auto st = service::Run("cfg.yaml", [&](const std::string&, log::LoggerPtr) { return daemon; });
  platform::setRunningAsService(false);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(seenName, "TorvaneAgent");
}

}  // namespace
}  // namespace torvane::service
