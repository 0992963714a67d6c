#include "internal/posture/windows_checks.hpp"

#include <array>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::posture {

namespace {

constexpr std::string_view kBitLockerNamespace = "root\\cimv2\\Security\\MicrosoftVolumeEncryption";
constexpr std::string_view kBitLockerQuery =
    "SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'";
constexpr std::string_view kSecurityCenterNamespace = "root\\SecurityCenter2";
constexpr std::string_view kAntivirusQuery = "SELECT displayName, productState FROM AntiVirusProduct";

// The product state bits the security center reports.
constexpr uint64_t kAVEnabled = 0x1000;
constexpr uint64_t kAVOutdated = 0x10;

constexpr std::array<std::string_view, 3> kFirewallProfiles = {"DomainProfile", "StandardProfile", "PublicProfile"};
constexpr std::string_view kFirewallPolicyKey = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\";
constexpr std::string_view kFirewallLocalKey = "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";

constexpr std::string_view kMachineSystemPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr std::string_view kMachineDesktopPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop";
constexpr std::string_view kUserDesktopKey = "Control Panel\\Desktop";
// Interactive users' hives; the "_Classes" twins hold file associations only.
constexpr std::string_view kUserSidPrefix = "S-1-5-21-";
constexpr std::string_view kClassesSuffix = "_Classes";

constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

CheckResult started(std::string_view type, Clock& clock) {
  CheckResult r;
  r.Type = type;
  r.CheckedAt = clock.now();
  return r;
}

std::optional<bool> readFirewallProfileEnabled(const WindowsSources& src, std::string_view profile) {
  for (std::string_view base : {kFirewallPolicyKey, kFirewallLocalKey}) {
    if (auto v = src.regInt(RegRoot::LocalMachine, fmt::format("{}{}", base, profile), "EnableFirewall")) {
      return *v != 0;
    }
  }
  return std::nullopt;
}

std::optional<std::string> readScreenSaverIsSecure(const WindowsSources& src, RegRoot root, const std::string& key) {
  if (auto s = src.regString(root, key, "ScreenSaverIsSecure")) return s;
  if (auto n = src.regInt(root, key, "ScreenSaverIsSecure")) return std::to_string(*n);
  return std::nullopt;
}

// Any signed-in user without a secured screen saver decides against; all of them with it
// decide for.
std::optional<std::string> readLoggedOnUserScreenSaver(const WindowsSources& src) {
  bool anySecure = false;
  for (const auto& sid : src.userHives()) {
    if (!sid.starts_with(kUserSidPrefix) || sid.ends_with(kClassesSuffix)) continue;
    auto v = readScreenSaverIsSecure(src, RegRoot::Users, fmt::format("{}\\{}", sid, kUserDesktopKey));
    if (!v) continue;
    if (*v != "1") return v;
    anySecure = true;
  }
  if (anySecure) return "1";
  return std::nullopt;
}

void screenSaverResult(CheckResult& r, const std::string& value, std::string_view suffix) {
  r.Passed = value == "1";
  r.Value = value;
  r.Details = fmt::format("{}{}",
                          r.Passed ? "Screen saver password protection enabled"
                                   : "Screen saver password protection disabled",
                          suffix);
}

std::string bitLockerStatus(uint64_t status) {
  switch (status) {
    case 0: return "Off";
    case 1: return "On";
    case 2: return "Unknown";
    default: return std::to_string(status);
  }
}

const WmiValue* property(const WmiRow& row, std::string_view name) {
  for (const auto& [k, v] : row) {
    if (text::toLower(k) == text::toLower(name)) return &v;
  }
  return nullptr;
}

}  // namespace

const std::vector<WindowsEDR>& windowsEDRs() {
  static const std::vector<WindowsEDR> edrs = {
      {"CrowdStrike Falcon", "CSFalconService"},
      {"SentinelOne", "SentinelAgent"},
      {"Carbon Black", "CbDefenseService"},
      {"Microsoft Defender ATP", "MsSense"},
      {"Sophos", "Sophos Endpoint Defense Service"},
      {"Cylance", "CylanceSvc"},
      {"Palo Alto Cortex XDR", "cyserver"},
  };
  return edrs;
}

CheckResult checkDiskEncryption(const WindowsSources& src, Clock& clock) {
  CheckResult r = started(kDiskEncryption, clock);
  auto rows = src.wmiQuery(std::string(kBitLockerNamespace), std::string(kBitLockerQuery), {"ProtectionStatus"});
  if (!rows) {
    r.Error = "BitLocker query failed: " + rows.error().message();
    r.Details = "Could not query BitLocker status";
    return r;
  }
  if (rows->empty()) {
    r.Value = "Off";
    r.Details = "BitLocker not enabled on system drive";
    return r;
  }
  const WmiValue* status = property(rows->front(), "ProtectionStatus");
  r.Value = bitLockerStatus(status && status->number ? *status->number : 0);
  r.Passed = r.Value == "On";
  r.Details = r.Passed ? "BitLocker enabled on system drive" : "BitLocker not enabled on system drive";
  return r;
}

