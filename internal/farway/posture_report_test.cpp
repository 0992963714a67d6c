#include "internal/farway/posture_report.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"

namespace torvane::farway {
namespace {

TEST(PostureReport, EmptySnapshot) {
  Report r = FromSnapshot("agent-7", {});
  EXPECT_EQ(r.OS, "windows");
  EXPECT_EQ(r.OSVersion, "");
  EXPECT_FALSE(r.DiskEncrypted);
  EXPECT_FALSE(r.ScreenLockSet);
  EXPECT_EQ(r.AgentVersion, buildinfo::Version);
  EXPECT_EQ(r.DeviceFingerprint, "agent-7");
  EXPECT_EQ(json::marshalRecord(r),
            R"({"os":"windows","os_version":"","agent_version":")" + buildinfo::Version +
                R"(","disk_encrypted":false,"screen_lock_set":false,"evaluated_at":"0001-01-01T00:00:00Z",)"
                R"("device_fingerprint":"agent-7","trust_score":0})");
}

TEST(PostureReport, NormalizeOS) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "windows"}, {"Darwin", "macos"}, {"WINDOWS", "windows"}, {"Linux", "linux"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeOS(c.in), c.want) << c.in;
}

TEST(PostureReport, ChecksAreCopiedAndTheLastOfATypeWins) {
  PostureSnapshot s;
  const TimePoint at = *text::parseRFC3339("2026-12-15T04:00:00Z");
  s.Platform = "darwin";
  s.Arch = "arm64";
  s.AgentVersion = "1.2.3";
  s.TrustScore = 80;
  s.CollectedAt = at;
  s.Checks = {{"os_version", true, "14.1", "", "", at, "", "", ""},
              {"disk_encryption", false, "", "off", "", at, "Turn on FileVault", "https://help/fv", "high"},
              {"disk_encryption", true, "", "", "", at, "", "", ""},
              {"screen_lock", true, "", "", "", at, "", "", ""}};
  Report r = FromSnapshot("fp", s);
  EXPECT_EQ(r.OS, "macos");
  EXPECT_EQ(r.OSVersion, "14.1");
  EXPECT_TRUE(r.DiskEncrypted);
  EXPECT_TRUE(r.ScreenLockSet);
  EXPECT_EQ(r.AgentVersion, "1.2.3");
  EXPECT_EQ(r.Platform, "darwin");
  EXPECT_EQ(r.Arch, "arm64");
  ASSERT_EQ(r.Checks.size(), 4u);
  EXPECT_EQ(json::marshalRecord(r.Checks[1]),
            R"({"type":"disk_encryption","passed":false,"details":"off","checked_at":"2026-12-15T04:00:00Z",)"
            R"("remediation":"Turn on FileVault","remediation_url":"https://help/fv","severity":"high"})");
}

}  // namespace
}  // namespace torvane::farway
