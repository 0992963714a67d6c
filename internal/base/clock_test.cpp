#include "internal/base/clock.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock_queue.hpp"
#include "internal/base/context.hpp"

namespace torvane {
namespace {

// Tickers of whole seconds share their ticks' second whenever they start; others keep
// their period as it is.
TEST(TickerStart, WholeSecondPeriodsEndOnAWholeSecond) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    Duration period, now, want;
  };
  for (const Case& c : {
           Case{seconds(1), seconds(100), seconds(1)},
           Case{seconds(1), seconds(100) + milliseconds(4), milliseconds(1996)},
           Case{seconds(2), seconds(100) + milliseconds(999), milliseconds(2001)},
           Case{seconds(30), seconds(7) + milliseconds(250), milliseconds(30750)},
           Case{milliseconds(1500), seconds(100) + milliseconds(4), milliseconds(1500)},
           Case{milliseconds(250), seconds(3) + milliseconds(1), milliseconds(250)},
       }) {
    const Duration got = clockqueue::firstTickDelay(c.period, c.now);
    EXPECT_EQ(got, c.want) << "period " << c.period.count() << " at " << c.now.count();
    if (c.period % seconds(1) == Duration::zero()) {
      EXPECT_EQ((c.now + got) % seconds(1), Duration::zero());
      EXPECT_GE(got, c.period);
      EXPECT_LT(got, c.period + seconds(1));
    }
  }
}

TEST(FakeClock, TimerFiresExactlyAtItsDeadline) {
  FakeClock clock;
  const TimePoint start = clock.now();
  Timer t = clock.newTimer(10s);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(10s - 1ns);
  EXPECT_EQ(t.c().tryRecv(), std::nullopt);
  clock.advance(1ns);
  EXPECT_EQ(t.c().tryRecv(), start + 10s);
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(clock.now(), start + 10s);
}

TEST(FakeClock, TimersFireInDeadlineOrderSeeingTheirOwnTime) {
  FakeClock clock;
  const TimePoint start = clock.now();
  std::vector<Duration> firedAt;
  auto record = [&] { firedAt.push_back(clock.now() - start); };
  clock.afterFunc(3s, record);
  clock.afterFunc(1s, record);
  clock.afterFunc(2s, [&] {
    record();
    // Armed while firing and due within the same advance: fires in it, in order.
    clock.afterFunc(500ms, record);
  });
  Timer late = clock.newTimer(2s + 250ms);
  clock.afterFunc(10s, record);

  clock.advance(5s);
  EXPECT_EQ(firedAt, (std::vector<Duration>{1s, 2s, 2s + 500ms, 3s}));
  EXPECT_EQ(late.c().tryRecv(), start + 2s + 250ms);
  EXPECT_EQ(clock.now(), start + 5s);
  EXPECT_EQ(clock.pending(), 1u);
}

TEST(FakeClock, SetMovesOnlyForward) {
  FakeClock clock;
  const TimePoint start = clock.now();
  Timer t = clock.newTimer(1min);
  clock.set(start - 1h);
  EXPECT_EQ(clock.now(), start);
  clock.set(start + 2min);
  EXPECT_EQ(clock.now(), start + 2min);
  EXPECT_EQ(t.c().tryRecv(), start + 1min);
}

TEST(FakeClock, TimerStopAndReset) {
  FakeClock clock;
  const TimePoint start = clock.now();
  Timer t = clock.newTimer(1s);
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(t.stop());
  clock.advance(2s);
  EXPECT_EQ(t.c().tryRecv(), std::nullopt);

  EXPECT_FALSE(t.reset(3s));  // was stopped
  EXPECT_TRUE(t.reset(1s));   // was pending: re-armed from now
  clock.advance(1s);
  EXPECT_EQ(t.c().tryRecv(), start + 3s);
  EXPECT_FALSE(t.stop());     // already fired
  EXPECT_EQ(clock.pending(), 0u);

  // A timer for now or earlier fires at once, with no need to advance.
  EXPECT_FALSE(t.reset(0s));
  EXPECT_EQ(t.c().tryRecv(), start + 3s);
  Timer past = clock.newTimer(-1s);
  EXPECT_EQ(past.c().tryRecv(), start + 3s);
}

