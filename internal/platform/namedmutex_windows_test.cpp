#include "internal/platform/namedmutex.hpp"

#include <windows.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

// Kernel objects are machine-wide: a name per test and process.
std::string uniqueName(std::string_view what) {
  return fmt::format("Global\\torvane-test-{}-{}", ::GetCurrentProcessId(), what);
}

TEST(NamedMutexWindows, HeldUntilReleasedThenFree) {
  const std::string name = uniqueName("held");
  auto first = createNamedMutex(name);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->alreadyExists);
  // Another thread stands for another process: ownership is a thread's.
  auto other = std::async(std::launch::async, [&] { return createNamedMutex(name); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  auto second = other.get();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->alreadyExists);
  releaseNamedMutex(second->handle);
  // The same thread asking again is refused too, as the lock file is on Linux.
  auto again = createNamedMutex(name);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->alreadyExists);
  releaseNamedMutex(again->handle);

  releaseNamedMutex(first->handle);
  auto third = createNamedMutex(name);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(third->alreadyExists);
  releaseNamedMutex(third->handle);
}

// A holder that ended without releasing (a crashed program) does not lock everyone out.
TEST(NamedMutexWindows, AnAbandonedMutexIsTaken) {
  const std::string name = uniqueName("abandoned");
  std::optional<NamedMutex> orphan;
  std::thread holder([&] {
    auto m = createNamedMutex(name);
    if (m && !m->alreadyExists) orphan = *m;
  });
  holder.join();
  ASSERT_TRUE(orphan) << "the holder never took the mutex";
  auto next = createNamedMutex(name);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(next->alreadyExists) << "an abandoned mutex counts as free";
  releaseNamedMutex(next->handle);
  ::CloseHandle(reinterpret_cast<HANDLE>(orphan->handle.native()));
}

TEST(NamedMutexWindows, ANameWithNulIsInvalid) {
  auto r = createNamedMutex(std::string_view("bad\0name", 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid argument");
}

}  // namespace
}  // namespace torvane::platform
