// Start at logon with this machine's real stores, for a user who is not root: by the user's
// own desktop program, and by the service acting for the user at the console.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/asuser_testing.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/unprivileged_testing.hpp"
#include "internal/startup/startup.hpp"

namespace torvane::startup {
namespace {

using platform::testing::kUnprivilegedID;

constexpr std::string_view kUserRunKey = "HKU\\65534\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// What the rerun as the unprivileged user is told of the scene the root side built.
constexpr const char* kHomeEnv = "TORVANE_TEST_HOME";
constexpr const char* kExeEnv = "TORVANE_TEST_EXE";

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

std::string runValue(const platform::UserAccount& user) {
  auto v = platform::userRegistry(user)->getString(kUserRunKey, kValueName);
  return v ? *v : "<" + v.error().message() + ">";
}

// The user's entry and store, as the user and nobody else owns them.
void expectOwnedByUser(const std::string& home) {
  const std::string entry = home + "/" + std::string(kAutostartEntry);
  EXPECT_EQ(statOf(entry).st_uid, kUnprivilegedID);
  EXPECT_EQ(statOf(entry).st_mode & 07777, 0644u);
  const std::string store = home + "/" + std::string(platform::kUserRegistryFolder);
  ASSERT_TRUE(files::isDir(store)) << store;
  EXPECT_EQ(platform::testing::notTheUsersAlone(store, kUnprivilegedID, kUnprivilegedID), std::vector<std::string>{});
}

// A user's home, the installed desktop program and the agent's program-data folder, which
// only root may change, as on an installed machine.
class StartupOfAnOrdinaryUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's home";
    auto home = platform::testing::makeUnprivilegedHome(dir);
    ASSERT_TRUE(home) << home.error().message();
    user.home = *home;
    ASSERT_TRUE(files::mkdirAll(programData, 0755));
    ASSERT_TRUE(files::mkdirAll(files::dirName(exe), 0755));
    ASSERT_TRUE(files::writeAtomic(exe, "", {.mode = 0755}));
  }
  files::TempDir dir;
  platform::UserAccount user{kUnprivilegedID, kUnprivilegedID, "nobody", ""};
  std::string programData = dir.file("programdata");
  testing::ScopedEnv programDataVar{"PROGRAMDATA", programData};
  std::string exe = dir.file("usr/bin/Torvane");
  ScopedOverride<std::string()> installed{installedDesktopProgramHook, [this] { return exe; }};
  ScopedOverride<std::string()> noPackageEntry{systemAutostartEntryHook, [this] { return dir.file("none"); }};
};

// The desktop program, running as the user, turns its own start at logon on and off.
TEST_F(StartupOfAnOrdinaryUser, TheUsersOwnProgramSetsIt) {
  auto r = platform::testing::rerunUnprivileged(
      "StartupAsTheUser.*",
      {fmt::format("{}={}", kHomeEnv, user.home), fmt::format("{}={}", kExeEnv, exe), "PROGRAMDATA=" + programData});
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_TRUE(r.passed) << r.output;
  expectOwnedByUser(user.home);
  EXPECT_FALSE(files::exists(platform::agentDataPath()));
}

