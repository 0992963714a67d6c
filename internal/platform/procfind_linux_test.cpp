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

// Another installation's copy of the program (a developer's build) is not the installed one.
TEST(ProcFind, FindsOneInstallationsProgramByItsPath) {
  files::TempDir installed, other;
  auto sleep = process::lookPath("sleep");
  ASSERT_TRUE(sleep);
  auto data = files::readFile(*sleep);
  ASSERT_TRUE(data);
  std::vector<process::Child> children;
  for (const auto* dir : {&installed, &other}) {
    ASSERT_TRUE(files::writeAtomic(dir->file("Torvane"), *data, {.mode = 0755}));
    auto child = process::Child::spawn(dir->file("Torvane"), {"60"}, {});
    ASSERT_TRUE(child) << child.error().message();
    children.push_back(std::move(*child));
  }
  auto found = processesByExecutablePath(installed.file("Torvane"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::vector<int>{children[0].pid()});
  for (auto& c : children) {
    ASSERT_TRUE(killProcess(c.pid()));
    EXPECT_EQ(c.wait(20s), std::optional<int>(-SIGKILL));
  }
}

}  // namespace
}  // namespace torvane::platform
