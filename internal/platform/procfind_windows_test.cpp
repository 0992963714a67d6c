#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/exectrust.hpp"
#include "internal/platform/procfind.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kStandInEnv[] = "TORVANE_TEST_PROCFIND_STAND_IN";

// What the stand-in does when this very binary runs under the desktop program's name: waits
// to be ended (bounded, so a failed kill cannot leave it behind for long).
TEST(ProcFindStandIn, WaitsToBeEnded) {
  if (std::getenv(kStandInEnv) == nullptr) GTEST_SKIP() << "runs as the stand-in process only";
  std::this_thread::sleep_for(60s);
}

// A stand-in desktop program: this test binary copied under the desktop program's file name.
TEST(ProcFind, FindsAndEndsProcessesByTheirExecutable) {
  files::TempDir dir;
  const std::string exe = dir.file("Torvane.exe");
  auto self = executablePath();
  ASSERT_TRUE(self);
  auto data = files::readFile(*self, 256 << 20);
  ASSERT_TRUE(data);
  ASSERT_TRUE(files::writeAtomic(exe, *data));
  auto child = process::Child::spawn(exe, {"--gtest_filter=ProcFindStandIn.*"},
                                     {.env = {std::string(kStandInEnv) + "=1"}});
  ASSERT_TRUE(child) << child.error().message();

  bool seen = false;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto found = processesByExecutableName("torvane.exe");  // any case, as Windows names files
        seen = found && std::find(found->begin(), found->end(), child->pid()) != found->end();
        return seen;
      },
      20s))
      << "the stand-in never showed up";
  auto none = processesByExecutableName("Torvane-no-such-program.exe");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(killProcess(child->pid()));
  EXPECT_EQ(child->wait(20s), std::optional<int>(1));
}

}  // namespace
}  // namespace torvane::platform
