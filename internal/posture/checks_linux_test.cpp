#include "internal/posture/checks_linux.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/files.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::posture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemdRunDir = "/run/systemd/system";

// A fixture root folder plus canned command answers ("program arg arg" → exit code, output).
// A command without an answer cannot run, as when the program is not installed.
class FixtureHost {
 public:
  // systemd is the init system unless withoutSystemd().
  FixtureHost() : dir_("posture") { dir(kSystemdRunDir); }
  void withoutSystemd() { fs::remove(dir_.path() + kSystemdRunDir); }

  void file(const std::string& path, std::string_view content) {
    const fs::path p = dir_.path() + path;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(files::writeAtomic(p.string(), content));
  }
  void dir(const std::string& path) { fs::create_directories(dir_.path() + path); }
  void answer(const std::string& command, int exitCode, std::string out) {
    MutexLock lock(mu_);
    answers_[command] = {exitCode, std::move(out)};
  }
  // The kernel's nftables chains; without them the chains cannot be read.
  void chains(std::vector<platform::netlink::NftBaseChain> c) { chains_ = std::move(c); }
  // Every command asked, in the order asked.
  std::vector<std::string> asked() const {
    MutexLock lock(mu_);
    return asked_;
  }

  // Every command then waits (for a bounded time) until this many commands are running at
  // once, the way a slow program overlaps the others when they start side by side.
  void expectSideBySide(size_t n) {
    MutexLock lock(mu_);
    sideBySide_ = n;
  }
  size_t mostAtOnce() const {
    MutexLock lock(mu_);
    return mostAtOnce_;
  }

  // systemd's manager answers units' states over the bus: these units are in these states and
  // any other is "inactive", as for a unit it does not know. Without this the bus is absent.
  void bus(std::map<std::string, std::string> states) { bus_ = std::move(states); }
  // The manager is reachable but fails every query.
  void busFails() { busFails_ = true; }
  // Every unit asked over the bus, in the order asked.
  std::vector<std::string> busAsked() const {
    MutexLock lock(mu_);
    return busAsked_;
  }

  // The desktop settings memo shared by the hosts this fixture gives, as the real machine's.
  void withSettingsMemo() { memo_ = std::make_shared<GSettingsMemo>(); }

  Host host() {
    Host h;
    h.root = dir_.path();
    h.gsettings = memo_;
    h.run = [this](const Context&, const std::string& program,
                   const std::vector<std::string>& args) -> Result<process::Output> {
      std::string command = program;
      for (const auto& a : args) command += " " + a;
      size_t want = 0;
      {
        MutexLock lock(mu_);
        asked_.push_back(command);
        want = sideBySide_;
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
      }
      if (want > 0) {
        // One wait that runs out ends the waiting of the rest, so a serial runner fails fast.
        const bool met = testing::eventually(
            [&] {
              MutexLock lock(mu_);
              return gaveUp_ || mostAtOnce_ >= want;
            },
            2s);
        MutexLock lock(mu_);
        if (!met) gaveUp_ = true;
      }
      MutexLock lock(mu_);
      --running_;
      auto it = answers_.find(command);
      if (it == answers_.end()) return fail(Error("exec: \"" + program + "\": executable file not found in $PATH"));
      process::Output out;
      out.exitCode = it->second.first;
      out.out = it->second.second;
      return out;
    };
    if (bus_ || busFails_) {
      h.unitStates = [this](const Context&,
                            const std::vector<std::string>& units) -> Result<std::vector<std::string>> {
        MutexLock lock(mu_);
        busAsked_.insert(busAsked_.end(), units.begin(), units.end());
        if (busFails_) return fail(Error("state of ufw.service: Connection reset by peer"));
        std::vector<std::string> states;
        for (const auto& u : units) {
          auto it = bus_->find(u);
          states.push_back(it == bus_->end() ? "inactive" : it->second);
        }
        return states;
      };
    }
    h.nftChains = [this]() -> Result<std::vector<platform::netlink::NftBaseChain>> {
      if (!chains_) return fail(Error("list nftables chains: Operation not permitted"));
      return *chains_;
    };
    return h;
  }

