#include "internal/base/context.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/task.hpp"

namespace torvane {
namespace {

bool doneClosed(const Context& ctx) {
  return ctx.done().closed() && ctx.done().tryRecv() == std::nullopt;
}

// Spins until cond holds or the time reaches limit; false at the limit.
template <class Cond>
bool spinUntil(Cond cond, std::chrono::steady_clock::time_point limit) {
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.isDone());
  EXPECT_EQ(bg.err(), std::nullopt);
  EXPECT_TRUE(bg.check());
  EXPECT_EQ(bg.deadline(), std::nullopt);
  EXPECT_FALSE(bg.canEnd());
  EXPECT_FALSE(bg.done().closed());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelEndsContextAndEveryDescendantAtOnce) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  bool stopCallbackRan = false;
  StopCallback onStop(grandchild, [&] { stopCallbackRan = true; });

  EXPECT_FALSE(grandchild.isDone());
  cancelParent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->isDone());
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(c->err()->sameAs(ErrCanceled));
    EXPECT_TRUE(errors::is(c->check(), ErrCanceled));
    EXPECT_TRUE(doneClosed(*c));
    EXPECT_TRUE(c->canEnd());
    EXPECT_TRUE(c->waitFor(0ns));
    c->wait();
  }
  EXPECT_TRUE(stopCallbackRan);
  cancelParent();  // harmless twice
  cancelChild();
  cancelGrandchild();
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto [parent, cancelParent] = withCancel(Context::background());
  CancelGuard guard(cancelParent);
  auto [child, cancelChild] = withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.isDone());
  EXPECT_FALSE(parent.isDone());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  FakeClock clock;
  auto [parent, cancelParent] = withTimeout(Context::background(), 1s, clock);
  clock.advance(1s);
  ASSERT_TRUE(parent.err());
  auto [child, cancelChild] = withCancel(parent);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->sameAs(ErrDeadlineExceeded));
  bool ran = false;
  StopCallback cb(child, [&] { ran = true; });
  EXPECT_TRUE(ran) << "a callback on a context born ended runs at once";
  auto [timed, cancelTimed] = withTimeout(parent, 1h, clock);
  EXPECT_TRUE(timed.isDone());
  EXPECT_EQ(clock.pending(), 0u);  // no timer armed for a context born ended
}

// The tree never keeps a context alive past its end: a cancelled child leaves its live
// parent's list, and a cancelled parent is not held by children that live on.
TEST(Context, EndedContextsAreReleased) {
  auto [parent, cancelParent] = withCancel(Context::background());
  std::weak_ptr<Context::State> childState;
  {
    auto [child, cancelChild] = withCancel(parent);
    childState = child.state();
    cancelChild();
  }
  EXPECT_TRUE(childState.expired());
  EXPECT_FALSE(parent.isDone());

  auto [survivor, cancelSurvivor] = withCancel(parent);
  CancelGuard guard(cancelSurvivor);
  std::weak_ptr<Context::State> parentState = parent.state();
  cancelParent();
  parent = Context::background();
  cancelParent = nullptr;
  EXPECT_TRUE(parentState.expired());
  EXPECT_TRUE(survivor.err()->sameAs(ErrCanceled));
}

TEST(Context, DeadlineFollowsTheFakeClockExactly) {
  FakeClock clock;
  const TimePoint start = clock.now();
  auto [ctx, cancel] = withTimeout(Context::background(), 5s, clock);
  CancelGuard guard(cancel);
  EXPECT_EQ(ctx.deadline(), start + 5s);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(5s - 1ns);
  EXPECT_FALSE(ctx.isDone());
  clock.advance(1ns);
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->sameAs(ErrDeadlineExceeded));
  EXPECT_TRUE(doneClosed(ctx));
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Context, CancelBeforeDeadlineDisarmsTimer) {
  FakeClock clock;
  auto [ctx, cancel] = withTimeout(Context::background(), 5s, clock);
  cancel();
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(10s);
  EXPECT_TRUE(ctx.err()->sameAs(ErrCanceled));
}