TEST(StartupAsTheUser, TurnsItOnAndOff) {
  if (!platform::testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  auto users = std::make_shared<platform::FakeConsoleUsers>();
  users->self = platform::UserAccount{::geteuid(), ::getegid(), "nobody", std::getenv(kHomeEnv)};
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> u{consoleUsersHook, [&] { return users; }};
  const std::string exe = std::getenv(kExeEnv);
  ScopedOverride<std::string()> installed{installedDesktopProgramHook, [&] { return exe; }};
  ScopedOverride<std::string()> noPackageEntry{systemAutostartEntryHook, [] { return std::string("/nonexistent"); }};
  const std::string entry = users->self.home + "/" + std::string(kAutostartEntry);

  auto on = SetEnabled(true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(runValue(users->self), "\"" + exe + "\"");
  EXPECT_EQ(files::readFile(entry).value_or(""), *desktopEntry(exe));
  ASSERT_TRUE(SetEnabled(false));
  EXPECT_EQ(runValue(users->self), "<The system cannot find the file specified.>");
  EXPECT_FALSE(files::exists(entry));
  ASSERT_TRUE(SetEnabled(true));
  EXPECT_EQ(runValue(users->self), "\"" + exe + "\"");
}

// The service (root) enforcing the device policy for the user at the console, and the
// uninstaller (root through sudo) removing it: both in the user's own store, with the user's
// rights.
TEST_F(StartupOfAnOrdinaryUser, TheServiceSetsItForTheConsoleUser) {
  auto users = std::make_shared<platform::FakeConsoleUsers>();
  users->privileged = true;
  users->self = platform::UserAccount{0, 0, "root", "/root"};
  users->active = user;
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> u{consoleUsersHook, [&] { return users; }};

  auto on = SetEnabled(true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(runValue(user), "\"" + exe + "\"");
  expectOwnedByUser(user.home);
  EXPECT_FALSE(files::exists(platform::agentDataPath())) << "nothing of the user's in the machine's store";

  auto removed = Remove();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(runValue(user), "<The system cannot find the file specified.>");
  EXPECT_FALSE(files::exists(user.home + "/" + std::string(kAutostartEntry)));
  EXPECT_FALSE(files::exists(user.home + "/.config/Torvane")) << "the store's empty folders stayed";
  EXPECT_TRUE(files::isDir(user.home + "/.config"));
  EXPECT_FALSE(*Remove()) << "nothing left to remove";
}

// What the console user piles up in the store, or does to its lock, never holds up the service
// applying the policy: each apply looks only at what it changed, and waits for the lock once,
// for a bounded time, whatever the user does to it.
class StartupOfAUserInTheWay : public StartupOfAnOrdinaryUser {
 protected:
  void SetUp() override {
    StartupOfAnOrdinaryUser::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    users->privileged = true;
    users->self = platform::UserAccount{0, 0, "root", "/root"};
    users->active = user;
    store = user.home + "/" + std::string(platform::kUserRegistryFolder);
  }
  std::shared_ptr<platform::FakeConsoleUsers> users = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> u{consoleUsersHook, [this] { return users; }};
  std::string store;
};

TEST_F(StartupOfAUserInTheWay, APileOfTheUsersFoldersIsLeftAlone) {
  ASSERT_TRUE(SetEnabled(true));
  // The user's own keys and folders beside the Run key, empty all of them.
  const std::string pile = store + "/hku/65534/software/pile";
  constexpr int kFolders = 4000;
  ASSERT_TRUE(files::mkdirAll(pile, 0700));
  for (int i = 0; i < kFolders; ++i) {
    const std::string folder = fmt::format("{}/{}", pile, i);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
  }
  for (std::string at = pile; at != store; at = files::dirName(at)) ASSERT_EQ(::chown(at.c_str(), user.uid, user.gid), 0);

  for (bool enabled : {false, true, false}) {
    SCOPED_TRACE(enabled);
    auto st = SetEnabled(enabled);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(runValue(user), enabled ? "\"" + exe + "\"" : "<The system cannot find the file specified.>");
  }
  int left = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(pile, ec), end; !ec && it != end; it.increment(ec)) ++left;
  EXPECT_EQ(left, kFolders) << "the user's folders were tidied away";
  EXPECT_FALSE(files::exists(store + "/hku/65534/software/microsoft")) << "the emptied keys stayed";
}

TEST_F(StartupOfAUserInTheWay, ALockTheUserKeepsReplacingHoldsEachApplyOnceForItsBound) {
  ASSERT_TRUE(platform::userRegistry(user)->createKey(std::string(kUserRunKey)));
  // Each lock file is held for less than the bound, and let go only once it has been replaced:
  // whoever waited for it then finds it replaced, and has to start again.
  constexpr auto kPeriod = std::chrono::milliseconds(1900);
  // A generous margin over the bound; a wait per try or per lock taken adds a period or more.
  const auto limit = platform::kUserStoreLockWait + std::chrono::milliseconds(1500);
  const std::string held = fmt::format("{}/.lock: still held by another program after 2s", store);
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    platform::testing::LockRotation rotation(store + "/.lock", user.uid, user.gid, kPeriod);
    ASSERT_TRUE(rotation.started());
    // Under way once the store's lock is held.
    ASSERT_TRUE(testing::eventually([&] { return rotation.held(); }, std::chrono::seconds(20))) << "the user's lock";
    const auto start = std::chrono::steady_clock::now();
    auto st = SetEnabled(enabled);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rotation.stop(), 0);
    ASSERT_FALSE(st) << "went through a held lock";
    EXPECT_NE(st.error().message().find(held), std::string::npos) << st.error().message();
    EXPECT_LT(took, limit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

}  // namespace
}  // namespace torvane::startup
