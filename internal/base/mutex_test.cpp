#include "internal/base/mutex.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace torvane {
namespace {

// Runs a try-lock probe on another thread (a mutex's owner cannot probe it itself) and
// releases what it took.
template <class Try, class Release>
bool takenElsewhere(Try tryLock, Release release) {
  bool took = false;
  std::thread([&] {
    took = tryLock();
    if (took) release();
  }).join();
  return took;
}

TEST(Mutex, GuardsACounterAcrossThreads) {
  Mutex mu;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(mu);
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Mutex, TryLockFailsWhileHeld) {
  Mutex mu;
  MutexLock lock(mu);
  EXPECT_FALSE(takenElsewhere([&] { return mu.try_lock(); }, [&] { mu.unlock(); }));
}

TEST(SharedMutex, ReadersShareWritersExclude) {
  SharedMutex mu;
  {
    ReaderLock first(mu);
    EXPECT_TRUE(takenElsewhere([&] { return mu.try_lock_shared(); }, [&] { mu.unlock_shared(); }));
    EXPECT_FALSE(takenElsewhere([&] { return mu.try_lock(); }, [&] { mu.unlock(); }));
  }
  WriterLock lock(mu);
  EXPECT_FALSE(takenElsewhere([&] { return mu.try_lock_shared(); }, [&] { mu.unlock_shared(); }));
}

// The standard lock types and condition_variable_any take the kit's mutexes as they are.
TEST(Mutex, WorksWithTheStandardWaiters) {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread signaller([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; }));
  lock.unlock();
  signaller.join();
}

}  // namespace
}  // namespace torvane
