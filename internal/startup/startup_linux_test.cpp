// Start at logon with this machine's real stores, for a user who is not root: by the user's
// own desktop program, and by the service acting for the user at the console.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/platform/paths.hpp"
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

}  // namespace
}  // namespace torvane::startup
