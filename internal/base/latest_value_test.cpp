#include "internal/base/latest_value.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"

namespace torvane {
namespace {

TEST(LatestValue, KeepsOnlyTheNewestValue) {
  LatestValue<bool> slot;
  EXPECT_FALSE(slot.take().has_value());
  slot.offer(true);
  slot.offer(false);  // before the reader took the first
  EXPECT_EQ(slot.ready().size(), 1u);
  EXPECT_EQ(slot.take(), false);
  EXPECT_FALSE(slot.take().has_value());
}

TEST(LatestValue, AReaderAlwaysEndsOnTheLastValueOffered) {
  LatestValue<int> slot;
  constexpr int kLast = 20000;
  std::thread writer([&] {
    for (int i = 1; i <= kLast; ++i) slot.offer(i);
  });
  int seen = 0;
  // A lost wake-up would leave the reader waiting: bound the wait so it fails instead.
  auto [limit, stop] = withTimeout(Context::background(), std::chrono::seconds(20));
  while (seen != kLast) {
    auto woken = slot.ready().recv(limit);
    if (!woken || !woken->has_value()) break;
    if (auto v = slot.take()) {
      EXPECT_GT(*v, seen);
      seen = *v;
    }
  }
  stop();
  writer.join();
  ASSERT_EQ(seen, kLast) << "no wake-up for the last value";
  EXPECT_FALSE(slot.take().has_value());
}

TEST(LatestValue, ConcurrentWritersLeaveTheLastOfferedValue) {
  LatestValue<bool> slot;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) slot.offer((i + n) % 2 == 0);
    });
  }
  for (auto& w : writers) w.join();
  slot.offer(false);
  EXPECT_EQ(slot.take(), std::optional<bool>(false));
}

TEST(LatestValue, NextWaitsForAValueOrTheContext) {
  LatestValue<bool> slot;
  std::thread writer([&] { slot.offer(true); });
  auto v = slot.next(Context::background());
  writer.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(*v);
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto none = slot.next(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().sameAs(ErrCanceled));
}

}  // namespace
}  // namespace torvane
