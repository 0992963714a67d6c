#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/programnames.hpp"
#include "internal/platform/registry_fake.hpp"
#include "internal/platform/userfiles_fake.hpp"
#include "internal/startup/startup.hpp"

namespace torvane::startup {
namespace {

using ::testing::Each;
using testing::ScopedEnv;

constexpr std::string_view kUserRunKey = "HKU\\65534\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Windows starts the Run value's program at logon itself; this machine's desktops need the
// user's autostart entry besides.
#ifdef _WIN32
constexpr bool kAutostartEntryWritten = false;
#else
constexpr bool kAutostartEntryWritten = true;
#endif

class StartupTest : public ::testing::Test {
 protected:
  files::TempDir dir;
  std::string installedExe = dir.file("root/usr/bin/" + platform::executableName("Torvane"));
  std::shared_ptr<platform::FakeConsoleUsers> users = std::make_shared<platform::FakeConsoleUsers>();
  std::shared_ptr<platform::Registry> reg = platform::openFileRegistry(dir.file("registry"));
  std::shared_ptr<platform::FakeUserFiles> userFiles = std::make_shared<platform::FakeUserFiles>();
  platform::UserAccount consoleUser{65534, 65534, "nobody", "/home/nobody"};
  platform::UserAccount service{0, 0, "root", "/root"};

  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> u{consoleUsersHook, [this] { return users; }};
  // Whose hive each write went to.
  std::vector<std::string> hives;
  ScopedOverride<std::shared_ptr<platform::Registry>(const platform::UserAccount&)> r{
      userRegistryHook, [this](const platform::UserAccount& account) {
        hives.push_back(account.name);
        return reg;
      }};
  ScopedOverride<std::shared_ptr<platform::UserFiles>()> f{userFilesHook, [this] { return userFiles; }};
  ScopedOverride<std::string()> pf{installedDesktopProgramHook, [this] { return installedExe; }};
  std::string systemEntry = dir.file("xdg/autostart/Torvane.desktop");
  ScopedOverride<std::string()> sys{systemAutostartEntryHook, [this] { return systemEntry; }};
  ScopedOverride<Result<std::string>()> self{executablePathHook,
                                             []() -> Result<std::string> { return std::string("/usr/lib/torvane/wardend"); }};

