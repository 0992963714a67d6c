// The Windows checks' judgement over made-up registry, WMI and service answers.
#include "internal/posture/windows_checks.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/clock.hpp"

namespace torvane::posture {
namespace {

const std::string kVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A machine made of maps: registry values by "root|key|name", WMI rows by namespace.
struct FakeWindows {
  std::map<std::string, uint64_t> ints;
  std::map<std::string, std::string> strings;
  std::set<std::string> keysThatOpen = {kVersion};
  std::vector<std::string> hives;
  std::map<std::string, Result<std::vector<WmiRow>>> wmi;
  std::set<std::string> running;
  std::vector<std::string> queried;  // namespaces, in order

  static std::string at(RegRoot root, const std::string& key, const std::string& name) {
    const char* r = root == RegRoot::LocalMachine ? "HKLM" : root == RegRoot::Users ? "HKU" : "HKCU";
    return std::string(r) + "|" + key + "|" + name;
  }
  void setInt(RegRoot root, const std::string& key, const std::string& name, uint64_t v) { ints[at(root, key, name)] = v; }
  void setString(RegRoot root, const std::string& key, const std::string& name, std::string v) {
    strings[at(root, key, name)] = std::move(v);
  }

  WindowsSources sources() {
    WindowsSources s;
    s.regInt = [this](RegRoot root, const std::string& key, const std::string& name) -> std::optional<uint64_t> {
      auto it = ints.find(at(root, key, name));
      if (it == ints.end()) return std::nullopt;
      return it->second;
    };
    s.regString = [this](RegRoot root, const std::string& key, const std::string& name) -> std::optional<std::string> {
      auto it = strings.find(at(root, key, name));
      if (it == strings.end()) return std::nullopt;
      return it->second;
    };
    s.regOpen = [this](RegRoot, const std::string& key) -> Status {
      if (keysThatOpen.contains(key)) return ok();
      return fail("The system cannot find the file specified.");
    };
    s.userHives = [this] { return hives; };
    s.wmiQuery = [this](const std::string& ns, const std::string&, const std::vector<std::string>&)
        -> Result<std::vector<WmiRow>> {
      queried.push_back(ns);
      auto it = wmi.find(ns);
      if (it == wmi.end()) return fail("Invalid namespace");
      return it->second;
    };
    s.serviceRunning = [this](const std::string& name) { return running.contains(name); };
    return s;
  }
};

const std::string kBitLocker = "root\\cimv2\\Security\\MicrosoftVolumeEncryption";
const std::string kSecurityCenter = "root\\SecurityCenter2";

WmiRow bitLockerRow(uint64_t status) { return {{"ProtectionStatus", {status, std::nullopt}}}; }
WmiRow avRow(std::string name, uint64_t state) { return {{"displayName", {std::nullopt, name}}, {"productState", {state, std::nullopt}}}; }

TEST(WindowsPostureChecks, DiskEncryptionFromBitLockerStatus) {
  struct Case {
    std::string what;
    Result<std::vector<WmiRow>> rows;
    bool passed;
    std::string value, details, error;
  };
  const std::vector<Case> cases = {
      {"on", std::vector<WmiRow>{bitLockerRow(1)}, true, "On", "BitLocker enabled on system drive", ""},
      {"off", std::vector<WmiRow>{bitLockerRow(0)}, false, "Off", "BitLocker not enabled on system drive", ""},
      {"unknown", std::vector<WmiRow>{bitLockerRow(2)}, false, "Unknown", "BitLocker not enabled on system drive", ""},
      {"other", std::vector<WmiRow>{bitLockerRow(5)}, false, "5", "BitLocker not enabled on system drive", ""},
      {"first row decides", std::vector<WmiRow>{bitLockerRow(1), bitLockerRow(0)}, true, "On",
       "BitLocker enabled on system drive", ""},
      {"no volume", std::vector<WmiRow>{}, false, "Off", "BitLocker not enabled on system drive", ""},
      {"query fails", fail(Error("Invalid namespace")), false, "", "Could not query BitLocker status",
       "BitLocker query failed: Invalid namespace"},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    w.wmi.emplace(kBitLocker, c.rows);
    FakeClock clock;
    auto r = checkDiskEncryption(w.sources(), clock);
    EXPECT_EQ(r.Type, "disk_encryption") << c.what;
    EXPECT_EQ(r.Passed, c.passed) << c.what;
    EXPECT_EQ(r.Value, c.value) << c.what;
    EXPECT_EQ(r.Details, c.details) << c.what;
    EXPECT_EQ(r.Error, c.error) << c.what;
    EXPECT_EQ(r.CheckedAt, clock.now()) << c.what;
  }
}

TEST(WindowsPostureChecks, FirewallNeedsEveryProfile) {
  const std::string policy = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\";
  const std::string local = "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";
  struct Case {
    std::string what;
    std::function<void(FakeWindows&)> setup;
    bool passed;
    std::string value, details, error;
  };
  const std::vector<Case> cases = {
      {"all on",
       [&](FakeWindows& w) {
         for (auto p : {"DomainProfile", "StandardProfile", "PublicProfile"}) w.setInt(RegRoot::LocalMachine, local + p, "EnableFirewall", 1);
       },
       true, "Windows Firewall", "Windows Firewall enabled on all profiles", ""},
      {"third missing",
       [&](FakeWindows& w) {
         w.setInt(RegRoot::LocalMachine, local + "DomainProfile", "EnableFirewall", 1);
         w.setInt(RegRoot::LocalMachine, local + "StandardProfile", "EnableFirewall", 1);
       },
       false, "Windows Firewall", "Windows Firewall enabled on 2/3 profiles", ""},
      {"policy overrides the local setting",
       [&](FakeWindows& w) {
         for (auto p : {"DomainProfile", "StandardProfile", "PublicProfile"}) w.setInt(RegRoot::LocalMachine, local + p, "EnableFirewall", 1);
         w.setInt(RegRoot::LocalMachine, policy + "PublicProfile", "EnableFirewall", 0);
       },
       false, "Windows Firewall", "Windows Firewall enabled on 2/3 profiles", ""},
      {"a policy key without the value falls through",
       [&](FakeWindows& w) {
         for (auto p : {"DomainProfile", "StandardProfile", "PublicProfile"}) w.setInt(RegRoot::LocalMachine, local + p, "EnableFirewall", 1);
         w.setString(RegRoot::LocalMachine, policy + "PublicProfile", "DisableNotifications", "1");
       },
       true, "Windows Firewall", "Windows Firewall enabled on all profiles", ""},
      {"nothing readable", [](FakeWindows&) {}, false, "", "",
       "Firewall query failed: no firewall profile registry keys readable"},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    c.setup(w);
    FakeClock clock;
    auto r = checkFirewall(w.sources(), clock);
    EXPECT_EQ(r.Type, "firewall") << c.what;
    EXPECT_EQ(r.Passed, c.passed) << c.what;
    EXPECT_EQ(r.Value, c.value) << c.what;
    EXPECT_EQ(r.Details, c.details) << c.what;
    EXPECT_EQ(r.Error, c.error) << c.what;
  }
}

TEST(WindowsPostureChecks, ScreenLockTakesTheFirstSourceThatAnswers) {
  const std::string machineSystem = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  const std::string machineDesktop = "SOFTWARE\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop";
  const std::string alice = "S-1-5-21-1-2-3-1001", bob = "S-1-5-21-1-2-3-1002";
  const auto userKey = [](const std::string& sid) { return sid + "\\Control Panel\\Desktop"; };
  struct Case {
    std::string what;
    std::function<void(FakeWindows&)> setup;
    bool passed;
    std::string value, details;
  };
  const std::vector<Case> cases = {
      {"inactivity timeout", [&](FakeWindows& w) { w.setInt(RegRoot::LocalMachine, machineSystem, "InactivityTimeoutSecs", 900); },
       true, "900s", "Machine inactivity timeout configured"},
      {"a timeout of 0 leaves it to the screen saver",
       [&](FakeWindows& w) {
         w.setInt(RegRoot::LocalMachine, machineSystem, "InactivityTimeoutSecs", 0);
         w.setString(RegRoot::LocalMachine, machineDesktop, "ScreenSaverIsSecure", "0");
       },
       false, "0", "Screen saver password protection disabled (machine policy)"},
      {"machine policy", [&](FakeWindows& w) { w.setString(RegRoot::LocalMachine, machineDesktop, "ScreenSaverIsSecure", "1"); },
       true, "1", "Screen saver password protection enabled (machine policy)"},
      {"users: one insecure decides, first",
       [&](FakeWindows& w) {
         w.hives = {bob, alice};
         w.setString(RegRoot::Users, userKey(alice), "ScreenSaverIsSecure", "1");
         w.setString(RegRoot::Users, userKey(bob), "ScreenSaverIsSecure", "0");
       },
       false, "0", "Screen saver password protection disabled"},
      {"users: one insecure decides, last",
       [&](FakeWindows& w) {
         w.hives = {alice, bob};
         w.setString(RegRoot::Users, userKey(alice), "ScreenSaverIsSecure", "1");
         w.setString(RegRoot::Users, userKey(bob), "ScreenSaverIsSecure", "0");
       },
       false, "0", "Screen saver password protection disabled"},
      {"users: an integer 1 counts as 1",
       [&](FakeWindows& w) {
         w.hives = {alice};
         w.setInt(RegRoot::Users, userKey(alice), "ScreenSaverIsSecure", 1);
       },
       true, "1", "Screen saver password protection enabled"},
      {"users: system and class hives are not users",
       [&](FakeWindows& w) {
         w.hives = {"S-1-5-18", alice + "_Classes", ".DEFAULT"};
         w.setString(RegRoot::Users, userKey("S-1-5-18"), "ScreenSaverIsSecure", "0");
         w.setString(RegRoot::Users, userKey(alice + "_Classes"), "ScreenSaverIsSecure", "0");
         w.setString(RegRoot::CurrentUser, "Control Panel\\Desktop", "ScreenSaverIsSecure", "1");
       },
       true, "1", "Screen saver password protection enabled"},
      {"nothing set", [](FakeWindows&) {}, false, "", "Screen lock settings not found"},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    c.setup(w);
    FakeClock clock;
    auto r = checkScreenLock(w.sources(), clock);
    EXPECT_EQ(r.Type, "screen_lock") << c.what;
    EXPECT_EQ(r.Passed, c.passed) << c.what;
    EXPECT_EQ(r.Value, c.value) << c.what;
    EXPECT_EQ(r.Details, c.details) << c.what;
    EXPECT_EQ(r.Error, "") << c.what;
  }
}

TEST(WindowsPostureChecks, OSVersionFromTheRegistry) {
  FakeWindows w;
  w.setString(RegRoot::LocalMachine, kVersion, "CurrentBuild", "22631");
  w.setInt(RegRoot::LocalMachine, kVersion, "UBR", 4317);
  w.setString(RegRoot::LocalMachine, kVersion, "DisplayVersion", "23H2");
  w.setString(RegRoot::LocalMachine, kVersion, "ProductName", "Windows 10 Pro");
  FakeClock clock;
  auto r = checkOSVersion(w.sources(), clock);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Value, "22631.4317");
  EXPECT_EQ(r.Details, "Windows 10 Pro (23H2)");

