#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/readonly_fake.hpp"
#include "internal/platform/registry_fake.hpp"
#include "internal/platform/unprivileged_testing.hpp"
#include "internal/tamper/tamper.hpp"

namespace torvane::tamper {
namespace {

class RegBackupTest : public ::testing::Test {
 protected:
  files::TempDir dir;
  std::shared_ptr<platform::Registry> reg = platform::openFileRegistry(dir.file("registry"));
  ScopedOverride<std::shared_ptr<platform::Registry>()> regOverride{registryHook, [this] { return reg; }};
};

TEST_F(RegBackupTest, NoKeyReadsEmpty) {
  RegState s = ReadRegBackup();
  EXPECT_FALSE(s.KeyExists);
  EXPECT_EQ(s.TamperProtection, "");
  EXPECT_EQ(s.UninstallTokenHash, "");
  EXPECT_FALSE(s.TamperEverActive);
}

TEST_F(RegBackupTest, ValuesAsNamedAndTyped) {
  std::string hash(64, 'f');
  ASSERT_TRUE(WriteRegBackup("enforce_on", hash));
  // Read back under the exact names and types the uninstall-token check relies on.
  const std::string key = "HKLM\\SOFTWARE\\Torvane\\TamperProtection";
  // By name: a key's values list in an order of the store's own (Wine's registry sorts them).
  auto kv = reg->readKey(key);
  ASSERT_TRUE(kv && kv->has_value());
  ASSERT_EQ((*kv)->values.size(), 3u);
  struct Want {
    std::string name;
    platform::RegistryValue::Type type;
    std::string str;
    uint32_t dword;
  };
  const std::vector<Want> wants = {
      {"TamperProtection", platform::RegistryValue::Type::String, "enforce_on", 0},
      {"UninstallTokenHash", platform::RegistryValue::Type::String, hash, 0},
      {"TamperEverActive", platform::RegistryValue::Type::DWORD, "", 1},
  };
  for (const auto& w : wants) {
    const platform::RegistryValue* v = (*kv)->find(w.name);
    ASSERT_NE(v, nullptr) << w.name;
    EXPECT_EQ(v->name, w.name) << "spelled as written";
    EXPECT_EQ(v->type, w.type) << w.name;
    EXPECT_EQ(v->str, w.str) << w.name;
    EXPECT_EQ(v->dword, w.dword) << w.name;
  }

  RegState s = ReadRegBackup();
  EXPECT_TRUE(s.KeyExists);
  EXPECT_EQ(s.TamperProtection, "enforce_on");
  EXPECT_EQ(s.UninstallTokenHash, hash);
  EXPECT_TRUE(s.TamperEverActive);
}

TEST_F(RegBackupTest, EverActiveIsNeverReset) {
  ASSERT_TRUE(WriteRegBackup("enforce_on", "h"));
  ASSERT_TRUE(WriteRegBackup("enforce_off", "h"));
  RegState s = ReadRegBackup();
  EXPECT_EQ(s.TamperProtection, "enforce_off");
  EXPECT_TRUE(s.TamperEverActive);

  ASSERT_TRUE(WriteRegBackup("", ""));
  s = ReadRegBackup();
  EXPECT_EQ(s.TamperProtection, "");
  EXPECT_EQ(s.UninstallTokenHash, "");
  EXPECT_TRUE(s.TamperEverActive);
  EXPECT_TRUE(s.KeyExists);
}

TEST_F(RegBackupTest, NeverActiveWithoutEnforceOn) {
  ASSERT_TRUE(WriteRegBackup("Enforce_On", "h"));  // only the exact value counts
  EXPECT_FALSE(ReadRegBackup().TamperEverActive);
}

TEST_F(RegBackupTest, UnexpectedStoredValues) {
  ASSERT_TRUE(WriteRegBackup("enforce_on", "h"));
  const std::string key(kRegistryKey);
  ASSERT_TRUE(reg->setDWORD(key, "TamperEverActive", 2));
  EXPECT_FALSE(ReadRegBackup().TamperEverActive);
  ASSERT_TRUE(reg->setString(key, "TamperEverActive", "1"));
  EXPECT_FALSE(ReadRegBackup().TamperEverActive);
  ASSERT_TRUE(reg->setDWORD(key, "TamperProtection", 1));
  RegState s = ReadRegBackup();
  EXPECT_EQ(s.TamperProtection, "") << "an unreadable value reads as empty";
  EXPECT_EQ(s.UninstallTokenHash, "h");
}

TEST_F(RegBackupTest, ClearRemovesKey) {
  ASSERT_TRUE(WriteRegBackup("enforce_on", "h"));
  ASSERT_TRUE(ClearRegBackup());
  EXPECT_FALSE(ReadRegBackup().KeyExists);
  EXPECT_FALSE(ClearRegBackup());
}

TEST(RegBackup, RegistryErrorsAreReturned) {
  auto fake = std::make_shared<platform::FakeRegistry>();
  ScopedOverride<std::shared_ptr<platform::Registry>()> o(registryHook, [&] { return fake; });
  fake->createError = Error("Access is denied.");
  EXPECT_EQ(WriteRegBackup("enforce_on", "h").error().message(), "Access is denied.");
  fake->createError.reset();
  fake->setError = Error("The media is write protected.");
  EXPECT_EQ(WriteRegBackup("enforce_on", "h").error().message(), "The media is write protected.");
}

// A backup that cannot be read must never pass for a missing one: the uninstall-token check
// allows removal only when the key is known to be absent.
TEST_F(RegBackupTest, UnreadableOrDamagedBackupIsNotAbsent) {
  ASSERT_TRUE(WriteRegBackup("enforce_on", std::string(64, 'f')));
#ifndef _WIN32  // the file-backed store; Windows' registry has no file of ours to damage
  const std::string values = dir.file("registry/hklm/software/torvane/tamperprotection/.values");
  auto whole = files::readFile(values);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(files::writeAtomic(values, whole->substr(0, whole->size() / 2)));  // truncated

  RegState damaged = ReadRegBackup();
  EXPECT_TRUE(damaged.KeyExists);
  ASSERT_TRUE(damaged.ReadError);
  EXPECT_NE(damaged.ReadError->message().find("damaged"), std::string::npos) << damaged.ReadError->message();
  EXPECT_EQ(damaged.TamperProtection, "");
#endif

  auto fake = std::make_shared<platform::FakeRegistry>();
  ScopedOverride<std::shared_ptr<platform::Registry>()> o(registryHook, [&] { return fake; });
  fake->readError = Error("Access is denied.");
  RegState unreadable = ReadRegBackup();
  EXPECT_TRUE(unreadable.KeyExists);
  ASSERT_TRUE(unreadable.ReadError);
  EXPECT_EQ(unreadable.ReadError->message(), "Access is denied.");

  fake->readError.reset();
  RegState absent = ReadRegBackup();
  EXPECT_FALSE(absent.KeyExists);
  EXPECT_FALSE(absent.ReadError);
}

class ProtectTest : public ::testing::Test {
 protected:
  files::TempDir dir;
  std::string configDir = dir.file("config");
  std::string stateDir = dir.file("state");
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  std::shared_ptr<platform::ReadOnlyMarker> marker = platform::systemReadOnlyMarker();