  void SetUp() override {
    users->privileged = true;
    users->self = service;
    users->active = consoleUser;
  }
  void install() {
    ASSERT_TRUE(files::mkdirAll(files::dirName(installedExe), 0755));
    ASSERT_TRUE(files::writeAtomic(installedExe, "", {.mode = 0755}));
  }
  std::string runValue(std::string_view key = kUserRunKey) {
    auto v = reg->getString(key, "Torvane");
    return v ? *v : "<" + v.error().message() + ">";
  }
};

TEST_F(StartupTest, ServiceEnablesForTheConsoleUser) {
  install();
  ASSERT_TRUE(SetEnabled(true));
  EXPECT_EQ(runValue(), "\"" + installedExe + "\"");
  auto entry = userFiles->get(consoleUser, kAutostartEntry);
  ASSERT_EQ(static_cast<bool>(entry), kAutostartEntryWritten);
  if (entry) {
    EXPECT_NE(entry->find("Exec=\"" + installedExe + "\"\n"), std::string::npos) << *entry;
  }
  EXPECT_FALSE(reg->readKey("HKU\\0\\Software\\Microsoft\\Windows\\CurrentVersion\\Run")->has_value())
      << "nothing lands in the service's own hive";
  EXPECT_THAT(hives, Each("nobody"));
  EXPECT_FALSE(userFiles->get(service, kAutostartEntry));
}

// The desktop package starts the program for every user; a user who turns it off must not
// fall back to that entry.
TEST_F(StartupTest, DisablingHidesThePackagesEntryForTheUser) {
  if (!kAutostartEntryWritten) GTEST_SKIP() << "Windows reads the Run value alone";
  install();
  ASSERT_TRUE(files::mkdirAll(files::dirName(systemEntry), 0755));
  ASSERT_TRUE(files::writeAtomic(systemEntry, *desktopEntry(installedExe), {.mode = 0644}));
  ASSERT_TRUE(SetEnabled(false));
  EXPECT_EQ(userFiles->get(consoleUser, kAutostartEntry).value_or(""), kHiddenAutostartEntry);
  ASSERT_TRUE(SetEnabled(true));
  EXPECT_EQ(userFiles->get(consoleUser, kAutostartEntry).value_or(""), *desktopEntry(installedExe));

  // Without the package's entry, off means no entry at all.
  ASSERT_TRUE(files::remove(systemEntry));
  ASSERT_TRUE(SetEnabled(false));
  EXPECT_FALSE(userFiles->get(consoleUser, kAutostartEntry));
}

// The packages' own place, not the program folder of older installs: otherwise the service,
// which finds no desktop program there, names its own program in the user's start at logon.
TEST_F(StartupTest, TheServiceNamesTheDesktopProgramWhereThePackageInstallsIt) {
  ScopedEnv programFilesVar("ProgramFiles", dir.file("root/Program Files"));
  ScopedEnv systemRootVar("SystemRoot", dir.file("root"));
  ScopedOverride<std::string()> real(installedDesktopProgramHook, platform::installedDesktopProgram);
  const std::string exe = platform::installedDesktopProgram();
  ASSERT_TRUE(exe.starts_with(dir.file("root"))) << exe;
  ASSERT_TRUE(files::mkdirAll(files::dirName(exe), 0755));
  ASSERT_TRUE(files::writeAtomic(exe, "", {.mode = 0755}));
  ASSERT_TRUE(SetEnabled(true));
  EXPECT_EQ(runValue(), "\"" + exe + "\"");
}

TEST_F(StartupTest, WithoutInstalledProgramUsesOwnPath) {
  ASSERT_TRUE(SetEnabled(true));
  EXPECT_EQ(runValue(), "\"/usr/lib/torvane/wardend\"");
}

TEST_F(StartupTest, DisableTwiceSucceeds) {
  ASSERT_TRUE(SetEnabled(true));
  ASSERT_TRUE(SetEnabled(false));
  EXPECT_EQ(runValue(), "<The system cannot find the file specified.>");
  EXPECT_FALSE(userFiles->get(consoleUser, kAutostartEntry));
  ASSERT_TRUE(SetEnabled(false));
}

// Reporting success while nothing changed for anyone would leave the policy silently unmet.
TEST_F(StartupTest, ServiceWithoutConsoleUserFails) {
  users->active.reset();
  for (bool enabled : {true, false}) {
    auto st = SetEnabled(enabled);
    ASSERT_FALSE(st) << enabled;
    EXPECT_EQ(st.error().message(), "find console user: no active interactive Windows session");
  }
  EXPECT_FALSE(files::exists(dir.file("registry/hku")));
}

TEST_F(StartupTest, OrdinaryCallerActsForItself) {
  users->privileged = false;
  users->self = platform::UserAccount{1000, 1000, "alice", "/home/alice"};
  users->active.reset();
  ASSERT_TRUE(SetEnabled(true));
  EXPECT_EQ(runValue("HKU\\1000\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"), "\"/usr/lib/torvane/wardend\"");
  EXPECT_EQ(static_cast<bool>(userFiles->get(users->self, kAutostartEntry)), kAutostartEntryWritten);
  EXPECT_THAT(hives, Each("alice"));
}

TEST_F(StartupTest, FailuresAreReported) {
  ScopedOverride<Result<std::string>()> noSelf(executablePathHook,
                                               []() -> Result<std::string> { return fail("readlink failed"); });
  EXPECT_EQ(SetEnabled(true).error().message(), "find desktop exe: readlink failed");
  install();
  if (kAutostartEntryWritten) {
    userFiles->writeError = Error("disk full");
    EXPECT_EQ(SetEnabled(true).error().message(), "write autostart entry: disk full");
  }
  auto denied = std::make_shared<platform::FakeRegistry>();
  denied->createError = Error("Access is denied.");
  ScopedOverride<std::shared_ptr<platform::Registry>(const platform::UserAccount&)> d(
      userRegistryHook, [&](const platform::UserAccount&) { return denied; });
  EXPECT_EQ(SetEnabled(true).error().message(), "open Run key: Access is denied.");
}

// Off is reported only when the value is really gone; otherwise the entry stays beside it.
TEST_F(StartupTest, RemovingReportsAValueThatStays) {
  struct Case {
    std::string name;
    std::optional<Error> deleteError;
    std::string error;  // empty: it succeeds
  };
  const std::vector<Case> cases = {
      {"no value", platform::ErrRegistryNotFound, ""},
      {"refused", Error("Access is denied."), "delete Run value: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<platform::FakeRegistry>();
    ScopedOverride<std::shared_ptr<platform::Registry>(const platform::UserAccount&)> toFake(
        userRegistryHook, [&](const platform::UserAccount&) { return fake; });
    ASSERT_TRUE(SetEnabled(true));
    fake->deleteError = c.deleteError;
    auto removed = Remove();
    auto off = SetEnabled(false);
    if (c.error.empty()) {
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_FALSE(*removed);
      EXPECT_TRUE(off);
      EXPECT_FALSE(userFiles->get(consoleUser, kAutostartEntry));
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().message(), c.error);
      ASSERT_FALSE(off);
      EXPECT_EQ(off.error().message(), c.error);
      EXPECT_EQ(static_cast<bool>(userFiles->get(consoleUser, kAutostartEntry)), kAutostartEntryWritten);
    }
  }
}

// A value that would start the program while its autostart entry could not be written goes
// back to what it was, and the failure is reported.
TEST_F(StartupTest, AnEntryThatCannotBeWrittenLeavesTheValueAsItWas) {
  if (!kAutostartEntryWritten) GTEST_SKIP() << "Windows reads the Run value alone";
  install();
  const std::optional<std::string> befores[] = {std::nullopt, "\"/old/Torvane\""};
  for (const auto& before : befores) {
    SCOPED_TRACE(before.value_or("no value before"));
    userFiles->writeError.reset();
    ASSERT_TRUE(SetEnabled(false));
    if (before) {
      ASSERT_TRUE(reg->createKey(kUserRunKey));
      ASSERT_TRUE(reg->setString(kUserRunKey, "Torvane", *before));
    }
    userFiles->writeError = Error("disk full");
    auto st = SetEnabled(true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write autostart entry: disk full");
    EXPECT_EQ(runValue(), before.value_or("<The system cannot find the file specified.>"));
    // Nor does the key made for the value stay, empty.
    EXPECT_EQ(files::exists(dir.file("registry/hku")), before.has_value());
  }
}

// Turning it off takes the store's now empty folders with the value.
TEST_F(StartupTest, RemovingLeavesNoEmptyKeys) {
#ifdef _WIN32
  GTEST_SKIP() << "a store in the real registry keeps its keys, as the registry does";
#endif
  ASSERT_TRUE(SetEnabled(true));
  ASSERT_TRUE(files::isDir(dir.file("registry/hku")));
  auto removed = Remove();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(files::exists(dir.file("registry"))) << "an empty tree stayed";
}

TEST(DesktopEntry, QuotesTheProgramPath) {
  struct Case {
    std::string path, exec;
  };
  const std::vector<Case> cases = {
      {"/opt/Torvane/bin/Torvane", "Exec=\"/opt/Torvane/bin/Torvane\"\n"},
      {"/opt/My Apps/Torvane", "Exec=\"/opt/My Apps/Torvane\"\n"},
      {"/opt/a\"b$c`d\\e%f", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"\n"},
  };
  for (const auto& c : cases) {
    auto e = desktopEntry(c.path);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->starts_with("[Desktop Entry]\nType=Application\n")) << *e;
    EXPECT_NE(e->find(c.exec), std::string::npos) << *e;
  }
  EXPECT_FALSE(desktopEntry("/opt/a\nExec=/bin/evil"));
}

}  // namespace
}  // namespace torvane::startup
