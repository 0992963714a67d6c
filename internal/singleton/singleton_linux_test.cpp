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

// A desktop program runs as the signed-in user, who can neither create the machine's
// program-data folder nor write in a root agent's: the lock goes to the user's runtime
// folder. An agent run as the user on a folder of their own keeps its locks there.
TEST(SingletonUnprivileged, AnOrdinaryUserLocksWhereTheyCanWrite) {
  if (!platform::testing::runningUnprivileged()) GTEST_SKIP() << "runs only as the ordinary user";
  auto first = Acquire("Torvane-Desktop");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const char* want = std::getenv("TORVANE_TEST_LOCK_DIR");
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(platform::namedMutexDir(), want);
  EXPECT_TRUE(files::exists(files::joinPath(want, "Torvane-Desktop.lock")));
  auto second = Acquire("Torvane-Desktop");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::is(second.error(), ErrAlreadyRunning));
}

TEST(SingletonAsUser, AnOrdinaryUserCanTakeALock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the test again as an ordinary user";
  const uint32_t user = platform::testing::kUnprivilegedID;
  files::TempDir dir("singleton-user");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string runtime = dir.file("run");
  ASSERT_TRUE(files::mkdirAll(runtime, 0700));
  ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);
  // A root agent's program-data folder, as the agent leaves it: its locks folder its own.
  const std::string agents = dir.file("agent");
  ASSERT_TRUE(files::mkdirAll(files::joinPath(agents, "Torvane/locks"), 0755));
  ASSERT_TRUE(files::writeAtomic(files::joinPath(agents, "Torvane/locks/Torvane-Daemon.lock"), "", {.mode = 0600}));
  // A program-data folder of the user's own, as scripts/run-agent makes one.
  const std::string own = dir.file("own");
  ASSERT_TRUE(files::mkdirAll(own, 0700));
  ASSERT_EQ(::chown(own.c_str(), user, user), 0);
  const std::string inRuntime = files::joinPath(runtime, "torvane");
  struct Case {
    std::string name, programData, lockDir;
  } cases[] = {
      {"no program-data folder named", "", inRuntime},
      {"a root agent's program-data folder", agents, inRuntime},
      {"a program-data folder of the user's own", own, files::joinPath(own, "Torvane/locks")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::testing::rerunUnprivileged(
        "SingletonUnprivileged.*",
        {"XDG_RUNTIME_DIR=" + runtime, "PROGRAMDATA=" + c.programData, "TORVANE_TEST_LOCK_DIR=" + c.lockDir});
    ASSERT_TRUE(r.ran) << r.output;
    EXPECT_TRUE(r.passed) << r.output;
  }
}

}  // namespace
}  // namespace torvane::singleton
