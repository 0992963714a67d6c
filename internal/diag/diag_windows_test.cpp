#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/win32_windows.hpp"
#include "internal/diag/diag.hpp"

namespace torvane::diag {
namespace {

using ::testing::HasSubstr;

// The snapshot with the system's own tools: every section in its place, each tool found by
// name on the path. What the tools print is theirs; every Windows (and Wine) lists at least
// one adapter. Wine has no route.exe: there the section holds the failure.
TEST(Snapshot, WindowsToolsInOrder) {
  const std::string s = NetworkSnapshot(Context::background());
  EXPECT_TRUE(s.starts_with("== Routes ==\n")) << s;
  const size_t ipconfig = s.find("\n== IP Configuration ==\n");
  const size_t nrpt = s.find("\n== NRPT Rules ==\n");
  ASSERT_NE(ipconfig, std::string::npos) << s;
  ASSERT_NE(nrpt, std::string::npos) << s;
  EXPECT_LT(ipconfig, nrpt) << s;
  EXPECT_THAT(s.substr(ipconfig, nrpt - ipconfig), HasSubstr(" adapter "));
  if (win32::runningUnderWine()) {
    EXPECT_TRUE(s.starts_with("== Routes ==\nerror running route: ") || s.find("error running route") == std::string::npos)
        << s;
  } else {
    EXPECT_EQ(s.find("error running route"), std::string::npos) << s;
  }
  EXPECT_EQ(s.find("== Interfaces =="), std::string::npos) << "ipconfig /all lists the adapters";
}

}  // namespace
}  // namespace torvane::diag
