#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/exectrust.hpp"

namespace torvane::platform {
namespace {

TEST(ExecTrust, ExecutablePathIsThisTestProgram) {
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  ASSERT_GE(self->size(), 3u);
  EXPECT_EQ(self->substr(1, 2), ":\\") << *self;
  EXPECT_TRUE(self->ends_with("\\torvane_platform_test.exe")) << *self;
}

TEST(ExecTrust, UnsignedMissingAndNonFilesAreRefused) {
  files::TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  auto self = executablePath();
  ASSERT_TRUE(self);
  const std::string copy = dir.file("helper.exe");
  auto data = files::readFile(*self, 256 << 20);
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_TRUE(files::writeAtomic(copy, *data));
  const std::vector<Case> cases = {
      {"unsigned program", copy, "not signed"},
      {"folder", dir.path(), "not a regular file"},
      {"missing", dir.file("missing.exe"), "missing.exe"},
  };
  for (const auto& c : cases) {
    auto st = checkTrustedExecutable(c.path);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << c.name << ": " << st.error().message();
  }
}

TEST(ExecTrust, SignedSystemProgramIsTrusted) {
  if (win32::runningUnderWine()) GTEST_SKIP() << "needs real Windows: Wine's programs carry no Authenticode signature";
  // Windows' own programs are signed by Microsoft, whose root every installation trusts.
  char windir[MAX_PATH] = {};
  ASSERT_GT(::GetWindowsDirectoryA(windir, MAX_PATH), 0u);
  const std::string explorer = std::string(windir) + "\\explorer.exe";
  EXPECT_TRUE(checkTrustedExecutable(explorer));
}

}  // namespace
}  // namespace torvane::platform
