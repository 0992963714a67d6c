#include "internal/platform/procfind.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

// A stand-in desktop program: sleep copied under the desktop program's file name.
TEST(ProcFind, FindsAndEndsProcessesByTheirExecutable) {
  files::TempDir dir;
  const std::string exe = dir.file("Torvane");
  auto sleep = process::lookPath("sleep");
  ASSERT_TRUE(sleep);
  auto data = files::readFile(*sleep);
  ASSERT_TRUE(data);
  ASSERT_TRUE(files::writeAtomic(exe, *data, {.mode = 0755}));
  auto child = process::Child::spawn(exe, {"60"}, {});
  ASSERT_TRUE(child) << child.error().message();

  auto found = processesByExecutableName("Torvane");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_NE(std::find(found->begin(), found->end(), child->pid()), found->end());
  auto none = processesByExecutableName("Torvane-no-such-program");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(killProcess(child->pid()));
  EXPECT_EQ(child->wait(20s), std::optional<int>(-SIGKILL));
}

}  // namespace
}  // namespace torvane::platform