  FakeWindows bare;
  r = checkOSVersion(bare.sources(), clock);
  EXPECT_TRUE(r.Passed) << "missing values read as empty";
  EXPECT_EQ(r.Value, ".0");
  EXPECT_EQ(r.Details, " ()");

  FakeWindows closed;
  closed.keysThatOpen.clear();
  r = checkOSVersion(closed.sources(), clock);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Error, "Registry access failed: The system cannot find the file specified.");
}

TEST(WindowsPostureChecks, AntivirusPrefersARunningEDR) {
  struct Case {
    std::string what;
    std::set<std::string> running;
    std::optional<Result<std::vector<WmiRow>>> products;  // none: no SecurityCenter2
    bool passed;
    std::string value, details, error;
    bool asksSecurityCenter;
  };
  const std::vector<Case> cases = {
      {"Defender ATP", {"MsSense"}, std::nullopt, true, "Microsoft Defender ATP", "Microsoft Defender ATP is running", "", false},
      {"precedence", {"MsSense", "CSFalconService"}, std::nullopt, true, "CrowdStrike Falcon", "CrowdStrike Falcon is running", "", false},
      {"up to date", {}, std::vector<WmiRow>{avRow("Off AV", 0x0), avRow("Windows Defender", 0x1000)}, true,
       "Windows Defender", "Windows Defender is active and up-to-date", "", true},
      {"outdated definitions", {}, std::vector<WmiRow>{avRow("Windows Defender", 0x1010)}, true, "Windows Defender",
       "Windows Defender is active (definitions may be outdated)", "", true},
      {"none enabled", {}, std::vector<WmiRow>{avRow("Off AV", 0x10)}, false, "", "No active antivirus found", "", true},
      {"none installed", {}, std::vector<WmiRow>{}, false, "", "No antivirus detected", "", true},
      {"server edition", {}, std::nullopt, false, "", "Could not query antivirus status", "AV query failed: Invalid namespace", true},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    w.running = c.running;
    if (c.products) w.wmi.emplace(kSecurityCenter, *c.products);
    FakeClock clock;
    auto r = checkAntivirus(w.sources(), clock);
    EXPECT_EQ(r.Type, "antivirus") << c.what;
    EXPECT_EQ(r.Passed, c.passed) << c.what;
    EXPECT_EQ(r.Value, c.value) << c.what;
    EXPECT_EQ(r.Details, c.details) << c.what;
    EXPECT_EQ(r.Error, c.error) << c.what;
    EXPECT_EQ(!w.queried.empty(), c.asksSecurityCenter) << c.what;
  }
}

TEST(WindowsPostureChecks, CollectorRunsTheFiveChecksInOrder) {
  FakeWindows w;
  windowsCollector collector(w.sources(), nullptr);
  auto results = collector.CollectAll(Context::background());
  std::vector<std::string> types;
  for (const auto& r : results) types.push_back(r.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"disk_encryption", "firewall", "screen_lock", "os_version", "antivirus"}));
}

}  // namespace
}  // namespace torvane::posture
