#include "internal/posture/snapshot.hpp"

#include <gtest/gtest.h>

namespace torvane::posture {
namespace {

CheckResult result(std::string_view type, bool passed, bool timedOut = false) {
  CheckResult r;
  r.Type = type;
  r.Passed = passed;
  r.TimedOut = timedOut;
  return r;
}

std::vector<CheckResult> allFive(std::string_view failed = "", std::string_view timedOut = "") {
  std::vector<CheckResult> out;
  for (auto t : {kDiskEncryption, kFirewall, kScreenLock, kOSVersion, kAntivirus}) {
    out.push_back(result(t, t != failed && t != timedOut, t == timedOut));
  }
  return out;
}

TEST(TrustScore, WeightsOfFinishedChecks) {
  struct row {
    const char* name;
    std::vector<CheckResult> results;
    int64_t want;
  };
  std::vector<CheckResult> allTimedOut;
  for (auto r : allFive()) {
    r.TimedOut = true;
    allTimedOut.push_back(r);
  }
  const std::vector<row> rows = {
      {"no results", {}, 0},
      {"all passed", allFive(), 100},
      {"screen lock failed", allFive(kScreenLock), 85},
      {"firewall failed", allFive(kFirewall), 80},
      // 65 of 85, remainder dropped
      {"screen lock timed out, firewall failed", [] {
         auto r = allFive(kFirewall, kScreenLock);
         return r;
       }(), 76},
      {"all timed out", allTimedOut, 0},
      {"unknown type weighs 10", {result("usb_policy", false), result(kFirewall, true)}, 20 * 100 / 30},
  };
  for (const auto& r : rows) EXPECT_EQ(computeTrustScore(r.results), r.want) << r.name;
}

TEST(AllPassedFlags, TimedOutChecksAreUnknown) {
  auto none = AllPassed({result(kFirewall, false, true)});
  EXPECT_FALSE(none.known);
  auto ok = AllPassed({result(kFirewall, true), result(kAntivirus, false, true)});
  EXPECT_TRUE(ok.known);
  EXPECT_TRUE(ok.allPassed);
  EXPECT_FALSE(AllPassed({result(kFirewall, true), result(kAntivirus, false)}).allPassed);
}

TEST(SnapshotStale, AbsentTimelessOrOlderThanTheLimit) {
  const TimePoint now = TimePoint{} + std::chrono::hours(1000);
  Snapshot s;
  EXPECT_TRUE(SnapshotStale(nullptr, std::chrono::seconds(120), now));
  EXPECT_TRUE(SnapshotStale(&s, std::chrono::seconds(120), now));
  s.CollectedAt = now - std::chrono::seconds(120);
  EXPECT_FALSE(SnapshotStale(&s, std::chrono::seconds(120), now)) << "exactly at the limit is fresh";
  s.CollectedAt = now - std::chrono::seconds(121);
  EXPECT_TRUE(SnapshotStale(&s, std::chrono::seconds(120), now));
}

TEST(Remediation, ThisPlatformsRowsOrTheAdministrator) {
  struct row {
    std::string_view type;
    std::string_view severity;
    bool hasURL;
  };
  const std::vector<row> linuxRows = {
      {kDiskEncryption, "critical", true}, {kFirewall, "warning", true}, {kAntivirus, "warning", false},
      {kScreenLock, "warning", false},     {kOSVersion, "info", false},
  };
  const std::vector<row> windowsRows = {
      {kDiskEncryption, "critical", true}, {kFirewall, "warning", true}, {kAntivirus, "critical", true},
      {kScreenLock, "warning", true},      {kOSVersion, "info", true},
  };
  const std::vector<row>& rows = kPlatform == "windows" ? windowsRows : linuxRows;
  for (const auto& r : rows) {
    const Remediation advice = remediationFor(r.type, kPlatform);
    EXPECT_EQ(advice.Severity, r.severity) << r.type;
    EXPECT_EQ(!advice.URL.empty(), r.hasURL) << r.type;
    EXPECT_NE(advice.Message, "Contact your IT administrator for assistance.") << r.type;
  }
  const Remediation unknown = remediationFor("usb_policy", kPlatform);
  EXPECT_EQ(unknown.Message, "Contact your IT administrator for assistance.");
  EXPECT_EQ(unknown.Severity, "info");
  EXPECT_TRUE(unknown.URL.empty());
}

}  // namespace
}  // namespace torvane::posture
