#include "internal/posture/snapshot.hpp"

#include <array>

namespace torvane::posture {

namespace {

struct weightRow {
  std::string_view type;
  int weight;
};
constexpr std::array<weightRow, 5> kWeights = {{
    {kDiskEncryption, 25},
    {kAntivirus, 25},
    {kFirewall, 20},
    {kScreenLock, 15},
    {kOSVersion, 15},
}};
constexpr int kOtherWeight = 10;

struct remediationRow {
  std::string_view type;
  std::string_view platform;
  Remediation advice;
};
constexpr std::array<remediationRow, 15> kRemediation = {{
    {kDiskEncryption, "windows",
     {"Enable BitLocker in Windows Settings > Privacy & Security > Device encryption, or run 'manage-bde -on C:' as "
      "administrator",
      "https://support.microsoft.com/windows/turn-on-device-encryption-0c453637-bc88-5f74-5105-741561aae838",
      "critical"}},
    {kDiskEncryption, "darwin",
     {"Enable FileVault in System Preferences > Security & Privacy > FileVault",
      "https://support.apple.com/guide/mac-help/protect-data-on-your-mac-with-filevault-mh11785/mac", "critical"}},
    {kDiskEncryption, "linux",
     {"Configure LUKS encryption for your disk partitions. Contact your IT administrator for assistance.",
      "https://wiki.archlinux.org/title/Dm-crypt/Encrypting_an_entire_system", "critical"}},
    {kFirewall, "windows",
     {"Enable Windows Defender Firewall in Control Panel > System and Security > Windows Defender Firewall > Turn "
      "Windows Defender Firewall on or off",
      "https://support.microsoft.com/windows/turn-microsoft-defender-firewall-on-or-off-ec0844f7-aebd-0583-67fe-"
      "601ecf5d774f",
      "warning"}},
    {kFirewall, "darwin",
     {"Enable the firewall in System Preferences > Security & Privacy > Firewall",
      "https://support.apple.com/guide/mac-help/block-connections-to-your-mac-with-a-firewall-mh34041/mac",
      "warning"}},
    {kFirewall, "linux",
     {"Enable iptables or firewalld. Run 'sudo systemctl enable --now firewalld' or configure iptables rules.",
      "https://wiki.archlinux.org/title/Firewalld", "warning"}},
    {kAntivirus, "windows",
     {"Ensure Windows Defender or an approved antivirus/EDR solution is enabled and up to date",
      "https://support.microsoft.com/windows/stay-protected-with-windows-security-2ae0363d-0ada-c064-8b56-"
      "6a39afb6a963",
      "critical"}},
    {kAntivirus, "darwin",
     {"Install an approved EDR/antivirus solution. macOS includes XProtect by default, but enterprise EDR may be "
      "required.",
      "https://support.apple.com/guide/security/protecting-against-malware-sec469d47bd8/web", "warning"}},
    {kAntivirus, "linux",
     {"Install an approved EDR solution as required by your organization's security policy.", "", "warning"}},
    {kScreenLock, "windows",
     {"Enable screen lock in Settings > Accounts > Sign-in options. Set 'Require sign-in' to 'When PC wakes up from "
      "sleep'",
      "https://support.microsoft.com/windows/sign-in-options-in-windows-f4bd8a6d-3b1f-4c43-9a38-4f2ce7ba6d5a",
      "warning"}},
    {kScreenLock, "darwin",
     {"Enable screen lock in System Preferences > Security & Privacy > General. Check 'Require password after sleep "
      "or screen saver begins'",
      "https://support.apple.com/guide/mac-help/require-a-password-after-waking-your-mac-mchlp2270/mac", "warning"}},
    {kScreenLock, "linux",
     {"Configure screen lock in your desktop environment settings or ensure systemd-logind is configured to lock on "
      "idle.",
      "", "warning"}},
    {kOSVersion, "windows",
     {"Update Windows to the latest version via Settings > Windows Update > Check for updates",
      "https://support.microsoft.com/windows/update-windows-3c5ae7fc-9fb6-9af1-1984-b5e0412c556a", "info"}},
    {kOSVersion, "darwin",
     {"Update macOS via System Preferences > Software Update", "https://support.apple.com/en-us/108382", "info"}},
    {kOSVersion, "linux",
     {"Update your system packages using your distribution's package manager (apt update && apt upgrade, dnf "
      "update, etc.)",
      "", "info"}},
}};

constexpr Remediation kContactAdministrator{"Contact your IT administrator for assistance.", "", "info"};

}  // namespace

bool SnapshotStale(const Snapshot* snap, Duration maxAge, TimePoint now) {
  if (snap == nullptr || snap->CollectedAt == TimePoint{}) return true;
  return now - snap->CollectedAt > maxAge;
}

PassedFlags AllPassed(const std::vector<CheckResult>& results) {
  PassedFlags flags{true, false};
  for (const auto& r : results) {
    if (r.TimedOut) continue;
    flags.known = true;
    flags.allPassed = flags.allPassed && r.Passed;
  }
  return flags;
}

int checkWeight(std::string_view type) {
  for (const auto& row : kWeights) {
    if (row.type == type) return row.weight;
  }
  return kOtherWeight;
}

int64_t computeTrustScore(const std::vector<CheckResult>& results) {
  int64_t total = 0;
  int64_t earned = 0;
  for (const auto& r : results) {
    if (r.TimedOut) continue;
    total += checkWeight(r.Type);
    if (r.Passed) earned += checkWeight(r.Type);
  }
  return total == 0 ? 0 : earned * 100 / total;
}

Remediation remediationFor(std::string_view type, std::string_view platform) {
  for (const auto& row : kRemediation) {
    if (row.type == type && row.platform == platform) return row.advice;
  }
  return kContactAdministrator;
}

}  // namespace torvane::posture
