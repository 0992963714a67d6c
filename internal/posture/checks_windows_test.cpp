// The real sources on whatever Windows runs the tests. Under Wine most of them are missing or
// partial: the checks must then report what they could not read, never fail as a whole.
#include <gtest/gtest.h>

#include <regex>

#include "internal/base/win32_windows.hpp"
#include "internal/posture/manager.hpp"

namespace torvane::posture {
namespace {

TEST(WindowsPostureCollector, FiveChecksThatSayWhatTheyFound) {
  auto m = NewManager(nullptr);
  auto snap = m->CollectSnapshot(Context::background());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->Platform, "windows");
  EXPECT_EQ(snap->Arch, "amd64");
  ASSERT_EQ(snap->Checks.size(), 5u);
  const std::vector<std::string> types = {"disk_encryption", "firewall", "screen_lock", "os_version", "antivirus"};
  for (size_t i = 0; i < types.size(); ++i) {
    const auto& c = snap->Checks[i];
    EXPECT_EQ(c.Type, types[i]);
    EXPECT_FALSE(c.TimedOut) << c.Type << " hung";
    EXPECT_TRUE(c.Passed || !c.Details.empty() || !c.Error.empty()) << c.Type << " failed without saying why";
    if (!c.Passed) {
      EXPECT_FALSE(c.Remediation.empty()) << c.Type;
    }
  }
  const auto& disk = snap->Checks[0];
  if (!disk.Error.empty()) {
    EXPECT_EQ(disk.Error.rfind("BitLocker query failed: ", 0), 0u) << disk.Error;
    EXPECT_EQ(disk.Details, "Could not query BitLocker status");
  }
  const auto& os = snap->Checks[3];
  if (os.Error.empty()) {
    EXPECT_TRUE(os.Passed);
    EXPECT_TRUE(std::regex_match(os.Value, std::regex("[0-9]*\\.[0-9]+"))) << os.Value;
  }
  const auto& av = snap->Checks[4];
  if (!av.Error.empty()) {
    EXPECT_EQ(av.Error.rfind("AV query failed: ", 0), 0u) << av.Error;
  }
}

// Wine's registry has the version key: the one check whose source Wine fully carries.
TEST(WindowsPostureCollector, OSVersionUnderWine) {
  if (!win32::runningUnderWine()) GTEST_SKIP() << "the values differ on each real Windows machine";
  auto snap = NewManager(nullptr)->CollectSnapshot(Context::background());
  ASSERT_EQ(snap->Checks.size(), 5u);
  const auto& os = snap->Checks[3];
  EXPECT_TRUE(os.Passed) << os.Error;
  EXPECT_NE(os.Value, ".0") << "CurrentBuild was not read";
}

}  // namespace
}  // namespace torvane::posture
