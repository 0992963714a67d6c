#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/hooks.hpp"
#include "internal/platform/eventlog.hpp"
#include "internal/service/service.hpp"
#include "internal/service/test_support.hpp"

namespace torvane::service {
namespace {

namespace scm = platform::scm;

// A service control manager that keeps registrations in memory and lets a test script how
// a service answers.
struct FakeScm {
  std::map<std::string, scm::Registration> services;
  std::optional<Error> createError, recoveryError, removeError, controlError;
  int queriesUntilStopped = -1;  // -1: never stops
  std::optional<Error> queryError;
  int queries = 0;
  int starts = 0;
  int controls = 0;
};

class FakeService final : public scm::Service {
 public:
  FakeService(FakeScm& s, std::string name) : s_(s), name_(std::move(name)) {}
  Status setRecoveryActions(const std::vector<scm::RecoveryAction>& a, uint32_t reset) override {
    if (s_.recoveryError) return fail(*s_.recoveryError);
    s_.services[name_].recoveryActions = a;
    s_.services[name_].resetPeriodSeconds = reset;
    return ok();
  }
  Status setRecoveryActionsOnNonCrashFailures(bool on) override {
    s_.services[name_].recoveryOnNonCrashFailures = on;
    return ok();
  }
  Status remove() override {
    if (s_.removeError) return fail(*s_.removeError);
    s_.services.erase(name_);
    return ok();
  }
  Status start(const std::vector<std::string>& args) override {
    if (!args.empty()) return fail("unexpected start arguments");
    s_.starts++;
    return ok();
  }
  Result<scm::ServiceStatus> control(scm::Cmd cmd) override {
    if (cmd != scm::Cmd::Stop) return fail("unexpected control");
    if (s_.controlError) return fail(*s_.controlError);
    s_.controls++;
    return scm::ServiceStatus{scm::State::Running, 133, 0};
  }
  Result<scm::ServiceStatus> query() override {
    s_.queries++;
    if (s_.queryError) return fail(*s_.queryError);
    if (s_.queriesUntilStopped >= 0 && s_.queries >= s_.queriesUntilStopped) {
      return scm::ServiceStatus{scm::State::Stopped, 0, 0};
    }
    return scm::ServiceStatus{scm::State::StopPending, 0, 0};
  }
  Result<scm::Registration> registration() override { return s_.services[name_]; }

 private:
  FakeScm& s_;
  std::string name_;
};

class FakeManager final : public scm::Manager {
 public:
  explicit FakeManager(FakeScm& s) : s_(s) {}
  Result<std::unique_ptr<scm::Service>> openService(std::string_view name) override {
    if (!s_.services.contains(std::string(name))) return fail(scm::ErrServiceDoesNotExist);
    return std::unique_ptr<scm::Service>(new FakeService(s_, std::string(name)));
  }
  Result<std::unique_ptr<scm::Service>> createService(std::string_view name, const scm::Config& c) override {
    if (s_.createError) return fail(*s_.createError);
    s_.services[std::string(name)].config = c;
    return std::unique_ptr<scm::Service>(new FakeService(s_, std::string(name)));
  }

 private:
  FakeScm& s_;
};

// Install registers the agent's event source. On Windows that is the machine's registry, not
// the test's folder: one the test made is taken away again, one that was there stays.
class EventSourceGuard {
 public:
  EventSourceGuard() {
    auto file = platform::eventSourceMessageFile(kName);
    existed_ = file && file->has_value();
  }
  ~EventSourceGuard() {
    if (!existed_) (void)platform::removeEventSource(kName);
  }
  EventSourceGuard(const EventSourceGuard&) = delete;
  EventSourceGuard& operator=(const EventSourceGuard&) = delete;