TEST(FakeClock, TickerDropsTicksNobodyTook) {
  FakeClock clock;
  const TimePoint start = clock.now();
  Ticker tk = clock.newTicker(1s);
  clock.advance(10s);
  // Ten ticks came; the channel holds the first, the other nine were dropped.
  EXPECT_EQ(tk.c().tryRecv(), start + 1s);
  EXPECT_EQ(tk.c().tryRecv(), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(tk.c().tryRecv(), start + 11s);
  EXPECT_EQ(clock.pending(), 1u);

  tk.reset(5s);
  clock.advance(4s);
  EXPECT_EQ(tk.c().tryRecv(), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(tk.c().tryRecv(), start + 16s);

  tk.stop();
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(1min);
  EXPECT_EQ(tk.c().tryRecv(), std::nullopt);
}

TEST(FakeClock, AfterFuncStop) {
  FakeClock clock;
  bool ran = false;
  FuncTimer f = clock.afterFunc(1s, [&] { ran = true; });
  EXPECT_TRUE(f.stop());
  clock.advance(1s);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(f.stop());

  FuncTimer g = clock.afterFunc(1s, [&] { ran = true; });
  clock.advance(1s);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(g.stop());
}

TEST(FakeClock, BlockUntilPendingLetsATestWaitForTheCodeUnderTest) {
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  CancelGuard guard(cancel);
  Status slept = fail("not run");
  std::thread sleeper([&] { slept = clock.sleep(ctx, 15min); });
  clock.blockUntilPending(1);
  clock.advance(15min);
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(FakeClock, SleepEndsWithContext) {
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  Status slept;
  std::thread sleeper([&] { slept = clock.sleep(ctx, 1h); });
  clock.blockUntilPending(1);
  cancel();
  sleeper.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().sameAs(ErrCanceled));
  EXPECT_EQ(clock.pending(), 0u);  // the sleep's timer was stopped
  EXPECT_TRUE(errors::is(clock.sleep(ctx, 0s), ErrCanceled));
}

TEST(FakeClock, HandlesOutliveTheClock) {
  std::optional<Timer> t;
  std::optional<Ticker> tk;
  {
    FakeClock clock;
    t = clock.newTimer(1s);
    tk = clock.newTicker(1s);
  }
  EXPECT_FALSE(t->stop());
  EXPECT_FALSE(t->reset(1s));
  tk->reset(2s);
  tk->stop();
}

TEST(SystemClock, TimersTickersAndFuncsFire) {
  Clock& clock = systemClock();
  const TimePoint before = clock.now();
  Timer t = clock.newTimer(2ms);
  auto fired = t.c().recv();
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired, before);

  Ticker tk = clock.newTicker(1ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tk.c().recv());
  tk.stop();

  Chan<int> ran(1);
  clock.afterFunc(1ms, [ran] { ran.trySend(1); });
  EXPECT_EQ(ran.recv(), 1);

  std::atomic<bool> stoppedRan{false};
  FuncTimer f = clock.afterFunc(1h, [&] { stoppedRan = true; });
  EXPECT_TRUE(f.stop());

  EXPECT_TRUE(clock.sleep(Context::background(), 1ms));
  EXPECT_GE(clock.since(before), 1ms);
}

TEST(Clock, RoundToSecondGoesHalfAwayFromZero) {
  const struct {
    Duration in;
    Duration out;
  } cases[] = {{1499ms, 1s}, {1500ms, 2s}, {-1500ms, -2s}, {-1499ms, -1s}, {0ms, 0s}, {119999ms, 120s}};
  for (const auto& c : cases) EXPECT_EQ(roundToSecond(c.in), c.out) << c.in.count();
}

}  // namespace
}  // namespace torvane
