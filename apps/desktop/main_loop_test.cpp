#include "apps/desktop/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/testing.hpp"

namespace torvane::desktop {
namespace {

using namespace std::chrono_literals;

// Iterates the default context on this (the main) thread until pred holds.
::testing::AssertionResult runLoopUntil(const std::function<bool()>& pred) {
  return torvane::testing::eventually(
      [&] {
        for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        return pred();
      },
      10s);
}

// Work handed over from another thread runs on the main thread in the order it was handed
// over, also when it is posted while no loop runs (before the shell's loop starts or after it
// ended): GTK must never be called from the posting thread.
TEST(MainLoop, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
  claimMainThread();
  const auto mainID = std::this_thread::get_id();
  std::atomic<int> offMain{0};
  std::vector<int> order;  // main thread only
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) {
      onMain([&, i] {
        if (std::this_thread::get_id() != mainID) offMain++;
        order.push_back(i);
      });
    }
  });
  poster.join();
  EXPECT_EQ(offMain.load(), 0) << "ran on the posting thread";
  ASSERT_TRUE(runLoopUntil([&] { return order.size() == 5; })) << "the loop did not run the work";
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(offMain.load(), 0);
}

// On the main thread the work runs at once: a caller there never waits for the loop.
TEST(MainLoop, WorkFromTheMainThreadRunsAtOnce) {
  claimMainThread();
  bool ran = false;
  onMain([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace torvane::desktop
