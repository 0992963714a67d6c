#include "internal/base/task.hpp"

#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "internal/base/context.hpp"

namespace torvane {
namespace {

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  TaskGroup tasks;
  constexpr int kWorkers = 8;
  wg.add(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    tasks.go([&] {
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished, kWorkers);
  EXPECT_TRUE(wg.wait(Context::background()));  // already zero
}

TEST(WaitGroup, WaitWithContextEndsWithTheContext) {
  WaitGroup wg;
  wg.add();
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = wg.wait(ctx); });
  cancel();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(wg.wait(ctx));  // ended before the call
  wg.done();
  EXPECT_TRUE(wg.wait(ctx));   // zero wins even with the context ended
}

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
  TaskGroup tasks;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    tasks.go([&] {
      ++ran;
      tasks.go([&] { ++ran; });
    });
  }
  tasks.wait();
  EXPECT_EQ(ran, 40);
  EXPECT_EQ(tasks.running(), 0u);

  // Usable again after wait().
  tasks.go([&] { ++ran; });
  tasks.wait();
  EXPECT_EQ(ran, 41);
}

TEST(TaskGroup, DestructorJoinsRunningTasks) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> ended{0};
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  {
    TaskGroup tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.go([&, captured] {
        ctx.wait();
        ++ended;
      });
    }
    captured.reset();
    EXPECT_EQ(tasks.running(), 4u);
    cancel();
  }
  EXPECT_EQ(ended, 4);
  EXPECT_TRUE(watch.expired());  // the tasks' captures are gone too
}

TEST(TaskGroup, WaitForGivesUpWhileATaskRunsAndJoinsOnceAllEnded) {
  auto [ctx, cancel] = withCancel(Context::background());
  CancelGuard guard(cancel);
  std::atomic<bool> ended{false};
  TaskGroup tasks;
  tasks.go([&, ctx] {
    (void)ctx.waitFor(std::chrono::seconds(10));  // bounded even if the test goes wrong
    ended = true;
  });
  EXPECT_FALSE(tasks.waitFor(std::chrono::milliseconds(1)));
  EXPECT_EQ(tasks.running(), 1u);
  cancel();
  EXPECT_TRUE(tasks.waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(ended) << "waitFor returned before the task ended";
}

// Death tests with an alarm as their bound, and the address-space limit and fork below, are
// POSIX's; Windows has none of them.
#ifndef _WIN32
TEST(TaskGroupDeathTest, WaitingFromOneOfItsOwnTasksAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "waitFor" : "wait");
    // The alarm bounds a hang: without the check the task would wait for itself.
    EXPECT_DEATH(
        {
          ::alarm(10);
          TaskGroup tasks;
          tasks.go([&tasks, bounded] {
            if (bounded) {
              (void)tasks.waitFor(std::chrono::seconds(1));
            } else {
              tasks.wait();
            }
          });
          tasks.wait();
          std::_Exit(0);
        },
        "waited for from one of its own tasks");
  }
}

#endif  // _WIN32

TEST(TaskGroup, ManySequentialTasks) {
  // Reaping happens as tasks start; a long-lived group must keep working through many.
  TaskGroup tasks;
  Chan<int> done(0);
  for (int i = 0; i < 500; ++i) {
    tasks.go([done, i] { (void)done.send(Context::background(), i); });
    ASSERT_EQ(done.recv(), i);
  }
  tasks.wait();
  EXPECT_EQ(tasks.running(), 0u);
}

#ifndef _WIN32
TEST(TaskGroup, AThreadThatCannotStartLeavesNothingToWaitFor) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need the address space this test takes away";
#endif
  // With an address space too small for more thread stacks, tasks that stay running are
  // started until a start fails (stacks the parent cached are used up first). The group must
  // then count only the running ones, and wait() must return once they end. The alarm
  // bounds a hang.
  EXPECT_EXIT(
      {
        ::alarm(10);
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        std::atomic<bool> release{false};
        TaskGroup g;
        rlimit lim{};
        ::getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (4 << 20);
        ::setrlimit(RLIMIT_AS, &lim);
        size_t started = 0;
        bool threw = false;
        while (!threw && started < 1000) {
          try {
            g.go([&release] {
              // Held until released, and never past the child's own limit.
              const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while (!release && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
            });
            ++started;
          } catch (...) {  // std::system_error, or std::bad_alloc before the thread
            threw = true;
          }
        }
        if (!threw) std::_Exit(2);
        if (g.running() != started) std::_Exit(3);
        release = true;
        g.wait();
        std::_Exit(g.running() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

#endif  // _WIN32

// The run loop of a process-wide service: it serves until asked to stop.
struct Service {
  void run() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
    returned = true;
  }
  void stop() {
    std::lock_guard lock(mu);
    stopping = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> returned{false};
};

TEST(ProcessThread, DestructorStopsTheThreadAndJoinsIt) {
  Service svc;
  auto t = std::make_unique<ProcessThread>([&] { svc.run(); }, [&] { svc.stop(); });
  EXPECT_FALSE(svc.returned);
  t.reset();
  EXPECT_TRUE(svc.returned) << "the destructor returned before the thread ended";
}

#ifndef _WIN32
TEST(ProcessThread, AForkedChildLetsTheThreadGoWithoutJoiningIt) {
  GTEST_FLAG_SET(death_test_style, "fast");  // a plain fork: the child has no copy of the thread
  Service svc;
  auto t = std::make_unique<ProcessThread>([&] { svc.run(); }, [&] { svc.stop(); });
  // The child must not touch the service: its locks may have been held by the thread (or
  // another one) at the fork, and nobody is left to release them. The alarm bounds a wait.
  EXPECT_EXIT(
      {
        ::alarm(10);
        t.reset();
        std::_Exit(svc.stopping ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(svc.returned) << "the child stopped the parent's thread";
  t.reset();
  EXPECT_TRUE(svc.returned);
}
#endif  // _WIN32

}  // namespace
}  // namespace torvane