 private:
  files::TempDir dir_;
  mutable Mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_ GUARDED_BY(mu_);
  size_t sideBySide_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t mostAtOnce_ GUARDED_BY(mu_) = 0;
  bool gaveUp_ GUARDED_BY(mu_) = false;
  std::vector<std::string> asked_ GUARDED_BY(mu_);
  std::vector<std::string> busAsked_ GUARDED_BY(mu_);
  // Set before host() and only read after.
  std::optional<std::map<std::string, std::string>> bus_;
  bool busFails_ = false;
  // Set before host() and only read after.
  std::optional<std::vector<platform::netlink::NftBaseChain>> chains_;
  std::shared_ptr<GSettingsMemo> memo_;
};

std::string mountinfo(std::string_view device, std::string_view fsType, std::string_view source) {
  return fmt::format(
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "28 1 {} / / rw,relatime shared:1 - {} {} rw\n",
      device, fsType, source);
}

TEST(DiskEncryption, FollowsTheDeviceChainToDmCrypt) {
  struct row {
    const char* name;
    std::function<void(FixtureHost&)> setup;
    bool passed;
    bool error;
  };
  const std::vector<row> rows = {
      {"LVM on dm-crypt",
       [](FixtureHost& f) {
         f.file("/proc/self/mountinfo", mountinfo("254:1", "ext4", "/dev/mapper/vg-root"));
         f.file("/sys/dev/block/254:1/dm/uuid", "LVM-abc\n");
         f.dir("/sys/dev/block/254:1/slaves/dm-0");
         f.file("/sys/class/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-sda3_crypt\n");
         f.dir("/sys/class/block/dm-0/slaves/sda3");
         f.dir("/sys/class/block/sda3");
       },
       true, false},
      {"plain partition",
       [](FixtureHost& f) {
         f.file("/proc/self/mountinfo", mountinfo("8:2", "ext4", "/dev/sda2"));
         f.dir("/sys/dev/block/8:2");
       },
       false, false},
      {"LVM without encryption",
       [](FixtureHost& f) {
         f.file("/proc/self/mountinfo", mountinfo("254:0", "ext4", "/dev/mapper/vg-root"));
         f.file("/sys/dev/block/254:0/dm/uuid", "LVM-abc\n");
         f.dir("/sys/dev/block/254:0/slaves/sda3");
         f.dir("/sys/class/block/sda3");
       },
       false, false},
      {"btrfs found by its mapper name",
       [](FixtureHost& f) {
         f.file("/proc/self/mountinfo", mountinfo("0:31", "btrfs", "/dev/mapper/cryptroot"));
         f.file("/sys/block/dm-0/dm/name", "cryptroot\n");
         f.file("/sys/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123-cryptroot\n");
       },
       true, false},
      {"overlay root", [](FixtureHost& f) { f.file("/proc/self/mountinfo", mountinfo("0:40", "overlay", "overlay")); },
       false, true},
      {"no mount table", [](FixtureHost&) {}, false, true},
  };
  FakeClock clock;
  for (const auto& r : rows) {
    FixtureHost f;
    r.setup(f);
    const CheckResult got = checkDiskEncryption(f.host(), clock);
    EXPECT_EQ(got.Type, "disk_encryption") << r.name;
    EXPECT_EQ(got.Passed, r.passed) << r.name;
    EXPECT_EQ(!got.Error.empty(), r.error) << r.name << ": " << got.Error;
    if (!r.error) {
      EXPECT_EQ(got.Value, r.passed ? "On" : "Off") << r.name;
    }
    EXPECT_EQ(got.CheckedAt, clock.now()) << r.name;
  }
}

using platform::netlink::NftBaseChain;
const std::vector<NftBaseChain> kNftDrop = {{"inet", "filter", "input", "input", "drop"},
                                            {"inet", "filter", "output", "output", "accept"}};
const std::vector<NftBaseChain> kNftOwnTableOnly = {{"inet", "filter", "input", "input", "accept"},
                                                    {"inet", "torvane_firewall", "input", "input", "drop"},
                                                    {"ip", "filter", "OUTPUT", "output", "drop"}};
// What the kernel lists once a legacy iptables filter table exists.
constexpr const char* kLegacyTables = "/proc/net/ip_tables_names";

