#include "internal/base/context.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/task.hpp"

namespace torvane {
namespace {

bool doneClosed(const Context& ctx) {
  return ctx.done().closed() && ctx.done().tryRecv() == std::nullopt;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.isDone());
  EXPECT_EQ(bg.err(), std::nullopt);
  EXPECT_TRUE(bg.check());
  EXPECT_EQ(bg.deadline(), std::nullopt);
  EXPECT_FALSE(bg.stopToken().stop_possible());
  EXPECT_FALSE(bg.done().closed());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelEndsContextAndEveryDescendantAtOnce) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withCancel(child);
  bool stopCallbackRan = false;
  std::stop_callback onStop(grandchild.stopToken(), [&] { stopCallbackRan = true; });

  EXPECT_FALSE(grandchild.isDone());
  cancelParent();
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->isDone());
    ASSERT_TRUE(c->err());
    EXPECT_TRUE(c->err()->sameAs(ErrCanceled));
    EXPECT_TRUE(errors::is(c->check(), ErrCanceled));
    EXPECT_TRUE(doneClosed(*c));
    EXPECT_TRUE(c->stopToken().stop_requested());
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
  EXPECT_TRUE(child.stopToken().stop_requested());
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

TEST(Context, StopCallbackOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  bool ran = false;
  std::stop_callback cb(ctx.stopToken(), [&] { ran = true; });
  EXPECT_TRUE(ran);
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
