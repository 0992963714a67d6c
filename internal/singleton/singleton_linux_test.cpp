// Where the lock files live on Linux, and an ordinary user's locks.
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

class SingletonLockFileTest : public ::testing::Test {
 protected:
  testing::TempProgramData root_{"singleton-test"};
  const files::TempDir& dir_ = root_.dir();
};

TEST_F(SingletonLockFileTest, NamesAreIndependentAndStayInTheLockFolder) {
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
