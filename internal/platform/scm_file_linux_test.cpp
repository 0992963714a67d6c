#include "internal/platform/scm.hpp"
#include "internal/platform/scm_file_testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/process.hpp"

namespace torvane::platform::scm {
namespace {

class ScmStoreTest : public ::testing::Test {
 protected:
  testing::TempProgramData root_{"scm-test"};
  const files::TempDir& dir_ = root_.dir();
};

Config agentConfig(std::string image) {
  Config c;
  c.binaryPathName = std::move(image);
  c.serviceStartName = "LocalSystem";
  c.displayName = "Torvane Agent";
  c.description = "d";
  c.delayedAutoStart = true;
  return c;
}

TEST_F(ScmStoreTest, RegistrationRoundTripsAndRemoves) {
  auto m = connectFileBacked();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(errors::is((*m)->openService("TorvaneAgent"), ErrServiceDoesNotExist));

  auto s = (*m)->createService("TorvaneAgent", agentConfig("/opt/torvane/wardend"));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::vector<RecoveryAction> actions{{RecoveryAction::Type::Restart, std::chrono::seconds(5)},
                                      {RecoveryAction::Type::Restart, std::chrono::seconds(15)},
                                      {RecoveryAction::Type::Restart, std::chrono::seconds(30)}};
  ASSERT_TRUE((*s)->setRecoveryActions(actions, 86400).has_value());
  ASSERT_TRUE((*s)->setRecoveryActionsOnNonCrashFailures(true).has_value());
  EXPECT_TRUE(errors::is((*m)->createService("TorvaneAgent", agentConfig("/x")), ErrServiceExists));

  auto opened = (*m)->openService("TorvaneAgent");
  ASSERT_TRUE(opened.has_value());
  auto reg = (*opened)->registration();
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  EXPECT_EQ(reg->config.binaryPathName, "/opt/torvane/wardend");
  EXPECT_EQ(reg->config.displayName, "Torvane Agent");
  EXPECT_EQ(reg->config.serviceStartName, "LocalSystem");
  EXPECT_EQ(reg->config.serviceType, ServiceWin32OwnProcess);
  EXPECT_EQ(reg->config.startType, StartAutomatic);
  EXPECT_EQ(reg->config.errorControl, ErrorNormal);
  EXPECT_TRUE(reg->config.delayedAutoStart);
  EXPECT_EQ(reg->recoveryActions, actions);
  EXPECT_EQ(reg->resetPeriodSeconds, 86400u);
  EXPECT_TRUE(reg->recoveryOnNonCrashFailures);

  auto q = (*opened)->query();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->state, State::Stopped);
  EXPECT_TRUE(errors::is((*opened)->control(Cmd::Stop), ErrServiceNotActive));

  ASSERT_TRUE((*opened)->remove().has_value());
  EXPECT_TRUE(errors::is((*m)->openService("TorvaneAgent"), ErrServiceDoesNotExist));
  EXPECT_TRUE(errors::is((*opened)->remove(), ErrServiceDoesNotExist));
}

TEST_F(ScmStoreTest, NamesThatAreNotOneKeyAreRefused) {
  auto m = connectFileBacked();
  ASSERT_TRUE(m.has_value());
  const std::string_view bad_names[] = {"", "a\\b", "../x", std::string_view("a\0b", 3)};
  for (std::string_view bad : bad_names) {
    EXPECT_FALSE((*m)->createService(bad, agentConfig("/x")).has_value()) << bad;
  }
}

TEST_F(ScmStoreTest, StartOfAMissingProgramFailsAndLeavesItStopped) {
  auto m = connectFileBacked();
  ASSERT_TRUE(m.has_value());
  auto s = (*m)->createService("Ghost", agentConfig(dir_.file("no-such-program")));
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->start({});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::is(st.error(), ErrNotExist)) << st.error().message();
  EXPECT_EQ((*s)->query()->state, State::Stopped);
}

TEST_F(ScmStoreTest, AServiceWhoseProcessEndedWithoutReportingReadsAsAborted) {
  auto truePath = process::lookPath("true");
  if (!truePath) GTEST_SKIP() << "no 'true' program in PATH";
  auto m = connectFileBacked();
  ASSERT_TRUE(m.has_value());
  auto s = (*m)->createService("Short", agentConfig(*truePath));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->start({}).has_value());
  // The program never reports; once it is gone, the manager reads the service as stopped.
  std::optional<ServiceStatus> q;
  for (int i = 0; i < 500; ++i) {
    q = *(*s)->query();
    if (q->state == State::Stopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(q->state, State::Stopped);
  EXPECT_EQ(q->exitCode, 1067u);
}

TEST_F(ScmStoreTest, StartHandsTheServiceOnlyTheStandardStreams) {
  // A descriptor of the starting process that nobody marked close-on-exec, well above the
  // ones a shell opens for itself.
  const int inherited = ::fcntl(STDERR_FILENO, F_DUPFD, 200);
  ASSERT_GE(inherited, 200);
  const std::string report = dir_.file("report");
  const std::string program = dir_.file("report-descriptors");
  ASSERT_TRUE(files::writeAtomic(program,
                                 fmt::format("#!/bin/sh\n"
                                             "if [ -e /proc/$$/fd/{0} ]; then r=open; else r=closed; fi\n"
                                             "echo $r > '{1}.tmp' && mv '{1}.tmp' '{1}'\n",
                                             inherited, report),
                                 {.mode = 0755})
                  .has_value());
  auto m = connectFileBacked();
  ASSERT_TRUE(m.has_value());
  auto s = (*m)->createService("Reporter", agentConfig(program));
  ASSERT_TRUE(s.has_value());
  auto started = (*s)->start({});
  ::close(inherited);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::optional<std::string> seen;
  for (int i = 0; i < 1000 && !seen; ++i) {
    if (auto r = files::readFile(report)) {
      seen = *r;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(seen.has_value()) << "the service program never reported";
  EXPECT_EQ(*seen, "closed\n") << "descriptor " << inherited << " reached the service";
}

}  // namespace
}  // namespace torvane::platform::scm