TEST(Context, DeadlineEndsDescendantsWithDeadlineExceeded) {
  FakeClock clock;
  auto [parent, cancelParent] = withTimeout(Context::background(), 1s, clock);
  CancelGuard guard(cancelParent);
  auto [child, cancelChild] = withCancel(parent);
  CancelGuard childGuard(cancelChild);
  EXPECT_EQ(child.deadline(), parent.deadline());
  clock.advance(1s);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->sameAs(ErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  struct Case {
    const char* name;
    Duration parent;  // zero: no parent deadline
    Duration child;
    Duration want;
    int firesAt;      // which timeout ends the child: 0 parent, 1 child
  };
  const Case cases[] = {
      {"no parent deadline", 0s, 3s, 3s, 1},
      {"child earlier", 5s, 3s, 3s, 1},
      {"parent earlier", 2s, 3s, 2s, 0},
      {"equal", 3s, 3s, 3s, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    const TimePoint start = clock.now();
    Context parent = Context::background();
    CancelFunc cancelParent;
    if (tc.parent > 0s) std::tie(parent, cancelParent) = withTimeout(parent, tc.parent, clock);
    auto [child, cancelChild] = withTimeout(parent, tc.child, clock);
    EXPECT_EQ(child.deadline(), start + tc.want);
    clock.advance(tc.want - 1ns);
    EXPECT_FALSE(child.isDone());
    clock.advance(1ns);
    ASSERT_TRUE(child.err());
    EXPECT_TRUE(child.err()->sameAs(ErrDeadlineExceeded));
    if (tc.parent > 0s) {
      EXPECT_EQ(parent.isDone(), tc.firesAt == 0);
    }
    cancelChild();
    if (cancelParent) cancelParent();
    EXPECT_EQ(clock.pending(), 0u);
  }
}

TEST(Context, PastDeadlineIsBornEnded) {
  FakeClock clock;
  auto [ctx, cancel] = withDeadline(Context::background(), clock.now() - 1s, clock);
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->sameAs(ErrDeadlineExceeded));
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Context, SystemClockDeadlineEnds) {
  auto [ctx, cancel] = withTimeout(Context::background(), 5ms);
  CancelGuard guard(cancel);
  ctx.wait();
  EXPECT_TRUE(ctx.err()->sameAs(ErrDeadlineExceeded));
}

TEST(Context, StopCallbackRunsOnceAndNotAfterItsRegistrationWent) {
  auto [ctx, cancel] = withCancel(Context::background());
  int kept = 0, dropped = 0;
  StopCallback keep(ctx, [&] { ++kept; });
  std::optional<StopCallback> drop;
  drop.emplace(ctx, [&] { ++dropped; });
  drop.reset();
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  // Once ended, a new registration runs at once, on the registering thread.
  std::thread::id ranOn;
  StopCallback late(ctx, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // background() never ends: nothing to register, nothing run.
  StopCallback never(Context::background(), [] { FAIL() << "background ended"; });
}

// A registration dropped while its callback runs on the cancelling thread waits for the
// callback to return, so the callback may use what the dropper is about to free; and a
// callback may drop its own registration.
TEST(Context, DroppingARunningStopCallbackWaitsForIt) {
  auto [ctx, cancel] = withCancel(Context::background());
  const auto limit = std::chrono::steady_clock::now() + 20s;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  auto reg = std::make_unique<StopCallback>(ctx, [&] {
    entered = true;
    finished = spinUntil([&] { return release.load(); }, limit);
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  EXPECT_TRUE(spinUntil([&] { return entered.load(); }, limit)) << "the cancel never ran the callback";
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    reg.reset();
    dropped = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped) << "the registration went while its callback still ran";
  release = true;
  dropper.join();
  canceller.join();
  EXPECT_TRUE(finished);

  auto [own, cancelOwn] = withCancel(Context::background());
  std::optional<StopCallback> self;
  self.emplace(own, [&] { self.reset(); });
  cancelOwn();
  EXPECT_FALSE(self.has_value());
}

// Registrations dropped just as another thread ends their context, thousands of times: every
// drop returns. (MinGW's std::stop_callback lost the wake-up here now and then and hung its
// owner for ever.) A hang fails after 20 s instead of stalling the suite.
TEST(Context, StopCallbacksDroppedAsTheContextEndsNeverHang) {
  struct Shared {
    std::atomic<int> round{0}, cancelled{0};
    std::atomic<bool> finished{false};
    CancelFunc cancel;  // written before round moves on, read after
  };
  auto sh = std::make_shared<Shared>();
  constexpr int kRounds = 5000;
  // Each step of a round has its own limit, so that a loaded machine only slows the rounds
  // down; a drop that hangs stops them, and the test fails that long after.
  static constexpr auto kStep = 10s;
  std::thread canceller([sh] {
    for (int i = 1; i <= kRounds; ++i) {
      if (!spinUntil([&] { return sh->round.load() >= i; }, std::chrono::steady_clock::now() + kStep)) return;
      sh->cancel();
      sh->cancelled = i;
    }
  });
  std::thread rounds([sh] {
    for (int i = 1; i <= kRounds; ++i) {
      auto [ctx, cancel] = withCancel(Context::background());
      std::atomic<int> calls{0};
      auto reg = std::make_unique<StopCallback>(ctx, [&] { calls.fetch_add(1); });
      sh->cancel = cancel;
      sh->round = i;
      reg.reset();
      if (!spinUntil([&] { return sh->cancelled.load() >= i; }, std::chrono::steady_clock::now() + kStep)) return;
      if (calls.load() > 1) ADD_FAILURE() << "a stop callback ran twice";
    }
    sh->finished = true;
  });
  int seen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  // However slowly the rounds go on, the test ends within its whole limit too.
  const auto giveUp = lastProgress + 120s;
  while (!sh->finished && std::chrono::steady_clock::now() < giveUp) {
    const int now = sh->round.load() + sh->cancelled.load();
    if (now != seen) {
      seen = now;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > 2 * kStep) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!sh->finished) {
    rounds.detach();
    canceller.detach();
    FAIL() << "a stop callback's registration never went, or the rounds ran past two minutes (round "
           << sh->round << ")";
  }
  rounds.join();
  canceller.join();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread waiter([&] { ctx.wait(); });
  std::thread timedWaiter([&] { EXPECT_TRUE(ctx.waitFor(1h)); });
  cancel();
  waiter.join();
  timedWaiter.join();
}

// Children created while their parent is being cancelled must all end: none may slip into
// the parent's list after the parent emptied it.
TEST(Context, ChildrenRacingParentCancelAllEnd) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancelParent] = withCancel(Context::background());
    std::vector<Context> children;
    std::mutex mu;
    std::atomic<bool> go{false};
    TaskGroup tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.go([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          auto [child, cancelChild] = withCancel(parent);
          std::lock_guard lock(mu);
          children.push_back(child);
        }
      });
    }
    go = true;
    cancelParent();
    tasks.wait();
    for (const Context& c : children) ASSERT_TRUE(c.isDone());
  }
}

TEST(Context, CancelGuardCancelsOnScopeExit) {
  auto [ctx, cancel] = withCancel(Context::background());
  { CancelGuard guard(cancel); }
  EXPECT_TRUE(ctx.isDone());
}

}  // namespace
}  // namespace torvane
