#include <gtest/gtest.h>

#include <memory>

#include "cmd/wardend/wardend.hpp"
#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/platform/registry_fake.hpp"
#include "internal/service/test_support.hpp"
#include "internal/state/state.hpp"
#include "internal/tamper/tamper.hpp"

namespace torvane::wardend {
namespace {

// sha256("secret")
constexpr const char* kHash = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
constexpr const char* kUpperHash = "2BB80D537B1DA3E38BD30361AA855686BDE0EACD7162FEF6A25FE97BF527A25B";

constexpr const char* kCorrupted = "tamper protection state corrupted; uninstall blocked for security";
constexpr const char* kNoHash =
    "tamper protection active but no uninstall token configured; request a token from the admin dashboard";
constexpr const char* kNoToken = "tamper protection active; provide -token <uninstall_token> or UNINSTALL_TOKEN property";
constexpr const char* kInvalid = "invalid uninstall token";

class UninstallTokenTest : public ::testing::Test {
 protected:
  service::servicetest::ProgramDataRoot root_;
  std::shared_ptr<platform::FakeRegistry> reg_ = std::make_shared<platform::FakeRegistry>();
  ScopedOverride<std::shared_ptr<platform::Registry>()> hook_{
      tamper::registryHook, [r = reg_]() -> std::shared_ptr<platform::Registry> { return r; }};
  std::string cfgPath_ = root_.dir().file("Torvane/agent.yaml");

  void writePolicy(const std::string& stateDir, std::string tamperProtection, std::string hash) {
    state::AgentState st;
    st.AgentID = "agent-1";
    st.DevicePolicy = state::CachedDevicePolicy{"", "", std::move(tamperProtection), "", std::move(hash)};
    ASSERT_TRUE(state::PersistState(stateDir, st).has_value());
  }
  bool backupExists() { return tamper::ReadRegBackup().KeyExists; }
};

TEST_F(UninstallTokenTest, RegistryBackupDecidesWithoutCachedPolicy) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> backup;  // tamper value, hash
    bool corrupt;
    bool unreadable;
    std::string token;
    OnValidToken onValid;
    const char* error;  // nullptr: allowed
    bool backupAfter;
  };
  const Case cases[] = {
      {"no key", std::nullopt, false, false, "", OnValidToken::ClearBackup, nullptr, false},
      {"ever active, value lost", std::nullopt, true, false, "secret", OnValidToken::ClearBackup, kCorrupted, true},
      {"off", std::pair{"enforce_off", kHash}, false, false, "", OnValidToken::ClearBackup, nullptr, true},
      {"odd value", std::pair{"Enforce_On", kHash}, false, false, "", OnValidToken::ClearBackup, nullptr, true},
      {"no hash", std::pair{"enforce_on", ""}, false, false, "secret", OnValidToken::ClearBackup, kNoHash, true},
      {"no token", std::pair{"enforce_on", kHash}, false, false, "", OnValidToken::ClearBackup, kNoToken, true},
      {"wrong token", std::pair{"enforce_on", kHash}, false, false, "wrong", OnValidToken::ClearBackup, kInvalid, true},
      {"upper-case hash", std::pair{"enforce_on", kUpperHash}, false, false, "secret", OnValidToken::ClearBackup, kInvalid, true},
      {"valid, removal", std::pair{"enforce_on", kHash}, false, false, "secret", OnValidToken::ClearBackup, nullptr, false},
      {"valid, validation only", std::pair{"enforce_on", kHash}, false, false, "secret", OnValidToken::KeepBackup, nullptr, true},
      {"unreadable, no key", std::nullopt, false, true, "secret", OnValidToken::ClearBackup, kCorrupted, false},
      {"unreadable, on", std::pair{"enforce_on", kHash}, false, true, "secret", OnValidToken::ClearBackup, kCorrupted, true},
      {"unreadable, off", std::pair{"enforce_off", kHash}, false, true, "", OnValidToken::ClearBackup, kCorrupted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)reg_->deleteKey(tamper::kRegistryKey);
    if (c.backup) {
      ASSERT_TRUE(tamper::WriteRegBackup(c.backup->first, c.backup->second).has_value());
    }
    if (c.corrupt) {
      ASSERT_TRUE(reg_->createKey(tamper::kRegistryKey).has_value());
      ASSERT_TRUE(reg_->setDWORD(tamper::kRegistryKey, std::string(tamper::kValueTamperEverActive), 1).has_value());
    }
    if (c.unreadable) reg_->readError = Error("Access is denied.");
    auto st = checkUninstallToken(cfgPath_, c.token, c.onValid);
    reg_->readError.reset();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(backupExists(), c.backupAfter);
  }
}

TEST_F(UninstallTokenTest, CachedPolicyWinsOverTheRegistry) {
  ASSERT_TRUE(tamper::WriteRegBackup("enforce_off", "").has_value());
  writePolicy(defaultStateDir(), "enforce_on", kHash);
  EXPECT_EQ(checkUninstallToken(cfgPath_, "", OnValidToken::ClearBackup).error().message(), kNoToken);
  EXPECT_EQ(checkUninstallToken(cfgPath_, "nope", OnValidToken::ClearBackup).error().message(), kInvalid);
  EXPECT_TRUE(checkUninstallToken(cfgPath_, "secret", OnValidToken::KeepBackup).has_value());
  EXPECT_TRUE(backupExists());
  EXPECT_TRUE(checkUninstallToken(cfgPath_, "secret", OnValidToken::ClearBackup).has_value());
  EXPECT_FALSE(backupExists());
}

TEST_F(UninstallTokenTest, StateFolderComesFromTheConfigurationWhenItLoads) {
  const std::string elsewhere = root_.dir().file("elsewhere");
  writePolicy(elsewhere, "enforce_on", kHash);
  ASSERT_TRUE(files::mkdirAll(files::dirName(cfgPath_)).has_value());
  ASSERT_TRUE(files::writeAtomic(cfgPath_, "state_dir: " + elsewhere + "\n").has_value());
  EXPECT_EQ(checkUninstallToken(cfgPath_, "", OnValidToken::KeepBackup).error().message(), kNoToken);

  // A configuration that does not load falls back to the default state folder, which holds
  // nothing here: removal is allowed.
  ASSERT_TRUE(files::writeAtomic(cfgPath_, "state_dir: [unclosed\n").has_value());
  EXPECT_TRUE(checkUninstallToken(cfgPath_, "", OnValidToken::KeepBackup).has_value());
}

TEST_F(UninstallTokenTest, TokenFileIsTrimmedAndBounded) {
  const std::string path = root_.dir().file("token");
  ASSERT_TRUE(files::writeAtomic(path, "  secret\r\n").has_value());
  EXPECT_EQ(readTokenFile(path).value(), "secret");
  ASSERT_TRUE(files::writeAtomic(path, std::string(70 * 1024, 'a')).has_value());
  EXPECT_FALSE(readTokenFile(path).has_value());
  auto missing = readTokenFile(root_.dir().file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("read uninstall token: "));
}

}  // namespace
}  // namespace torvane::wardend
