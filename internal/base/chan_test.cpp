#include "internal/base/chan.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/task.hpp"
#include "internal/base/testing.hpp"

namespace torvane {
namespace {

TEST(Chan, BufferedKeepsOrderAndBound) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.capacity(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.trySend(i));
  EXPECT_FALSE(ch.trySend(99));
  EXPECT_EQ(ch.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.tryRecv(), i);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
  EXPECT_FALSE(ch.closed());
}

TEST(Chan, CopiesShareOneChannel) {
  Chan<int> a(1);
  Chan<int> b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Chan<int>(1));
  ASSERT_TRUE(a.trySend(5));
  EXPECT_EQ(b.tryRecv(), 5);
}

TEST(Chan, CloseDrainsBufferThenReportsEnd) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.trySend(1));
  ASSERT_TRUE(ch.trySend(2));
  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.trySend(3));
  auto st = ch.send(Context::background(), 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), ErrChanClosed));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(*ch.recv(Context::background()), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
}

TEST(Chan, CloseWakesEveryWaiter) {
  Chan<int> ch(0);
  Chan<int> full(1);
  ASSERT_TRUE(full.trySend(0));
  constexpr int kReceivers = 6;
  std::atomic<int> ended{0};
  std::atomic<int> sendFailed{0};
  WaitGroup started;
  started.add(kReceivers + 1);
  {
    TaskGroup tasks;
    for (int i = 0; i < kReceivers; ++i) {
      tasks.go([&, i] {
        started.done();
        if (i % 2 == 0) {
          if (!ch.recv()) ++ended;
        } else {
          Select sel;
          sel.recv<int>(ch, [&](std::optional<int> v) {
            if (!v) ++ended;
          });
          EXPECT_EQ(sel.wait(), size_t{0});
        }
      });
    }
    tasks.go([&] {
      started.done();
      auto st = full.send(Context::background(), 1);
      if (!st && errors::is(st.error(), ErrChanClosed)) ++sendFailed;
    });
    started.wait();
    // Not needed for correctness: gives the tasks time to block, so the close wakes them.
    std::this_thread::sleep_for(20ms);
    ch.close();
    full.close();
  }
  EXPECT_EQ(ended, kReceivers);
  EXPECT_EQ(sendFailed, 1);
  EXPECT_EQ(full.recv(), 0);  // buffered before the close, still there
  EXPECT_EQ(full.recv(), std::nullopt);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.trySend(1));  // nobody receiving
  EXPECT_EQ(ch.size(), 0u);

  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  // trySend succeeds only once the receiver is waiting, and then hands the value over.
  ASSERT_TRUE(testing::eventually([&] { return ch.trySend(7); })) << "the receiver never waited";
  receiver.join();
  EXPECT_EQ(got, 7);

  std::thread sender([&] { EXPECT_TRUE(ch.send(Context::background(), 8)); });
  EXPECT_EQ(ch.recv(), 8);
  sender.join();
}

TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.send(Context::background(), std::make_unique<int>(4)));
  auto v = ch.tryRecv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 4);

  ASSERT_TRUE(ch.trySend(std::make_unique<int>(6)));
  auto r = ch.recv(Context::background());
  ASSERT_TRUE(r && *r && **r);
  EXPECT_EQ(***r, 6);

  ASSERT_TRUE(ch.trySend(std::make_unique<int>(5)));
  int seen = 0;
  Select sel;
  sel.recv<std::unique_ptr<int>>(ch, [&](std::optional<std::unique_ptr<int>>&& p) {
    if (p && *p) seen = **p;
  });
  EXPECT_EQ(sel.poll(), size_t{0});
  EXPECT_EQ(seen, 5);
}

TEST(Chan, ContextEndsBlockedOperationsWithoutDelivering) {
  FakeClock clock;
  Chan<int> ch(0);
  auto [ctx, cancel] = withTimeout(Context::background(), 1s, clock);
  CancelGuard guard(cancel);

  Status sendResult;
  std::thread sender([&] { sendResult = ch.send(ctx, 42); });
  clock.advance(1s);
  sender.join();
  ASSERT_FALSE(sendResult);
  EXPECT_TRUE(sendResult.error().sameAs(ErrDeadlineExceeded));
  EXPECT_EQ(ch.tryRecv(), std::nullopt);  // the failed send left nothing behind

  auto [ctx2, cancel2] = withCancel(Context::background());
  Result<std::optional<int>> recvResult;
  std::thread receiver([&] { recvResult = ch.recv(ctx2); });
  cancel2();
  receiver.join();
  ASSERT_FALSE(recvResult);
  EXPECT_TRUE(recvResult.error().sameAs(ErrCanceled));
  EXPECT_FALSE(ch.trySend(1));  // and the receiver is gone from the channel
}

TEST(Select, PollAndErrors) {
  Select empty;
  EXPECT_EQ(empty.poll(), std::nullopt);
  EXPECT_FALSE(empty.wait());

  Chan<int> idle(1);
  Select sel;
  sel.recv<int>(idle, nullptr);
  EXPECT_EQ(sel.poll(), std::nullopt);

  Chan<int> closed(1);
  closed.close();
  bool sent = false;
  Select sendSel;
  sendSel.send<int>(closed, 1, [&] { sent = true; });
  auto r = sendSel.wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrChanClosed));
  EXPECT_EQ(sendSel.poll(), std::nullopt);  // poll cannot report it: never ready
  EXPECT_FALSE(sent);

  // A ready case still wins next to a send on a closed channel.
  ASSERT_TRUE(idle.trySend(3));
  int got = 0;
  sendSel.recv<int>(idle, [&](std::optional<int> v) { got = *v; });
  EXPECT_EQ(sendSel.poll(), size_t{1});
  EXPECT_EQ(got, 3);
}