  void SetUp() override {
    SetLogger(std::make_shared<log::Logger>(log::kDebug, lines));
    ASSERT_TRUE(files::mkdirAll(configDir, 0700));
    ASSERT_TRUE(files::mkdirAll(stateDir, 0700));
    ASSERT_TRUE(files::writeAtomic(configDir + "/agent.yaml", "log_level: info\n"));
    ASSERT_TRUE(files::writeAtomic(stateDir + "/accounts.json", "{}"));
    ASSERT_TRUE(files::mkdirAll(stateDir + "/accounts/a", 0700));
    ASSERT_TRUE(files::writeAtomic(stateDir + "/accounts/a/state.json", "{}"));
  }
  void TearDown() override {
    (void)Unprotect(configDir, stateDir);
    SetLogger(nullptr);
  }
  bool marked(const std::string& path) { return *marker->isMarked(path); }
  static bool writable(const std::string& path) { return static_cast<bool>(std::ofstream(path, std::ios::app)); }
};

TEST_F(ProtectTest, MarksOnlyFilesDirectlyInsideBothFolders) {
  ASSERT_TRUE(Protect(configDir, stateDir));
  EXPECT_TRUE(marked(configDir + "/agent.yaml"));
  EXPECT_TRUE(marked(stateDir + "/accounts.json"));
  EXPECT_FALSE(marked(stateDir + "/accounts/a/state.json")) << "subfolders are left alone";
#ifndef _WIN32  // readonly_windows_test checks the attribute binds this process (Wine run as root lets it write)
  EXPECT_FALSE(writable(configDir + "/agent.yaml")) << "the mark must hold for this process too";
#endif

  ASSERT_TRUE(Unprotect(configDir, stateDir));
  EXPECT_FALSE(marked(configDir + "/agent.yaml"));
  EXPECT_FALSE(marked(stateDir + "/accounts.json"));
  EXPECT_TRUE(writable(configDir + "/agent.yaml"));
}

TEST_F(ProtectTest, EmptyOrMissingFolders) {
  ASSERT_TRUE(Protect("", stateDir));
  EXPECT_FALSE(marked(configDir + "/agent.yaml"));
  EXPECT_TRUE(marked(stateDir + "/accounts.json"));
  EXPECT_TRUE(Protect(dir.file("missing"), ""));
  EXPECT_TRUE(Unprotect(dir.file("missing"), dir.file("missing-too")));
}

TEST_F(ProtectTest, LinksAreNotFollowed) {
  std::string outside = dir.file("outside");
  ASSERT_TRUE(files::writeAtomic(outside, "x"));
  std::error_code ec;
  std::filesystem::create_symlink(outside, stateDir + "/link", ec);
  // The Windows build's C++ library makes no links (the Windows marker refuses reparse points
  // itself, which readonly_windows_test checks).
  if (ec == std::errc::function_not_supported) GTEST_SKIP() << "this C++ library cannot make a link here";
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(Protect(configDir, stateDir));
  EXPECT_FALSE(marked(outside));
}

TEST_F(ProtectTest, FailuresAreLoggedNotReturned) {
  auto fake = std::make_shared<platform::FakeReadOnlyMarker>();
  fake->markError = Error("set immutable flag of x: Operation not permitted");
  ScopedOverride<std::shared_ptr<platform::ReadOnlyMarker>()> o(readOnlyMarkerHook, [&] { return fake; });
  ASSERT_TRUE(Protect(configDir, stateDir));
  EXPECT_TRUE(lines->contains("WARN")) << lines->text();
  EXPECT_TRUE(lines->contains("tamper protection: failed to mark file read-only")) << lines->text();
  EXPECT_TRUE(lines->contains("agent.yaml")) << lines->text();
  EXPECT_TRUE(lines->contains("accounts.json")) << lines->text();
  fake->clearError = Error("nope");
  ASSERT_TRUE(Unprotect(configDir, stateDir));
  EXPECT_TRUE(lines->contains("tamper protection: failed to clear read-only mark")) << lines->text();
}

TEST(ProtectPermissions, HoldsForOrdinaryUser) {
  if (!platform::systemConsoleUsers()->processIsPrivileged()) GTEST_SKIP() << "needs root to switch to another user";
  auto r = platform::testing::rerunUnprivileged("ProtectTest.MarksOnlyFilesDirectlyInsideBothFolders");
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_TRUE(r.passed) << r.output;
}

}  // namespace
}  // namespace torvane::tamper
