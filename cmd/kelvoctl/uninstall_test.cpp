// The uninstaller against our real packages, installed with the real dpkg into a throwaway
// root (its own database, files and maintainer scripts run without chroot), so that the
// machine's own package database is never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <sys/stat.h>

#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/uninstall.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/unprivileged_testing.hpp"
#include "internal/startup/startup.hpp"
#include "internal/state/state.hpp"
#include "internal/tamper/tamper.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using torvane::testing::ScopedEnv;

process::Output mustRun(const std::string& program, const std::vector<std::string>& args) {
  auto [ctx, cancel] = withTimeout(Context::background(), 60s);
  CancelGuard guard(cancel);
  auto r = process::run(ctx, program, args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : process::Output{};
}

class DpkgUninstall : public ::testing::Test {
 protected:
  // Maintainer scripts run in place instead of chrooted into the throwaway root (which has
  // no shell), and dpkg does not look for its helper programs there either.
  // The throwaway root holds none of the packages' dependencies.
  static inline const std::vector<std::string> kForce{"--force-script-chrootless", "--force-bad-path",
                                                      "--force-depends"};
  // Removals need no dependency of their own: one package that depends on another goes as
  // dpkg lets it on a real system.
  static inline const std::vector<std::string> kRemoveForce{"--force-script-chrootless", "--force-bad-path"};

  // The packages of this build's programs: those the test run built for every entry that
  // needs them (the folder in TORVANE_TEST_PACKAGES), else built here once.
  static void SetUpTestSuite() {
    const std::string build = files::dirName(files::dirName(files::dirName(KELVOCTL_PATH)));
    if (!files::exists(build + "/apps/desktop/Torvane")) {
      skip_ = "the desktop program, which one of the packages holds, is not in this build";
      return;
    }
    if (const char* built = std::getenv("TORVANE_TEST_PACKAGES"); built && *built) {
      auto list = files::readFile(std::string(built) + "/debs.txt");
      ASSERT_TRUE(list) << list.error().message();
      debs_ = text::fields(*list);
      ASSERT_EQ(debs_.size(), 3u) << *list;
      return;
    }
    debDir_ = new files::TempDir("torvane-debs");
    // Stripping and packing three packages: seconds alone, a minute beside a whole CI run.
    auto [ctx, cancel] = withTimeout(Context::background(), 240s);
    CancelGuard guard(cancel);
    auto pkgs = process::run(ctx, std::string(TORVANE_SOURCE_DIR) + "/tests/build_packages.sh",
                             {build, debDir_->path()});
    ASSERT_TRUE(pkgs && pkgs->success()) << (pkgs ? pkgs->out : pkgs.error().message());
    debs_ = text::fields(pkgs->out);
    ASSERT_EQ(debs_.size(), 3u) << pkgs->out;
  }
  static void TearDownTestSuite() {
    delete debDir_;
    debDir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(debs_.size(), 3u) << "the packages were not built";
    root_ = work_.file("root");
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "usr/share/applications"}) {
      ASSERT_TRUE(files::mkdirAll(files::joinPath(root_, d)));
    }
    ASSERT_TRUE(files::writeAtomic(root_ + "/var/lib/dpkg/status", ""));
    dpkgOptions_ = {"--root=" + root_};

    // dpkg as the uninstaller finds it, with every command line it gets written down.
    ASSERT_TRUE(files::mkdirAll(work_.file("bin")));
    ASSERT_TRUE(files::writeAtomic(work_.file("bin/dpkg"),
                                   "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + work_.file("dpkg.log") +
                                       "\nexec /usr/bin/dpkg \"$@\"\n",
                                   {.mode = 0755}));
  }

  // What tamperOn made immutable would outlast the throwaway root otherwise.
  void TearDown() override { (void)tamper::Unprotect(dataDir(), dataDir() + "/state"); }

  void install() {
    std::vector<std::string> args = dpkgOptions_;
    args.insert(args.end(), kForce.begin(), kForce.end());
    args.push_back("--install");
    args.insert(args.end(), debs_.begin(), debs_.end());
    auto r = mustRun("/usr/bin/dpkg", args);
    ASSERT_TRUE(r.success()) << r.out;
  }

  // What the agent keeps under tamper protection, where the installed service keeps it: its
  // enrolled state with the cached policy and the policy's registry backup, marked read-only.
  void tamperOn() {
    state::AgentState st;
    st.AgentID = "agent-1";
    st.DevicePolicy = state::CachedDevicePolicy{"", "", "enforce_on", "", digest::sha256Hex("secret")};
    ASSERT_TRUE(state::PersistState(dataDir() + "/state", st).has_value());
    ASSERT_TRUE(tamper::WriteRegBackup("enforce_on", digest::sha256Hex("secret")).has_value());
    ASSERT_TRUE(tamper::Protect(dataDir(), dataDir() + "/state").has_value());
  }
  std::string dataDir() const { return root_ + "/var/lib/Torvane"; }

  // The package's state in the throwaway database; empty once purged (dpkg forgets it).
  std::string statusOf(const std::string& pkg) {
    std::vector<std::string> args = dpkgOptions_;
    args.insert(args.end(), {"--show", "--showformat=${db:Status-Status}", pkg});
    auto r = process::run(Context::background(), "/usr/bin/dpkg-query", args, {.combineOutput = false});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && r->success() ? r->out : "";
  }

  struct Run {
    std::string out, err;
    int code = -1;
  };
  Run uninstall(const std::vector<std::string>& args, const std::string& answer = "",
                std::function<Result<bool>()> removeStartupEntry = [] { return Result<bool>(true); }) {
    std::istringstream in(answer);
    std::ostringstream out, err;
    cli::UninstallEnv env = cli::systemUninstallEnv();
    env.In = &in;
    env.Out = &out;
    env.Err = &err;
    env.isElevated = [] { return true; };
    env.dpkgOptions = dpkgOptions_;
    env.dpkgRemoveOptions = kRemoveForce;
    env.killDesktopGUI = [this](const std::string& exe) -> Result<int> {
      killed_.push_back(exe);
      return 1;
    };
    env.removeStartupEntry = std::move(removeStartupEntry);
    ScopedEnv path("PATH", work_.file("bin") + ":" + std::getenv("PATH"));
    auto [ctx, cancel] = withTimeout(Context::background(), 60s);
    CancelGuard guard(cancel);
    Run r;
    r.code = cli::runUninstall(ctx, args, env);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  files::TempDir work_;
  // The agent's data below the throwaway root, as the removal scripts look for it there.
  ScopedEnv programData_{"PROGRAMDATA", work_.file("root/var/lib")};
  ScopedEnv programFiles_{"ProgramFiles", work_.file("root/opt")};
  ScopedEnv systemRoot_{"SystemRoot", work_.file("root")};
  ScopedEnv token_{"TORVANE_UNINSTALL_TOKEN", std::nullopt};
  std::string root_;
  static inline files::TempDir* debDir_ = nullptr;
  static inline std::vector<std::string> debs_;
  static inline std::string skip_;
  std::vector<std::string> dpkgOptions_;
  std::vector<std::string> killed_;
};