TEST(Firewall, EachKindOfFirewall) {
  struct row {
    const char* name;
    std::function<void(FixtureHost&)> setup;
    bool passed;
    std::string value;
    bool error;
  };
  const std::vector<row> rows = {
      {"nftables input drops", [](FixtureHost& f) { f.chains(kNftDrop); }, true, "nftables", false},
      {"only the agent's own table drops",
       [](FixtureHost& f) {
         f.chains(kNftOwnTableOnly);
         f.answer("iptables -S INPUT", 0, "-P INPUT DROP\n");
         f.answer("systemctl is-active firewalld", 4, "inactive\n");
       },
       false, "", false},
      {"nftables unreadable, iptables input drops",
       [](FixtureHost& f) { f.answer("iptables -S INPUT", 0, "-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n"); }, true,
       "iptables", false},
      {"legacy iptables filter table drops beside nftables",
       [](FixtureHost& f) {
         f.chains(kNftOwnTableOnly);
         f.file(kLegacyTables, "nat\nfilter\n");
         f.answer("iptables -S INPUT", 0, "-P INPUT DROP\n");
       },
       true, "iptables", false},
      {"ufw enabled and active",
       [](FixtureHost& f) {
         f.file("/etc/ufw/ufw.conf", "# comment\nENABLED=yes\nLOGLEVEL=low\n");
         f.answer("systemctl is-active ufw", 0, "active\n");
       },
       true, "ufw", false},
      {"ufw installed but disabled",
       [](FixtureHost& f) {
         f.file("/etc/ufw/ufw.conf", "ENABLED=no\n");
         f.answer("systemctl is-active ufw", 0, "active\n");
         f.answer("systemctl is-active firewalld", 4, "inactive\n");
       },
       false, "", false},
      {"firewalld active", [](FixtureHost& f) { f.answer("systemctl is-active firewalld", 0, "active\n"); }, true,
       "firewalld", false},
      {"systemd not the init system: systemctl not asked",
       [](FixtureHost& f) {
         f.withoutSystemd();
         f.chains(kNftOwnTableOnly);
         f.answer("systemctl is-active firewalld", 0, "active\n");
       },
       false, "", false},
      {"nothing readable", [](FixtureHost&) {}, false, "", true},
  };
  FakeClock clock;
  for (const auto& r : rows) {
    FixtureHost f;
    r.setup(f);
    const CheckResult got = checkFirewall(Context::background(), f.host(), clock);
    EXPECT_EQ(got.Passed, r.passed) << r.name;
    EXPECT_EQ(got.Value, r.value) << r.name;
    EXPECT_EQ(!got.Error.empty(), r.error) << r.name << ": " << got.Error;
    if (!r.passed && !r.error) {
      EXPECT_EQ(got.Details, "No firewall drops incoming traffic") << r.name;
    }
  }
}

// The probes are separate programs; each costs its start-up, so they run at once and the
// answers are still taken in order of precedence.
TEST(Firewall, ProbesRunSideBySide) {
  struct row {
    const char* name;
    std::function<void(FixtureHost&)> setup;
    size_t atOnce;
    std::string value;
  };
  const std::vector<row> rows = {
      {"nftables wins over a later probe",
       [](FixtureHost& f) {
         f.chains(kNftDrop);
         f.file(kLegacyTables, "filter\n");
         f.answer("iptables -S INPUT", 0, "-P INPUT DROP\n");
         f.answer("systemctl is-active firewalld", 0, "active\n");
       },
       2, "nftables"},
      {"ufw enabled: its unit is asked beside the rest",
       [](FixtureHost& f) {
         f.file("/etc/ufw/ufw.conf", "ENABLED=yes\n");
         f.chains(kNftOwnTableOnly);
         f.file(kLegacyTables, "filter\n");
         f.answer("iptables -S INPUT", 0, "-P INPUT ACCEPT\n");
         f.answer("systemctl is-active ufw", 0, "active\n");
         f.answer("systemctl is-active firewalld", 0, "active\n");
       },
       3, "ufw"},
  };
  FakeClock clock;
  for (const auto& r : rows) {
    FixtureHost f;
    r.setup(f);
    f.expectSideBySide(r.atOnce);
    const CheckResult got = checkFirewall(Context::background(), f.host(), clock);
    EXPECT_EQ(f.mostAtOnce(), r.atOnce) << r.name;
    EXPECT_TRUE(got.Passed) << r.name;
    EXPECT_EQ(got.Value, r.value) << r.name;
  }
}

