#include <gtest/gtest.h>

#include "internal/base/clock.hpp"
#include "internal/base/files.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/userproxy.hpp"
#include "internal/webproxy/desktop_registry.hpp"

namespace torvane::webproxy {
namespace {

const std::string kSettings = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Users named by their SIDs, their WinINET settings under HKU\<sid> and the ownership records
// under HKLM, all in a registry of the test's own: no real user's settings are touched.
class WinInetSteering : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::DesktopProxyOptions opts;
    opts.registry = reg_;
    users_->active = alice_;
    registry_ = std::make_shared<desktopUserRegistry>(users_, platform::gsettingsDesktopProxy(opts));
    ASSERT_TRUE(reg_->createKey(settingsOf(alice_)));
  }
  static std::string settingsOf(const platform::UserAccount& u) { return "HKU\\" + u.sid + kSettings; }
  std::unique_ptr<Manager> manager() {
    return std::make_unique<Manager>(nullptr, registry_, std::make_shared<registryRecordStore>(reg_), clock_);
  }
  std::pair<std::optional<uint32_t>, std::optional<std::string>> values(const platform::UserAccount& u) {
    auto kv = reg_->readKey(settingsOf(u));
    if (!kv || !*kv) return {};
    auto enable = (*kv)->getDWORD("ProxyEnable");
    auto server = (*kv)->getString("ProxyServer");
    return {enable ? std::optional<uint32_t>(*enable) : std::nullopt,
            server ? std::optional<std::string>(*server) : std::nullopt};
  }

  files::TempDir dir_{"webproxy"};
  std::shared_ptr<platform::Registry> reg_ = platform::openFileRegistry(dir_.file("registry"));
  std::shared_ptr<platform::FakeConsoleUsers> users_ = std::make_shared<platform::FakeConsoleUsers>();
  platform::UserAccount alice_ = platform::fakeAccount(1001, "alice");
  platform::UserAccount bob_ = platform::fakeAccount(1002, "bob");
  std::shared_ptr<desktopUserRegistry> registry_;
  FakeClock clock_;
};

// The console user is steered by SID; after the user has left the console, the SID alone
// reaches the settings again for the restore.
TEST_F(WinInetSteering, SteeredBySidAndRestoredAfterTheUserLeft) {
  ASSERT_TRUE(reg_->setDWORD(settingsOf(alice_), "ProxyEnable", 0));
  ASSERT_TRUE(reg_->setString(settingsOf(alice_), "ProxyServer", "old.example:8080"));
  auto m = manager();
  ASSERT_TRUE(registry_->ActiveUserSID());
  EXPECT_EQ(*registry_->ActiveUserSID(), alice_.sid);

  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  EXPECT_EQ(values(alice_), std::pair(std::optional<uint32_t>(1), std::optional<std::string>("10.100.0.5:3128")));
  auto record = reg_->readKey(std::string(kRecordsKey) + "\\" + alice_.sid);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(*(*record)->getString("SavedProxyServer"), "old.example:8080");

  users_->active.reset();
  ASSERT_TRUE(m->Revert());
  EXPECT_TRUE(m->PendingReverts().empty());
  EXPECT_EQ(values(alice_), std::pair(std::optional<uint32_t>(0), std::optional<std::string>("old.example:8080")));
}

// A recorded user whose hive is not loaded waits for the next logon; a text that is no SID
// is refused rather than taken for someone.
TEST_F(WinInetSteering, AnUnloadedHiveWaitsForTheLogon) {
  winUserRecord r;
  r.SID = bob_.sid;
  r.Applied = "10.100.0.5:3128";
  ASSERT_TRUE(registryRecordStore(reg_).Save(r));
  auto m = manager();
  ASSERT_TRUE(m->Revert());
  EXPECT_EQ(m->PendingReverts(), std::vector<std::string>{bob_.sid});

  ASSERT_TRUE(reg_->createKey(settingsOf(bob_)));
  ASSERT_TRUE(reg_->setDWORD(settingsOf(bob_), "ProxyEnable", 1));
  ASSERT_TRUE(reg_->setString(settingsOf(bob_), "ProxyServer", "10.100.0.5:3128"));
  EXPECT_TRUE(m->RetryPendingReverts().empty());
  EXPECT_EQ(values(bob_), std::pair(std::optional<uint32_t>(), std::optional<std::string>()));

  auto bad = registry_->ReadProxy("1002");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid user SID \"1002\"");
}

}  // namespace
}  // namespace torvane::webproxy
