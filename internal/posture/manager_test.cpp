#include "internal/posture/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/testing.hpp"

namespace torvane::posture {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class ListCollector final : public Collector {
 public:
  std::vector<CheckResult> results;
  std::vector<CheckResult> CollectAll(const Context&) override { return results; }
};

CheckResult result(std::string_view type, bool passed, bool timedOut = false) {
  CheckResult r;
  r.Type = type;
  r.Passed = passed;
  r.TimedOut = timedOut;
  return r;
}

TEST(Manager, PublishesSnapshotsWithRemediationOnFailedChecksOnly) {
  FakeClock clock;
  auto collector = std::make_shared<ListCollector>();
  collector->results = {result(kDiskEncryption, false), result(kFirewall, true), result(kScreenLock, false, true),
                        result("usb_policy", false)};
  Manager m(collector, nullptr, clock);
  EXPECT_EQ(m.GetLastSnapshot(), nullptr);

  auto snap = m.CollectSnapshot(Context::background());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(m.GetLastSnapshot(), snap);
  EXPECT_EQ(snap->Platform, kPlatform);
  EXPECT_EQ(snap->CollectedAt, clock.now());
  ASSERT_EQ(snap->Checks.size(), 4u);
  for (const auto& c : snap->Checks) EXPECT_EQ(c.CheckedAt, clock.now()) << c.Type << ": a check without a time";
  EXPECT_EQ(snap->Checks[0].Remediation, remediationFor(kDiskEncryption, kPlatform).Message);
  EXPECT_EQ(snap->Checks[0].Severity, "critical");
  EXPECT_TRUE(snap->Checks[1].Remediation.empty()) << "passed";
  EXPECT_TRUE(snap->Checks[2].Remediation.empty()) << "timed out";
  EXPECT_TRUE(snap->Checks[2].Severity.empty()) << "timed out";
  EXPECT_EQ(snap->Checks[3].Remediation, "Contact your IT administrator for assistance.");
  EXPECT_EQ(snap->Checks[3].Severity, "info");
  // 20 of 25 + 20 + 10
  EXPECT_EQ(snap->TrustScore, 20 * 100 / 55);
}

TEST(Manager, CollectIfStaleKeepsASnapshotUpToTheLimit) {
  FakeClock clock;
  auto collector = std::make_shared<ListCollector>();
  Manager m(collector, nullptr, clock);
  auto first = m.CollectSnapshotIfStale(Context::background(), 120s);
  clock.advance(120s);
  EXPECT_EQ(m.CollectSnapshotIfStale(Context::background(), 120s), first);
  clock.advance(1s);
  EXPECT_NE(m.CollectSnapshotIfStale(Context::background(), 120s), first);
}

// A check that blocks until the test lets it go, whatever its context says.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(CheckRunner, HungCheckTimesOutAndIsNotStartedAgainWhileHung) {
  Gate gate;
  std::atomic<int> hungStarts{0};
  const std::vector<namedCheck> checks = {
      {"hung",
       [&](const Context&) {
         ++hungStarts;
         gate.wait();
         return result("hung", true);
       }},
  };
  CheckRunner runner(nullptr);
  for (int round = 0; round < 3; ++round) {
    auto got = runner.runChecks(Context::background(), 50ms, checks);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].TimedOut) << "round " << round;
    EXPECT_EQ(got[0].Type, "hung");
    EXPECT_EQ(got[0].Error, "check timed out");
    EXPECT_EQ(got[0].Details, "Check did not complete in time");
    EXPECT_FALSE(got[0].Passed);
  }
  ASSERT_TRUE(eventually([&] { return hungStarts.load() >= 1; }, 5s)) << "the check never started";
  EXPECT_EQ(hungStarts.load(), 1) << "a collection started a check whose earlier run is still hung";
  EXPECT_EQ(runner.abandoned(), 1u);

  gate.open();
  ASSERT_TRUE(eventually([&] { return runner.abandoned() == 0; }, 5s)) << "the released check never finished";
  auto got = runner.runChecks(Context::background(), 5s, checks);
  EXPECT_EQ(hungStarts.load(), 2) << "a check that came back is run again";
  EXPECT_TRUE(got[0].Passed);
}

// Two collections that overlap (the one at the agent's start and the connect's) share each
// check's one run: the later one waits for that run's result instead of reporting a check
// that is merely busy as timed out.
TEST(CheckRunner, OverlappingCollectionsShareACheckRun) {
  Gate gate;
  std::atomic<int> starts{0};
  const std::vector<namedCheck> checks = {
      {"slow",
       [&](const Context&) {
         ++starts;
         gate.wait();
         return result("slow", true);
       }},
  };
  auto lines = std::make_shared<log::MemoryWriter>();
  CheckRunner runner(std::make_shared<log::Logger>(log::kDebug, lines));
  std::vector<CheckResult> first, second;
  TaskGroup collections;
  collections.go([&] { first = runner.runChecks(Context::background(), 20s, checks); });
  ASSERT_TRUE(eventually([&] { return starts.load() == 1; }, 5s)) << "the first collection never started the check";
  collections.go([&] { second = runner.runChecks(Context::background(), 20s, checks); });
  const bool joined = eventually([&] { return lines->contains("waiting for its result"); }, 5s);
  gate.open();
  ASSERT_TRUE(joined) << "the second collection never found the check running\n" << lines->text();
  collections.wait();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(first[0].Passed);
  EXPECT_TRUE(second[0].Passed) << "the later collection reported " << second[0].Error;
  EXPECT_FALSE(second[0].TimedOut);
  EXPECT_EQ(starts.load(), 1) << "the check ran twice";
}

TEST(CheckRunner, CallerEndingTimesOutTheChecksStillWaiting) {
  Gate gate;
  CheckRunner runner(nullptr);
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto got = runner.runChecks(ctx, 10s, {{"hung", [&](const Context&) {
                                            gate.wait();
                                            return result("hung", true);
                                          }}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].TimedOut);
  gate.open();
}

TEST(CheckRunner, AbandonedCheckSeesItsLimit) {
  // Checks run commands that honour their context: an abandoned check's context ends at its
  // limit, so its command is stopped even though the collection stopped waiting.
  CheckRunner runner(nullptr);
  std::atomic<bool> sawEnd{false};
  auto got = runner.runChecks(Context::background(), 50ms, {{"slow", [&](const Context& c) {
                                                               c.wait();
                                                               sawEnd = true;
                                                               return result("slow", true);
                                                             }}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(eventually([&] { return sawEnd.load(); }, 5s)) << "the check's context never ended";
}

}  // namespace
}  // namespace torvane::posture
