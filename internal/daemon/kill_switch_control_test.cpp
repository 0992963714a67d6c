#include "internal/daemon/kill_switch_control.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing.hpp"
#include "internal/daemon/test_support.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using torvane::testing::eventually;

// A lowering that takes longer than its retry's delay (a firewall slow to answer): the next
// attempt comes that delay after the end of the last one, never at once, so that a slow
// firewall is left at rest between attempts and the switch's lock is free in between.
TEST(KillSwitchControlTest, ARetryComesItsDelayAfterTheAttemptsEnd) {
  FakeClock clock;
  auto calls = std::make_shared<testing::CallLog>();
  auto ks = std::make_shared<testing::FakeKillSwitch>(calls);
  ks->clock = &clock;
  ks->slowClock = &clock;
  ks->enabled = true;
  ks->disableTakes = 9s;
  ks->setDisableError(testing::kLoweringRefused);
  KillSwitchControl control({.logger = log::New("error"),
                             .clock = clock,
                             .killSwitch = ks,
                             .policyEnforces = [] { return false; },
                             .goTracked = [](std::function<void()> fn) { fn(); }});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread retries([&, c = ctx] { control.runRetries(c); });
  struct Stop {
    CancelFunc& cancel;
    std::thread& t;
    ~Stop() {
      cancel();
      t.join();
    }
  } stop{cancel, retries};

  const TimePoint start = clock.now();
  ASSERT_FALSE(control.lowerKillSwitch("lowering for the test"));
  ASSERT_EQ(clock.now(), start + 9s) << "the attempt took its time";
  ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }, 5s)) << "no retry scheduled";
  clock.advance(kSwitchRetryFirst - 1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ks->disableTimesSeen(), std::vector<TimePoint>{start}) << "retried before its delay after the attempt's end";

  ks->disableTakes = Duration::zero();
  ks->setDisableError(std::nullopt);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return ks->disableTimesSeen().size() == 2; }, 5s)) << "no retry at its time";
  EXPECT_EQ(ks->disableTimesSeen().back(), start + 9s + kSwitchRetryFirst);
}

}  // namespace
}  // namespace torvane::daemon
