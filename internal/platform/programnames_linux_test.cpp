#include "internal/platform/programnames.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace torvane::platform
