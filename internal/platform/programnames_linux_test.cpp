#include "internal/platform/programnames.hpp"

#include <gtest/gtest.h>

#include "internal/base/testing.hpp"

namespace torvane::platform {
namespace {

TEST(ProgramNames, ThisMachineSpellsProgramsBare) {
  EXPECT_EQ(executableName("Torvane"), "Torvane");
  EXPECT_EQ(executableName("torvane-entra-helper"), "torvane-entra-helper");
  struct Case {
    SystemProgram program;
    const char* want;
  };
  const Case cases[] = {
      {SystemProgram::dsregcmd, "usr/bin/dsregcmd"},
      {SystemProgram::powershell, "usr/bin/pwsh"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemProgramPath(c.program), c.want);
}

// Where the desktop package puts it, on every user's PATH; tests move the system root.
TEST(ProgramNames, TheInstalledDesktopProgramIsInUsrBin) {
  {
    testing::ScopedEnv unset("SystemRoot", std::nullopt);
    EXPECT_EQ(installedDesktopProgram(), "/usr/bin/Torvane");
  }
  testing::ScopedEnv moved("SystemRoot", "/tmp/root");
  EXPECT_EQ(installedDesktopProgram(), "/tmp/root/usr/bin/Torvane");
}

}  // namespace
}  // namespace torvane::platform
