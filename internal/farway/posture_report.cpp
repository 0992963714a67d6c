#include "internal/farway/posture_report.hpp"

#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"

namespace torvane::farway {

using json::always;
using json::omit;

TORVANE_RECORD_DEFINE(Check, "farway.Check", [](auto& r, auto&& f) {
  f("type", r.Type, always);
  f("passed", r.Passed, always);
  f("value", r.Value, omit);
  f("details", r.Details, omit);
  f("error", r.Error, omit);
  f("checked_at", r.CheckedAt, always);
  f("remediation", r.Remediation, omit);
  f("remediation_url", r.RemediationURL, omit);
  f("severity", r.Severity, omit);
})

TORVANE_RECORD_DEFINE(Report, "farway.Report", [](auto& r, auto&& f) {
  f("os", r.OS, always);
  f("os_version", r.OSVersion, always);
  f("agent_version", r.AgentVersion, always);
  f("disk_encrypted", r.DiskEncrypted, always);
  f("screen_lock_set", r.ScreenLockSet, always);
  f("evaluated_at", r.EvaluatedAt, always);
  f("device_fingerprint", r.DeviceFingerprint, always);
  f("trust_score", r.TrustScore, always);
  f("checks", r.Checks, omit);
  f("platform", r.Platform, omit);
  f("arch", r.Arch, omit);
})

std::string normalizeOS(const std::string& platform) {
  std::string os = text::toLower(platform);
  if (os.empty()) return "windows";
  if (os == "darwin") return "macos";
  return os;
}

Report FromSnapshot(const std::string& deviceFingerprint, const PostureSnapshot& snap) {
  Report r;
  r.OS = normalizeOS(snap.Platform);
  for (const auto& c : snap.Checks) {
    r.Checks.push_back(c);
    if (c.Type == "os_version") r.OSVersion = c.Value;
    if (c.Type == "disk_encryption") r.DiskEncrypted = c.Passed;
    if (c.Type == "screen_lock") r.ScreenLockSet = c.Passed;
  }
  r.AgentVersion = snap.AgentVersion.empty() ? buildinfo::Version : snap.AgentVersion;
  r.EvaluatedAt = snap.CollectedAt;
  r.DeviceFingerprint = deviceFingerprint;
  r.TrustScore = snap.TrustScore;
  r.Platform = snap.Platform;
  r.Arch = snap.Arch;
  return r;
}

}  // namespace torvane::farway