CheckResult checkFirewall(const WindowsSources& src, Clock& clock) {
  CheckResult r = started(kFirewall, clock);
  int readable = 0;
  int enabled = 0;
  for (std::string_view profile : kFirewallProfiles) {
    auto on = readFirewallProfileEnabled(src, profile);
    if (!on) continue;
    ++readable;
    if (*on) ++enabled;
  }
  if (readable == 0) {
    r.Error = "Firewall query failed: no firewall profile registry keys readable";
    return r;
  }
  r.Value = "Windows Firewall";
  r.Passed = enabled >= static_cast<int>(kFirewallProfiles.size());
  r.Details = r.Passed ? "Windows Firewall enabled on all profiles"
                       : fmt::format("Windows Firewall enabled on {}/3 profiles", enabled);
  return r;
}

CheckResult checkScreenLock(const WindowsSources& src, Clock& clock) {
  CheckResult r = started(kScreenLock, clock);
  if (auto secs = src.regInt(RegRoot::LocalMachine, std::string(kMachineSystemPolicyKey), "InactivityTimeoutSecs");
      secs && *secs != 0) {
    r.Passed = true;
    r.Value = fmt::format("{}s", *secs);
    r.Details = "Machine inactivity timeout configured";
    return r;
  }
  if (auto v = readScreenSaverIsSecure(src, RegRoot::LocalMachine, std::string(kMachineDesktopPolicyKey))) {
    screenSaverResult(r, *v, " (machine policy)");
    return r;
  }
  if (auto v = readLoggedOnUserScreenSaver(src)) {
    screenSaverResult(r, *v, "");
    return r;
  }
  if (auto v = readScreenSaverIsSecure(src, RegRoot::CurrentUser, std::string(kUserDesktopKey))) {
    screenSaverResult(r, *v, "");
    return r;
  }
  r.Details = "Screen lock settings not found";
  return r;
}

CheckResult checkOSVersion(const WindowsSources& src, Clock& clock) {
  CheckResult r = started(kOSVersion, clock);
  const std::string key(kVersionKey);
  if (auto st = src.regOpen(RegRoot::LocalMachine, key); !st) {
    r.Error = "Registry access failed: " + st.error().message();
    return r;
  }
  const std::string build = src.regString(RegRoot::LocalMachine, key, "CurrentBuild").value_or("");
  const uint64_t ubr = src.regInt(RegRoot::LocalMachine, key, "UBR").value_or(0);
  const std::string display = src.regString(RegRoot::LocalMachine, key, "DisplayVersion").value_or("");
  const std::string product = src.regString(RegRoot::LocalMachine, key, "ProductName").value_or("");
  r.Passed = true;
  r.Value = fmt::format("{}.{}", build, ubr);
  r.Details = fmt::format("{} ({})", product, display);
  return r;
}

CheckResult checkAntivirus(const WindowsSources& src, Clock& clock) {
  CheckResult r = started(kAntivirus, clock);
  for (const auto& edr : windowsEDRs()) {
    if (!src.serviceRunning(std::string(edr.service))) continue;
    r.Passed = true;
    r.Value = edr.product;
    r.Details = fmt::format("{} is running", edr.product);
    return r;
  }
  auto rows = src.wmiQuery(std::string(kSecurityCenterNamespace), std::string(kAntivirusQuery),
                           {"displayName", "productState"});
  if (!rows) {
    r.Error = "AV query failed: " + rows.error().message();
    r.Details = "Could not query antivirus status";
    return r;
  }
  if (rows->empty()) {
    r.Details = "No antivirus detected";
    return r;
  }
  for (const auto& row : *rows) {
    const WmiValue* state = property(row, "productState");
    const uint64_t bits = state && state->number ? *state->number : 0;
    if ((bits & kAVEnabled) == 0) continue;
    const WmiValue* name = property(row, "displayName");
    const std::string display = name && name->text ? *name->text : "";
    r.Passed = true;
    r.Value = display;
    r.Details = (bits & kAVOutdated) != 0 ? fmt::format("{} is active (definitions may be outdated)", display)
                                          : fmt::format("{} is active and up-to-date", display);
    return r;
  }
  r.Details = "No active antivirus found";
  return r;
}

CheckSuite windowsCollector::suite(const WindowsSources& src, Clock& clock) const {
  // Every check reads the same sources, and nothing but them.
  auto over = [s = src, c = &clock](CheckResult (*check)(const WindowsSources&, Clock&)) {
    return [s, c, check](const Context&) { return check(s, *c); };
  };
  return {over(checkDiskEncryption), over(checkFirewall), over(checkScreenLock), over(checkOSVersion),
          over(checkAntivirus)};
}

}  // namespace torvane::posture