TEST_F(DpkgUninstall, TamperProtectionNeedsTheTokenWhichNeverTravelsOnACommandLine) {
  install();
  tamperOn();
  for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-quiet"}, "tamper protection active; provide -token"},
           {{"-quiet", "-token", "wrong"}, "uninstall blocked: invalid uninstall token"}}) {
    const auto r = uninstall(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("warning: dpkg failed for wardend: exit status 1\n"));
    EXPECT_THAT(r.err, HasSubstr(why));
    EXPECT_TRUE(r.err.ends_with("error: all uninstall attempts failed\n")) << r.err;
    EXPECT_EQ(r.out.find("Uninstalling torvane"), std::string::npos) << "removed past a refused agent";
    EXPECT_EQ(r.out.find("Uninstalling kelvoctl"), std::string::npos) << "removed past a refused agent";
    EXPECT_EQ(r.out.find("Stopped Torvane"), std::string::npos) << r.out;
    EXPECT_TRUE(killed_.empty()) << "desktop programs ended although the agent stays";
    EXPECT_EQ(statusOf("wardend"), "installed");
    EXPECT_EQ(statusOf("torvane"), "installed");
    EXPECT_EQ(statusOf("kelvoctl"), "installed");
  }

  // A leftover of the program folder that older packages kept in /opt. The desktop entry is
  // the desktop package's own now, and goes with it.
  ASSERT_TRUE(files::mkdirAll(root_ + "/opt/Torvane/bin"));
  ASSERT_TRUE(files::writeAtomic(root_ + "/opt/Torvane/bin/leftover.tmp", "x"));
  // The web gateway's inspection root, as the agent puts it in the system trust store, beside
  // a certificate of the administrator's own.
  const std::string localCerts = root_ + "/usr/local/share/ca-certificates";
  ASSERT_TRUE(files::mkdirAll(localCerts + "/torvane"));
  ASSERT_TRUE(files::writeAtomic(localCerts + "/torvane/inspection.crt", "x", {.mode = 0644}));
  ASSERT_TRUE(files::writeAtomic(localCerts + "/own.crt", "x", {.mode = 0644}));
  const auto r = uninstall({"--token=secret"}, "Y\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found Torvane installation (3 package(s)). Uninstall? [y/N] "
            "Uninstalling wardend ...\n  OK\n"
            "Stopped Torvane desktop application.\n"
            "Uninstalling torvane ...\n  OK\n"
            "Uninstalling kelvoctl ...\n  OK\n"
            "Cleaning up leftover files in " + root_ + "/opt/Torvane ...\n"
            "Removed startup registry entry.\n"
            "Uninstall complete.\n");
  EXPECT_EQ(killed_, std::vector<std::string>{root_ + "/usr/bin/Torvane"});
  EXPECT_EQ(statusOf("wardend"), "");
  EXPECT_EQ(statusOf("torvane"), "");
  EXPECT_EQ(statusOf("kelvoctl"), "");
  EXPECT_FALSE(files::exists(root_ + "/opt/Torvane"));
  EXPECT_FALSE(files::exists(root_ + "/usr/share/applications/torvane.desktop"));
  // The purge took the agent's data: an installation again knows nothing of the old gate.
  EXPECT_FALSE(files::exists(dataDir()));
  // Nothing the agent trusted outlives it in the system's store; nothing else went with it.
  EXPECT_FALSE(files::exists(localCerts + "/torvane"));
  EXPECT_TRUE(files::exists(localCerts + "/own.crt"));
  install();
  const auto again = uninstall({"--quiet"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(statusOf("wardend"), "");

  auto log = files::readFile(work_.file("dpkg.log"));
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, HasSubstr("--purge wardend"));
  EXPECT_EQ(log->find("secret"), std::string::npos) << *log;
  EXPECT_EQ(log->find("wrong"), std::string::npos) << *log;
}