 private:
  static constexpr const char* kName = "TorvaneAgent";
  bool existed_ = false;
};

class ManageTest : public ::testing::Test {
 protected:
  servicetest::ProgramDataRoot root_;
  EventSourceGuard eventSource_;
  FakeScm scm_;
  ScopedOverride<Result<std::unique_ptr<scm::Manager>>()> connect_{
      connectHook, [this]() -> Result<std::unique_ptr<scm::Manager>> { return std::make_unique<FakeManager>(scm_); }};
  ScopedOverride<Result<std::string>()> exe_{executablePathHook,
                                             []() -> Result<std::string> { return std::string("/opt/torvane/wardend"); }};
};

// The image path as the system makes it absolute (on Windows a rooted path gains a drive).
std::string absolutePath(const std::string& path) { return std::filesystem::absolute(path).string(); }

TEST_F(ManageTest, InstallRegistersTheServiceAsTheTableSays) {
  ASSERT_TRUE(Install("").has_value());
  ASSERT_TRUE(scm_.services.contains("TorvaneAgent"));
  const auto& r = scm_.services["TorvaneAgent"];
  EXPECT_EQ(r.config.binaryPathName, absolutePath("/opt/torvane/wardend"));
  EXPECT_EQ(r.config.displayName, "Torvane Agent");
  EXPECT_EQ(r.config.description,
            "Torvane Agent service running as LocalSystem to manage WireGuard, DNS, and device policy enforcement.");
  EXPECT_EQ(r.config.serviceStartName, "LocalSystem");
  EXPECT_EQ(r.config.serviceType, scm::ServiceWin32OwnProcess);
  EXPECT_EQ(r.config.startType, scm::StartAutomatic);
  EXPECT_TRUE(r.config.delayedAutoStart);
  EXPECT_EQ(r.config.errorControl, scm::ErrorNormal);
  // A service manager that kills a slow service lets the teardown wait run out first.
  EXPECT_GT(r.config.stopTimeout, kTeardownWait);
  using A = scm::RecoveryAction;
  EXPECT_EQ(r.recoveryActions, (std::vector<A>{{A::Type::Restart, std::chrono::seconds(5)},
                                               {A::Type::Restart, std::chrono::seconds(15)},
                                               {A::Type::Restart, std::chrono::seconds(30)}}));
  EXPECT_EQ(r.resetPeriodSeconds, 86400u);
  EXPECT_TRUE(r.recoveryOnNonCrashFailures);
}

TEST_F(ManageTest, InstallErrors) {
  ASSERT_TRUE(Install("/usr/bin/wardend").has_value());
  EXPECT_EQ(scm_.services["TorvaneAgent"].config.binaryPathName, absolutePath("/usr/bin/wardend"));
  auto again = Install("");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "service TorvaneAgent already exists");

  scm_.services.clear();
  scm_.createError = Error("Access is denied.");
  EXPECT_EQ(Install("").error().message(), "create service: Access is denied.");
  scm_.createError.reset();
  scm_.recoveryError = Error("bad actions");
  EXPECT_EQ(Install("").error().message(), "set recovery actions: bad actions");

  ScopedOverride noExe(executablePathHook, []() -> Result<std::string> { return fail("no /proc"); });
  scm_.services.clear();
  EXPECT_EQ(Install("").error().message(), "resolve executable: no /proc");
}

TEST_F(ManageTest, RemoveAndStart) {
  auto missing = Remove();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open service: The specified service does not exist as an installed service.");
  EXPECT_TRUE(errors::is(Start(), scm::ErrServiceDoesNotExist));

  ASSERT_TRUE(Install("").has_value());
  ASSERT_TRUE(Start().has_value());
  EXPECT_EQ(scm_.starts, 1);
  scm_.removeError = Error("busy");
  EXPECT_EQ(Remove().error().message(), "delete service: busy");
  scm_.removeError.reset();
  ASSERT_TRUE(Remove().has_value());
  EXPECT_FALSE(scm_.services.contains("TorvaneAgent"));
}

// Runs Stop on a thread against a fake clock, advancing it 200 ms at a time until Stop ends.
Status stopWithFakeClock(FakeClock& clock) {
  std::optional<Status> result;
  std::mutex mu;
  std::thread t([&] {
    auto st = Stop(clock);
    std::lock_guard lock(mu);
    result = st;
  });
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (result) break;
    }
    if (clock.pending() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    clock.advance(kStopPoll);
  }
  t.join();
  return *result;
}

TEST_F(ManageTest, StopWaitsForTheStoppedState) {
  ASSERT_TRUE(Install("").has_value());
  scm_.queriesUntilStopped = 3;
  FakeClock clock;
  auto st = stopWithFakeClock(clock);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(scm_.controls, 1);
  EXPECT_EQ(scm_.queries, 3);
}

TEST_F(ManageTest, StopReportsATimeOutAsAnError) {
  ASSERT_TRUE(Install("").has_value());
  scm_.queryError = Error("query failed");  // a failed query counts as not stopped yet
  FakeClock clock;
  const TimePoint t0 = clock.now();
  auto st = stopWithFakeClock(clock);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::is(st.error(), ErrStopTimeout));
  EXPECT_EQ(st.error().message(), "service TorvaneAgent did not stop within 10s");
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(scm_.queries, 50);
}

TEST_F(ManageTest, StopControlErrorIsReturnedUnchanged) {
  ASSERT_TRUE(Install("").has_value());
  scm_.controlError = scm::ErrInvalidServiceControl;
  auto st = Stop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "The requested control is not valid for this service.");
  EXPECT_EQ(scm_.queries, 0);
}

}  // namespace
}  // namespace torvane::service