// The chains come from the kernel, and iptables-nft's rules are among them: an idle machine
// without a legacy filter table or systemd starts no program for this check.
TEST(Firewall, NoProgramWhenTheKernelsChainsAnswer) {
  struct row {
    const char* name;
    std::vector<NftBaseChain> chains;
    bool passed;
  };
  const std::vector<row> rows = {
      {"an input chain drops", kNftDrop, true},
      {"nothing drops", kNftOwnTableOnly, false},
      {"no tables at all", {}, false},
  };
  FakeClock clock;
  for (const auto& r : rows) {
    FixtureHost f;
    f.withoutSystemd();
    f.chains(r.chains);
    f.answer("nft list ruleset", 0, "");
    f.answer("iptables -S INPUT", 0, "-P INPUT ACCEPT\n");
    const CheckResult got = checkFirewall(Context::background(), f.host(), clock);
    EXPECT_EQ(got.Passed, r.passed) << r.name;
    EXPECT_TRUE(got.Error.empty()) << r.name << ": " << got.Error;
    EXPECT_EQ(f.asked(), std::vector<std::string>{}) << r.name;
  }
}

constexpr const char* kLockEnabled =
    "runuser -u root -- env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus gsettings get "
    "org.gnome.desktop.screensaver lock-enabled";
constexpr const char* kIdleDelay =
    "runuser -u root -- env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus gsettings get "
    "org.gnome.desktop.session idle-delay";

TEST(ScreenLock, ConsoleUsersDesktopThenLogind) {
  struct row {
    const char* name;
    std::function<void(FixtureHost&)> setup;
    bool passed;
    std::string value;
    std::string details;
  };
  // The console user of these fixtures is uid 0, which every machine's user database has.
  const auto seat = [](FixtureHost& f) { f.file("/run/systemd/seats/seat0", "ACTIVE=c1\nACTIVE_UID=0\n"); };
  const std::vector<row> rows = {
      {"GNOME lock on",
       [&](FixtureHost& f) {
         seat(f);
         f.answer(kLockEnabled, 0, "true\n");
         f.answer(kIdleDelay, 0, "uint32 300\n");
       },
       true, "300s", "GNOME screen lock enabled"},
      {"GNOME lock off",
       [&](FixtureHost& f) {
         seat(f);
         f.answer(kLockEnabled, 0, "false\n");
         f.file("/etc/systemd/logind.conf", "[Login]\nIdleAction=lock\n");
       },
       false, "false", "GNOME screen lock disabled"},
      {"GNOME lock on, screen never blanks",
       [&](FixtureHost& f) {
         seat(f);
         f.answer(kLockEnabled, 0, "true\n");
         f.answer(kIdleDelay, 0, "uint32 0\n");
       },
       false, "0s", "GNOME screen lock enabled but the screen never blanks"},
      {"no desktop, logind locks",
       [](FixtureHost& f) { f.file("/etc/systemd/logind.conf", "[Login]\n#IdleAction=ignore\nIdleAction=lock\n"); },
       true, "lock", "logind locks idle sessions"},
      {"logind drop-in overrides",
       [](FixtureHost& f) {
         f.file("/etc/systemd/logind.conf", "[Login]\nIdleAction=lock\n");
         f.file("/etc/systemd/logind.conf.d/50-idle.conf", "[Login]\nIdleAction=suspend\n");
       },
       false, "suspend", "logind idle action does not lock the session"},
      {"nothing found", [](FixtureHost& f) { f.file("/etc/systemd/logind.conf", "[Login]\n"); }, false, "",
       "Screen lock settings not found"},
  };
  FakeClock clock;
  for (const auto& r : rows) {
    FixtureHost f;
    r.setup(f);
    const CheckResult got = checkScreenLock(Context::background(), f.host(), clock);
    EXPECT_EQ(got.Passed, r.passed) << r.name;
    EXPECT_EQ(got.Value, r.value) << r.name;
    EXPECT_EQ(got.Details, r.details) << r.name;
    EXPECT_TRUE(got.Error.empty()) << r.name;
  }
}