TEST_F(DpkgUninstall, PackagesPutTheirFilesInPlace) {
  install();
  struct File {
    const char* path;
    mode_t mode;
  };
  const File files[] = {
      {"usr/sbin/wardend", 0755},
      {"lib/systemd/system/TorvaneAgent.service", 0644},
      {"usr/bin/kelvoctl", 0755},
      {"usr/bin/Torvane", 0755},
      {"usr/share/applications/torvane.desktop", 0644},
      {"usr/share/icons/hicolor/scalable/apps/torvane.svg", 0644},
      {"etc/xdg/autostart/Torvane.desktop", 0644},
      {"usr/share/doc/wardend/copyright", 0644},
  };
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/" + f.path).c_str(), &st), 0) << f.path;
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    EXPECT_EQ(st.st_uid, 0u) << f.path;
  }
  // Debian keeps packages out of /opt; the commands are found on the PATH as typed.
  EXPECT_FALSE(files::exists(root_ + "/opt"));
  // Enabled on installation, as systemd's own tools enable units.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/etc/systemd/system/multi-user.target.wants/TorvaneAgent.service", ec),
            "/lib/systemd/system/TorvaneAgent.service")
      << ec.message();
  // Also under the package's name, as an administrator types it ("systemctl status wardend").
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/etc/systemd/system/wardend.service", ec),
            "/lib/systemd/system/TorvaneAgent.service")
      << ec.message();
  // The start at logon is the entry the desktop program writes for a user, so that a user's
  // own entry of the same name overrides it.
  auto autostart = files::readFile(root_ + "/etc/xdg/autostart/Torvane.desktop");
  ASSERT_TRUE(autostart);
  EXPECT_EQ(*autostart, *startup::desktopEntry("/usr/bin/Torvane"));

  for (const auto& deb : debs_) {
    const auto depends = mustRun("/usr/bin/dpkg-deb", {"--field", deb, "Depends"}).out;
    EXPECT_THAT(depends, HasSubstr("libc6")) << deb;
  }
  // What each package's programs run or open on first use, which no linker records: the
  // agent's trust-store updater among them; the tool and the desktop program, which only ever
  // talk to the agent on this computer, need the agent.
  const struct {
    const char* package;
    std::vector<std::string> needs;
  } needs[] = {
      {"/wardend_", {"libcurl4", "wireguard-go", "nftables", "iproute2", "ca-certificates"}},
      {"/kelvoctl_", {"libcurl4", "libzip4", "libmd4c0", "wardend"}},
      {"/torvane_", {"libzip4", "wardend"}},
  };
  for (const auto& n : needs) {
    auto deb = std::find_if(debs_.begin(), debs_.end(),
                            [&](const std::string& d) { return d.find(n.package) != std::string::npos; });
    ASSERT_NE(deb, debs_.end()) << n.package;
    const auto depends = mustRun("/usr/bin/dpkg-deb", {"--field", *deb, "Depends"}).out;
    for (const auto& d : n.needs) EXPECT_THAT(depends, HasSubstr(d)) << *deb;
  }
  for (const char* program : {"usr/sbin/wardend", "usr/bin/kelvoctl", "usr/bin/Torvane"}) {
    const auto sections = mustRun("readelf", {"--section-headers", root_ + "/" + program}).out;
    EXPECT_EQ(sections.find(".symtab"), std::string::npos) << program << " is not stripped";
    EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << program << " is not stripped";
  }
}

