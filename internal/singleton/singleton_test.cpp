#include "internal/singleton/singleton.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/namedmutex.hpp"
#include "internal/platform/unprivileged_testing.hpp"

namespace torvane::singleton {
namespace {

// Every test gets its own program-data root, so its locks meet nobody else's.
class SingletonTest : public ::testing::Test {
 protected:
  testing::TempProgramData root_{"singleton-test"};
  const files::TempDir& dir_ = root_.dir();
};

TEST_F(SingletonTest, SecondAcquireFailsUntilTheFirstIsReleased) {
  auto first = Acquire("Torvane-Daemon");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->held());

  auto second = Acquire("Torvane-Daemon");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), "another instance is already running");

  first->Release();
  EXPECT_FALSE(first->held());
  first->Release();  // a second release does nothing

  auto third = Acquire("Torvane-Daemon");
  ASSERT_TRUE(third.has_value()) << third.error().message();
}

TEST_F(SingletonTest, LockEndsWithItsOwnerAndMovesKeepIt) {
  {
    auto a = Acquire("Torvane-Desktop");
    ASSERT_TRUE(a.has_value());
    Lock moved = std::move(*a);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(a->held());
    EXPECT_FALSE(Acquire("Torvane-Desktop").has_value());
  }
  EXPECT_TRUE(Acquire("Torvane-Desktop").has_value());
  Lock absent;
  absent.Release();  // an absent lock releases nothing
}

TEST_F(SingletonTest, NamesAreIndependentAndStayInTheLockFolder) {
  auto a = Acquire("Torvane-Daemon");
  auto b = Acquire("Torvane-Desktop");
  auto odd = Acquire("../x/..\\y");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  std::string dir = platform::namedMutexDir();
  EXPECT_EQ(dir, files::joinPath(dir_.path(), "Torvane/locks"));
  EXPECT_TRUE(files::exists(files::joinPath(dir, "Torvane-Daemon.lock")));
  EXPECT_TRUE(files::exists(files::joinPath(dir, "%2E%2E%2Fx%2F%2E%2E%5Cy.lock")) ||
              files::exists(files::joinPath(dir, "..%2Fx%2F..%5Cy.lock")));
  EXPECT_FALSE(files::exists(files::joinPath(dir_.path(), "Torvane/x")));
}

TEST_F(SingletonTest, NameWithNulIsInvalid) {
  auto r = Acquire(std::string_view("bad\0name", 8));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "singleton: invalid name: invalid argument");
}

// A desktop program runs as the signed-in user, who cannot create the machine's program-data
// folder: the lock goes to the user's runtime folder.
TEST(SingletonUnprivileged, AnOrdinaryUserLocksInTheirRuntimeFolder) {
  if (!platform::testing::runningUnprivileged()) GTEST_SKIP() << "runs only as the ordinary user";
  auto first = Acquire("Torvane-Desktop");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(platform::namedMutexDir(), files::joinPath(std::getenv("XDG_RUNTIME_DIR"), "torvane"));
  auto second = Acquire("Torvane-Desktop");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::is(second.error(), ErrAlreadyRunning));
}

TEST(SingletonAsUser, AnOrdinaryUserCanTakeALock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the test again as an ordinary user";
  files::TempDir runtime("singleton-runtime");
  ASSERT_EQ(::chown(runtime.path().c_str(), platform::testing::kUnprivilegedID, platform::testing::kUnprivilegedID), 0);
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  auto r = platform::testing::rerunUnprivileged("SingletonUnprivileged.*",
                                                {"XDG_RUNTIME_DIR=" + runtime.path(), "PROGRAMDATA="});
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_TRUE(r.passed) << r.output;
}

}  // namespace
}  // namespace torvane::singleton
