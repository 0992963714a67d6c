#include "internal/base/worker_pool.hpp"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "internal/base/testing.hpp"

namespace torvane {
namespace {

using testing::eventually;

// Threads come with work and never beyond the limit; a job waits for a free thread.
TEST(WorkerPool, GrowsWithBusyThreadsUpToTheLimit) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.threads(), 0u);

  std::latch release(1);
  std::atomic<int> started{0}, finished{0};
  auto blocking = [&] {
    ++started;
    release.wait();
    ++finished;
  };
  ASSERT_TRUE(pool.push(blocking));
  ASSERT_TRUE(eventually([&] { return started == 1; })) << "the first job never ran";
  ASSERT_TRUE(pool.push(blocking));
  ASSERT_TRUE(pool.push(blocking));
  ASSERT_TRUE(eventually([&] { return started == 2; })) << "the second job found no thread";
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(started, 2) << "a third job ran beyond the limit";

  release.count_down();
  ASSERT_TRUE(eventually([&] { return finished == 3; })) << "the queued job never ran";
  EXPECT_EQ(pool.threads(), 2u);
}

// An idle thread takes the next job: sequential work needs one thread.
TEST(WorkerPool, ReusesAnIdleThread) {
  WorkerPool pool(8);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.push([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done == i + 1; }));
  }
  // A job pushed while the one thread is between jobs may start a second, no more.
  EXPECT_LE(pool.threads(), 2u);
}

TEST(WorkerPool, StopRunsWhatIsQueuedAndRefusesMore) {
  std::atomic<int> done{0};
  WorkerPool pool(1);
  std::latch release(1);
  ASSERT_TRUE(pool.push([&] { release.wait(); ++done; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.push([&] { ++done; }));
  release.count_down();
  pool.stop();
  EXPECT_EQ(done, 6);
  EXPECT_FALSE(pool.push([&] { ++done; }));
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace torvane