// A desktop setting is read by two programs a minute; while the files it comes from stay as
// they are, the answer cannot change and they are not started again.
TEST(ScreenLock, DesktopSettingsReadAgainOnlyWhenTheirFilesChange) {
  FakeClock clock;
  FixtureHost f;
  f.withSettingsMemo();
  f.file("/run/systemd/seats/seat0", "ACTIVE=c1\nACTIVE_UID=0\n");
  // The console user is uid 0 (root, whose home every machine's user database gives).
  const std::string home = platform::lookupUser(0)->home;
  f.file(home + "/.config/dconf/user", "first");
  f.answer(kLockEnabled, 0, "true\n");
  f.answer(kIdleDelay, 0, "uint32 300\n");
  auto check = [&] { return checkScreenLock(Context::background(), f.host(), clock); };

  EXPECT_EQ(check().Value, "300s");
  EXPECT_EQ(check().Value, "300s");
  EXPECT_EQ(f.asked().size(), 2u) << "the second collection read the unchanged settings again";

  struct row {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<row> rows = {
      {"the user's database", [&] { f.file(home + "/.config/dconf/user", "second, longer"); }},
      {"a system database", [&] { f.file("/etc/dconf/db/local", "locks"); }},
      {"the compiled schemas", [&] { f.file("/usr/share/glib-2.0/schemas/gschemas.compiled", "schemas"); }},
  };
  int delay = 300;
  for (const auto& r : rows) {
    delay += 60;
    f.answer(kIdleDelay, 0, fmt::format("uint32 {}\n", delay));
    r.change();
    const size_t before = f.asked().size();
    EXPECT_EQ(check().Value, fmt::format("{}s", delay)) << r.name;
    EXPECT_EQ(f.asked().size(), before + 2) << r.name;
  }
  // A reading that fails is asked again next time.
  f.file(home + "/.config/dconf/user", "third");
  f.answer(kLockEnabled, 1, "");
  const size_t before = f.asked().size();
  (void)check();
  (void)check();
  EXPECT_EQ(f.asked().size(), before + 2);
}

TEST(OSVersion, ReleaseAndKernel) {
  FakeClock clock;
  FixtureHost f;
  f.file("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  f.file("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  CheckResult got = checkOSVersion(f.host(), clock);
  EXPECT_TRUE(got.Passed);
  EXPECT_EQ(got.Value, "6.1.0-18-amd64");
  EXPECT_EQ(got.Details, "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");

  FixtureHost empty;
  got = checkOSVersion(empty.host(), clock);
  EXPECT_FALSE(got.Passed);
  EXPECT_FALSE(got.Error.empty());
}

TEST(Antivirus, KnownAgentsByUnitOrProcess) {
  std::string units = "systemctl is-active";
  for (const auto& a : knownEDRAgents()) units += " " + std::string(a.unit);
  const auto states = [](size_t activeIndex) {
    std::string out;
    for (size_t i = 0; i < knownEDRAgents().size(); ++i) out += i == activeIndex ? "active\n" : "inactive\n";
    return out;
  };
  struct row {
    const char* name;
    std::function<void(FixtureHost&)> setup;
    std::string value;
  };
  const std::vector<row> rows = {
      {"Defender unit active", [&](FixtureHost& f) { f.answer(units, 0, states(3)); },
       "Microsoft Defender for Endpoint"},
      {"first in the table wins",
       [&](FixtureHost& f) {
         f.answer(units, 0, states(3));
         f.file("/proc/812/comm", "falcon-sensor\n");
       },
       "CrowdStrike Falcon"},
      {"process without systemd", [](FixtureHost& f) { f.file("/proc/77/comm", "clamd\n"); }, "ClamAV"},
      {"systemd not the init system: systemctl not asked",
       [&](FixtureHost& f) {
         f.withoutSystemd();
         f.answer(units, 0, states(3));
       },
       ""},
      {"nothing", [&](FixtureHost& f) {
         f.answer(units, 3, states(99));
         f.file("/proc/1/comm", "systemd\n");
       },
       ""},
  };
  FakeClock clock;
  for (const auto& r : rows) {
    FixtureHost f;
    r.setup(f);
    const CheckResult got = checkAntivirus(Context::background(), f.host(), clock);
    EXPECT_EQ(got.Passed, !r.value.empty()) << r.name;
    EXPECT_EQ(got.Value, r.value) << r.name;
    EXPECT_EQ(got.Details, r.value.empty() ? "No endpoint protection agent detected" : r.value + " is running")
        << r.name;
  }
}

// Where systemd's manager answers over the bus, units' states come from it and no program is
// started; where it cannot answer, systemctl is asked as before.
TEST(UnitStates, AskedOverTheBusWithoutAProgram) {
  std::string units = "systemctl is-active";
  for (const auto& a : knownEDRAgents()) units += " " + std::string(a.unit);
  using check = CheckResult (*)(const Context&, const Host&, Clock&);
  struct row {
    const char* name;
    std::function<void(FixtureHost&)> setup;
    check run;
    std::string value;
    std::vector<std::string> programs;
    bool busAsked;
  };
  const std::vector<row> rows = {
      {"firewalld active", [](FixtureHost& f) { f.bus({{"firewalld", "active"}}); }, checkFirewall, "firewalld",
       {}, true},
      {"ufw enabled and active",
       [](FixtureHost& f) {
         f.file("/etc/ufw/ufw.conf", "ENABLED=yes\n");
         f.bus({{"ufw", "active"}, {"firewalld", "failed"}});
       },
       checkFirewall, "ufw", {}, true},
      {"no firewall unit known", [](FixtureHost& f) { f.bus({}); }, checkFirewall, "", {}, true},
      {"firewall: bus fails, systemctl asked",
       [](FixtureHost& f) {
         f.busFails();
         f.answer("systemctl is-active firewalld", 0, "active\n");
       },
       checkFirewall, "firewalld", {"systemctl is-active firewalld"}, true},
      {"Defender unit active", [](FixtureHost& f) { f.bus({{"mdatp.service", "active"}}); }, checkAntivirus,
       "Microsoft Defender for Endpoint", {}, true},
      {"no agent unit active", [](FixtureHost& f) { f.bus({{"mdatp.service", "activating"}}); }, checkAntivirus,
       "", {}, true},
      {"antivirus: bus fails, systemctl asked",
       [&](FixtureHost& f) {
         f.busFails();
         f.answer(units, 0, "inactive\nactive\n");
       },
       checkAntivirus, "SentinelOne", {units}, true},
      {"systemd not the init system: neither asked",
       [](FixtureHost& f) {
         f.withoutSystemd();
         f.bus({{"mdatp.service", "active"}});
       },
       checkAntivirus, "", {}, false},
  };
  FakeClock clock;
  for (const auto& r : rows) {
    FixtureHost f;
    f.chains(kNftOwnTableOnly);
    r.setup(f);
    const CheckResult got = r.run(Context::background(), f.host(), clock);
    EXPECT_EQ(got.Passed, !r.value.empty()) << r.name;
    EXPECT_EQ(got.Value, r.value) << r.name;
    EXPECT_TRUE(got.Error.empty()) << r.name << ": " << got.Error;
    EXPECT_EQ(f.asked(), r.programs) << r.name;
    EXPECT_EQ(!f.busAsked().empty(), r.busAsked) << r.name;
  }
}

TEST(LinuxCollector, FiveChecksInOrderOverTheFixture) {
  FixtureHost f;
  f.file("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  linuxCollector collector(f.host(), nullptr);
  auto got = collector.CollectAll(Context::background());
  const std::vector<std::string> want = {"disk_encryption", "firewall", "screen_lock", "os_version", "antivirus"};
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].Type, want[i]);
  EXPECT_TRUE(got[3].Passed);
}

// This machine, as it is: every check gives a valid result within its limit. What it finds
// depends on the machine, so only the shape is checked.
TEST(LinuxCollector, RealChecksOnThisMachine) {
  Manager m(std::make_shared<linuxCollector>(systemHost(), nullptr), nullptr);
  auto snap = m.CollectSnapshot(Context::background());
  ASSERT_EQ(snap->Checks.size(), 5u);
  for (const auto& c : snap->Checks) {
    EXPECT_FALSE(c.TimedOut) << c.Type << " overran its limit";
    EXPECT_NE(c.CheckedAt, TimePoint{}) << c.Type;
    EXPECT_FALSE(c.Details.empty() && c.Error.empty()) << c.Type << " says nothing";
    if (c.Passed) {
      EXPECT_TRUE(c.Error.empty()) << c.Type;
      EXPECT_TRUE(c.Remediation.empty()) << c.Type;
    } else {
      EXPECT_FALSE(c.Remediation.empty()) << c.Type;
    }
    std::cout << c.Type << ": passed=" << c.Passed << " value=" << c.Value << " details=" << c.Details
              << " error=" << c.Error << "\n";
  }
  EXPECT_EQ(snap->Platform, "linux");
  EXPECT_GE(snap->TrustScore, 0);
  EXPECT_LE(snap->TrustScore, 100);
}

}  // namespace
}  // namespace torvane::posture
