// The device's security state as one collection measured it, and the pure rules over it: the
// trust score, staleness, and the remediation advice attached to failed checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"

namespace torvane::posture {

// The check names the control plane knows.
inline constexpr std::string_view kDiskEncryption = "disk_encryption";
inline constexpr std::string_view kFirewall = "firewall";
inline constexpr std::string_view kScreenLock = "screen_lock";
inline constexpr std::string_view kOSVersion = "os_version";
inline constexpr std::string_view kAntivirus = "antivirus";

// The platform this build measures and reports; it also picks the remediation rows.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

struct CheckResult {
  std::string Type;
  bool Passed = false;
  std::string Value;
  std::string Details;
  std::string Error;
  bool TimedOut = false;
  TimePoint CheckedAt{};  // the epoch when the check has no time of its own
  std::string Remediation;
  std::string RemediationURL;
  std::string Severity;
};

// One collection; never changed once published, so readers share it.
struct Snapshot {
  std::vector<CheckResult> Checks;
  int64_t TrustScore = 0;
  TimePoint CollectedAt{};  // the epoch: never collected
  std::string Platform;
  std::string Arch;
  std::string AgentVersion;
};

// True for an absent collection, one without a time, or one older than maxAge (a collection
// exactly maxAge old is still fresh).
bool SnapshotStale(const Snapshot* snap, Duration maxAge, TimePoint now);

struct PassedFlags {
  bool allPassed = false;  // every check that finished passed
  bool known = false;      // at least one check finished
};
PassedFlags AllPassed(const std::vector<CheckResult>& results);

// 0..100: the weights of the passed checks over the weights of the finished ones, remainder
// dropped; timed-out checks count for nothing either way.
int64_t computeTrustScore(const std::vector<CheckResult>& results);
int checkWeight(std::string_view type);

struct Remediation {
  std::string_view Message;
  std::string_view URL;
  std::string_view Severity;
};
// The advice for a failed check of `type` on `platform`, or the generic advice to contact
// the administrator when the table has no such row.
Remediation remediationFor(std::string_view type, std::string_view platform);

}  // namespace torvane::posture