// Off the command line, where every local user could read it: from the environment or from
// the first line of standard input, ahead of the confirmation.
TEST_F(DpkgUninstall, TheTokenComesFromTheEnvironmentOrStandardInput) {
  struct Case {
    const char* name;
    std::optional<std::string> envToken;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string errHas;
    bool removed;
  } cases[] = {
      {"environment", "secret", {"-quiet"}, "", 0, "", true},
      {"environment, wrong", "wrong", {"-quiet"}, "", 1, "uninstall blocked: invalid uninstall token", false},
      {"flag over environment", "wrong", {"-quiet", "-token", "secret"}, "", 0, "", true},
      {"standard input, then the answer", std::nullopt, {"-token-stdin"}, " secret \nY\n", 0, "", true},
      {"standard input over environment", "wrong", {"-token-stdin", "-quiet"}, "secret\n", 0, "", true},
      {"standard input, nothing there", std::nullopt, {"-token-stdin", "-quiet"}, "", 1,
       "error reading uninstall token: EOF\n", false},
      {"standard input, empty line", std::nullopt, {"-token-stdin", "-quiet"}, "\n", 1,
       "error reading uninstall token: empty line\n", false},
      {"both flags", std::nullopt, {"-token-stdin", "-token", "secret"}, "", 2,
       "-token and -token-stdin cannot be combined\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (statusOf("wardend") != "installed") install();
    tamperOn();
    ScopedEnv token(std::string(cli::kUninstallTokenEnv), c.envToken);
    const auto r = uninstall(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.errHas));
    EXPECT_EQ(statusOf("wardend"), c.removed ? "" : "installed");
    EXPECT_EQ((r.out + r.err).find("secret"), std::string::npos) << r.out << r.err;
  }
  const auto help = uninstall({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("A -token value is visible to every local user while\nthe command runs"));
}

// The refusal says how the token reaches the removal on this system, naming the tool only
// while it is there to be run. None of its forms puts the token on a command line (sudo's,
// apt's or the tool's), which every local user can read for as long as the removal runs. dpkg
// runs the refused step alike for a removal and a purge: the command it shows first keeps the
// agent's data, and the purge that deletes it is named as such.
TEST_F(DpkgUninstall, ARefusedRemovalSaysHowToGiveTheToken) {
  install();
  tamperOn();
  const std::string tokenForm = "  read -rs TORVANE_UNINSTALL_TOKEN && export TORVANE_UNINSTALL_TOKEN\n";
  const std::string removeForm = "  apt-get remove wardend\n";
  const std::string purgeForm = "To delete the agent's data as well, purge in place of the removal:\n"
                                "  apt-get purge wardend";
  const std::string toolForm = "\n  or: kelvoctl uninstall --token-stdin";
  // (The agent's own reason, before the suggestions, names its own flag.)
  auto onNoCommandLine = [](const std::string& out) {
    const auto from = out.find("To remove the agent");
    ASSERT_NE(from, std::string::npos) << out;
    const std::string suggestions = out.substr(from);
    for (const char* argument : {"<token>", "-token ", "-token=", "TORVANE_UNINSTALL_TOKEN="}) {
      EXPECT_EQ(suggestions.find(argument), std::string::npos) << argument << " in:\n" << suggestions;
    }
  };
  auto dpkg = [&](const std::vector<std::string>& action, const std::string& token) {
    std::vector<std::string> args = dpkgOptions_;
    args.insert(args.end(), kForce.begin(), kForce.end());
    args.insert(args.end(), action.begin(), action.end());
    auto [ctx, cancel] = withTimeout(Context::background(), 60s);
    CancelGuard guard(cancel);
    auto r = process::run(ctx, "/usr/bin/dpkg", args, {.env = {"TORVANE_UNINSTALL_TOKEN=" + token}});
    EXPECT_TRUE(r.has_value());
    return r ? *r : process::Output{};
  };
  // The apt-get commands the refusal shows, in its order, as dpkg's own actions.
  auto advised = [](const std::string& out) {
    std::vector<std::vector<std::string>> actions;
    for (const auto& line : text::split(out, "\n")) {
      std::vector<std::string> words = text::fields(line);
      if (words.size() < 3 || words[0] != "apt-get") continue;
      words.erase(words.begin());
      words[0] = "--" + words[0];
      actions.push_back(words);
    }
    return actions;
  };
  for (const char* asked : {"--remove", "--purge"}) {
    SCOPED_TRACE(asked);
    auto refused = dpkg({asked, "wardend"}, "");
    EXPECT_FALSE(refused.success());
    EXPECT_THAT(refused.out, HasSubstr("uninstall blocked: tamper protection active; provide -token <uninstall_token> "
                                       "or UNINSTALL_TOKEN property\n"));
    EXPECT_THAT(refused.out, HasSubstr("its data stays in " + dataDir() + " for an installation again:\n" + tokenForm +
                                       removeForm + purgeForm + toolForm));
    onNoCommandLine(refused.out);
    EXPECT_EQ(statusOf("wardend"), "installed");
  }

  // The tool gone first (as apt removes it before the agent), the lines name what is left,
  // and the purge a package the refusal left half removed (its configuration kept).
  ASSERT_TRUE(dpkg({"--purge", "kelvoctl"}, "").success());
  ASSERT_TRUE(dpkg({"--remove", "torvane"}, "").success());
  ASSERT_EQ(statusOf("torvane"), "config-files");
  const auto refused = dpkg({"--purge", "wardend"}, "wrong");
  EXPECT_THAT(refused.out, HasSubstr("uninstall blocked: invalid uninstall token\n"));
  EXPECT_THAT(refused.out, HasSubstr(tokenForm + removeForm + purgeForm + " torvane\n"));
  EXPECT_EQ(refused.out.find("kelvoctl uninstall"), std::string::npos) << refused.out;
  onNoCommandLine(refused.out);
  EXPECT_EQ(statusOf("wardend"), "installed");

  // Followed with the token: the first command removes the agent and keeps its data (and with
  // it the gate, for an installation again); the purge takes the data and what is left.
  const auto actions = advised(refused.out);
  ASSERT_EQ(actions.size(), 2u) << refused.out;
  ASSERT_TRUE(dpkg(actions[0], "secret").success()) << text::join(actions[0], " ");
  EXPECT_EQ(statusOf("wardend"), "config-files");
  EXPECT_TRUE(files::exists(dataDir() + "/state"));
  ASSERT_TRUE(dpkg(actions[1], "").success()) << text::join(actions[1], " ");
  EXPECT_EQ(statusOf("wardend"), "");
  EXPECT_EQ(statusOf("torvane"), "");
  EXPECT_FALSE(files::exists(dataDir()));
}

TEST_F(DpkgUninstall, AnswersToThePrompt) {
  install();
  struct Case {
    std::string answer;
    int code;
    std::string outEnd, err;
  } cases[] = {
      {"yes\n", 0, "[y/N] Canceled.\n", ""},
      {"n\n", 0, "[y/N] Canceled.\n", ""},
      {"\n", 1, "[y/N] ", "error reading input: unexpected newline\n"},
      {"y y\n", 1, "[y/N] ", "error reading input: expected newline\n"},
      {"", 1, "[y/N] ", "error reading input: EOF\n"},
  };
  for (const auto& c : cases) {
    const auto r = uninstall({}, c.answer);
    EXPECT_EQ(r.code, c.code) << c.answer;
    EXPECT_TRUE(r.out.ends_with(c.outEnd)) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(killed_.empty());
    EXPECT_EQ(statusOf("wardend"), "installed");
  }
}

class DpkgUninstallForTheDesktopUser : public DpkgUninstall {};

// The desktop user's start at logon goes with the product, and with it the folders of the
// user's store that only held it; a value that stays is said to stay.
TEST_F(DpkgUninstallForTheDesktopUser, StartAtLogonGoesWithTheStoresFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for the desktop user";
  files::TempDir desk;
  auto home = platform::testing::makeUnprivilegedHome(desk);
  ASSERT_TRUE(home) << home.error().message();
  const platform::UserAccount user{platform::testing::kUnprivilegedID, platform::testing::kUnprivilegedID, "nobody",
                                   *home};
  auto users = std::make_shared<platform::FakeConsoleUsers>();
  users->privileged = true;
  users->self = platform::UserAccount{0, 0, "root", "/root"};
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> u{startup::consoleUsersHook, [&] { return users; }};
  ScopedOverride<std::string()> sys{startup::systemAutostartEntryHook,
                                    [this] { return root_ + "/etc/xdg/autostart/Torvane.desktop"; }};
  const std::string store = *home + "/" + std::string(platform::kUserRegistryFolder);
  const std::string values = store + "/hku/65534/software/microsoft/windows/currentversion/run/.values";
  struct Case {
    std::string name;
    bool atTheScreen;
    std::string damaged;  // what the value's file holds instead, when set
    std::string out, err;
  } cases[] = {
      {"removed", true, "", "Removed startup registry entry.\n", ""},
      {"a damaged store", true, "{",
       "", "warning: could not remove startup registry entry: delete Run value: registry store " + values +
               ": damaged: "},
      {"nobody at the screen", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(*home + "/.config");
    users->active = user;
    install();
    ASSERT_TRUE(startup::SetEnabled(true));
    if (!c.damaged.empty()) {
      ASSERT_TRUE(files::writeAtomic(values, c.damaged));
      ASSERT_EQ(::chown(values.c_str(), user.uid, user.gid), 0);
    }
    if (!c.atTheScreen) users->active.reset();
    const auto r = uninstall({"-quiet"}, "", startup::Remove);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Uninstalling kelvoctl ...\n  OK\n" + c.out + "Uninstall complete.\n"));
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    EXPECT_EQ(files::exists(*home + "/.config/Torvane"), !c.damaged.empty() || !c.atTheScreen);
    EXPECT_TRUE(files::isDir(*home + "/.config"));
  }
}

TEST_F(DpkgUninstall, EmptyOrRelativeFoldersAreNeverCleanedUp) {
  // The working folder holds what a relative program folder would name.
  ASSERT_TRUE(files::mkdirAll(work_.file("cwd/Torvane/bin")));
  ASSERT_TRUE(files::mkdirAll(work_.file("cwd/usr/share/applications")));
  ASSERT_TRUE(files::writeAtomic(work_.file("cwd/Torvane/bin/keep"), "x"));
  ASSERT_TRUE(files::writeAtomic(work_.file("cwd/usr/share/applications/torvane.desktop"), "x"));
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(work_.file("cwd"));
  for (const char* value : {"", "."}) {
    install();
    ScopedEnv pf("ProgramFiles", std::string(value));
    ScopedEnv sr("SystemRoot", std::string(value));
    const auto r = uninstall({"-quiet", "-token", "ignored-without-tamper-protection"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("warning: ProgramFiles is not an absolute path; leftover files not removed\n"));
    EXPECT_THAT(r.err, HasSubstr("warning: SystemRoot is not an absolute path; desktop entry not removed\n"));
    EXPECT_TRUE(files::exists(work_.file("cwd/Torvane/bin/keep"))) << "ProgramFiles=" << value;
    EXPECT_TRUE(files::exists(work_.file("cwd/usr/share/applications/torvane.desktop"))) << "SystemRoot=" << value;
  }
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace torvane