TEST(Select, DoneCaseFiresWhenContextEnds) {
  auto [ctx, cancel] = withCancel(Context::background());
  Chan<int> idle(0);
  bool stopped = false;
  Select sel;
  sel.recv<int>(idle, nullptr).done(ctx, [&] { stopped = true; });
  EXPECT_EQ(sel.poll(), std::nullopt);
  std::thread canceller([&] { cancel(); });
  EXPECT_EQ(sel.wait(), size_t{1});
  canceller.join();
  EXPECT_TRUE(stopped);
}

// Both cases ready every time: exactly one of them happens, never both, and either can win.
TEST(Select, LosingCaseTakesAndGivesNothing) {
  int wins[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) {
    Chan<int> out(1);
    Chan<int> in(1);
    ASSERT_TRUE(in.trySend(7));
    std::optional<int> got;
    Select sel;
    sel.send<int>(out, 1, nullptr).recv<int>(in, [&](std::optional<int> v) { got = v; });
    auto r = sel.wait();
    ASSERT_TRUE(r);
    ++wins[*r];
    if (*r == 0) {
      EXPECT_EQ(out.size(), 1u);
      EXPECT_EQ(in.size(), 1u);
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(out.size(), 0u);
      EXPECT_EQ(in.size(), 0u);
      EXPECT_EQ(got, 7);
    }
  }
  // Each side wins about half the time; below 100 of 1000 is beyond any fair chance.
  EXPECT_GT(wins[0], 100);
  EXPECT_GT(wins[1], 100);
}

TEST(Select, ReusedAcrossIterations) {
  Chan<int> in(4);
  Chan<int> out(4);
  std::vector<int> got;
  int sends = 0;
  Select sel;
  sel.recv<int>(in, [&](std::optional<int> v) { got.push_back(*v); });
  sel.send<int>(out, 9, [&] { ++sends; });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(in.trySend(i));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sel.wait());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sends, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.tryRecv(), 9);
}

// Unbuffered hand-off where both sides wait in a Select that also watches other channels.
TEST(Select, UnbufferedHandOffBetweenSelects) {
  constexpr int kValues = 2000;
  Chan<int> ch(0);
  Chan<int> idleA(0);
  Chan<int> idleB(0);
  std::vector<int> got;
  std::thread sender([&] {
    for (int i = 0; i < kValues; ++i) {
      Select sel;
      sel.send<int>(ch, i, nullptr).recv<int>(idleA, nullptr);
      ASSERT_EQ(sel.wait(), size_t{0});
    }
  });
  Select sel;
  sel.recv<int>(idleB, nullptr).recv<int>(ch, [&](std::optional<int> v) { got.push_back(*v); });
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(sel.wait(), size_t{1});
  sender.join();
  ASSERT_EQ(got.size(), size_t{kValues});
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

// Many producers and consumers on an unbuffered and a buffered channel, through every kind of
// operation: each value must arrive exactly once.
TEST(Select, EveryValueDeliveredExactlyOnceUnderContention) {
  constexpr int kProducers = 6;
  constexpr int kConsumers = 6;
  constexpr int kPerProducer = 3000;
  constexpr int kTotal = kProducers * kPerProducer;
  Chan<int> unbuffered(0);
  Chan<int> buffered(3);
  std::vector<std::atomic<int>> seen(kTotal);
  WaitGroup received;
  received.add(kTotal);
  auto [stopCtx, stop] = withCancel(Context::background());
  auto record = [&](std::optional<int> v) {
    ASSERT_TRUE(v);
    seen[*v]++;
    received.done();
  };

  TaskGroup tasks;
  for (int p = 0; p < kProducers; ++p) {
    tasks.go([&, p] {
      for (int k = 0; k < kPerProducer; ++k) {
        int v = p * kPerProducer + k;
        switch ((p + k) % 3) {
          case 0: {
            Select sel;
            sel.send<int>(unbuffered, v, nullptr).send<int>(buffered, v, nullptr);
            ASSERT_TRUE(sel.wait());
            break;
          }
          case 1:
            ASSERT_TRUE(unbuffered.send(Context::background(), v));
            break;
          default:
            if (!buffered.trySend(v)) {
              ASSERT_TRUE(buffered.send(Context::background(), v));
            }
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    tasks.go([&, c] {
      Select sel;
      sel.recv<int>(unbuffered, record).recv<int>(buffered, record).done(stopCtx, nullptr);
      for (;;) {
        if (c % 3 == 2) {
          auto v = buffered.recv(stopCtx);
          if (!v) return;
          record(*v);
        } else if (auto r = sel.wait(); !r || *r == 2) {
          return;
        }
      }
    });
  }

  // A lost value would hang here; bound the wait so it fails instead.
  auto [guardCtx, guardCancel] = withTimeout(Context::background(), 120s);
  CancelGuard guard(guardCancel);
  ASSERT_TRUE(received.wait(guardCtx)) << "values lost";
  stop();
  tasks.wait();
  for (int v = 0; v < kTotal; ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
  EXPECT_EQ(unbuffered.tryRecv(), std::nullopt);
  EXPECT_EQ(buffered.tryRecv(), std::nullopt);
}

}  // namespace
}  // namespace torvane
