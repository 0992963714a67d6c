#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/base/clock.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/usersession_testing.hpp"
#include "internal/platform/userproxy.hpp"
#include "internal/webproxy/desktop_registry.hpp"

namespace torvane::webproxy {
namespace {

constexpr uint32_t kTestUser = 65534;

// The real settings tools on a private bus of an ordinary user, reached by the agent's code
// running as root, as the service reaches the console user.
class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the session as another user";
    for (const char* tool : {"/usr/bin/gsettings", "/usr/bin/dconf", "/usr/bin/dbus-daemon", "/usr/bin/setpriv"}) {
      if (!files::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto bus = platform::testing::PrivateSessionBus::start({kTestUser, kTestUser, "nobody", ""});
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    platform::DesktopProxyOptions opts;
    opts.sessionEnv = [this](const platform::UserAccount& u) -> Result<std::vector<std::string>> {
      if (u.uid != kTestUser || !loggedOn_.load()) return fail(platform::ErrUserSessionAbsent);
      return bus_->env();
    };
    proxy_ = platform::gsettingsDesktopProxy(opts);
    users_ = std::make_shared<platform::FakeConsoleUsers>();
    users_->active = bus_->user();
  }

  std::unique_ptr<platform::testing::PrivateSessionBus> bus_;
  std::atomic<bool> loggedOn_{true};
  std::shared_ptr<platform::DesktopProxy> proxy_;
  std::shared_ptr<platform::FakeConsoleUsers> users_;
  files::TempDir dir_;
  FakeClock clock_;
};

TEST_F(DesktopSession, SettingsAreWrittenAndResetAsTheUser) {
  auto before = proxy_->read(bus_->user());
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(*before, platform::DesktopProxyValues{}) << "a fresh user has set nothing";
  const platform::DesktopProxyValues mine{"manual", "it's.example", 8080, "secure.example", 8443};
  ASSERT_TRUE(proxy_->write(bus_->user(), mine));
  auto got = proxy_->read(bus_->user());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, mine);
  ASSERT_TRUE(proxy_->write(bus_->user(), {}));
  EXPECT_EQ(*proxy_->read(bus_->user()), platform::DesktopProxyValues{});
}

TEST_F(DesktopSession, SteeredSavedRestoredAndRetriedAfterLogon) {
  const platform::DesktopProxyValues mine{"auto", "own.example", 8080, {}, {}};
  ASSERT_TRUE(proxy_->write(bus_->user(), mine));
  auto registry = platform::openFileRegistry(dir_.file("registry"));
  auto reg = std::make_shared<desktopUserRegistry>(users_, proxy_);
  auto m = std::make_unique<Manager>(nullptr, reg, std::make_shared<registryRecordStore>(registry), clock_);

  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  EXPECT_EQ(*proxy_->read(bus_->user()),
            (platform::DesktopProxyValues{"manual", "10.100.0.5", 3128, "10.100.0.5", 3128}));
  auto saved = registry->readKey(std::string(kRecordsKey) + "\\" + std::to_string(kTestUser));
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(*(*saved)->getString("SavedProxyServer"), "http=own.example:8080");
  EXPECT_EQ(*(*saved)->getDWORD("SavedProxyEnable"), 2u);

  // Signed out of the desktop: the restore waits for the next logon.
  loggedOn_ = false;
  ASSERT_TRUE(m->Revert());
  EXPECT_EQ(m->PendingReverts(), std::vector<std::string>{std::to_string(kTestUser)});

  // The logon is seen before the session is up; the retries find it a little later.
  EXPECT_FALSE(m->ReconcileInteractiveUser(""));
  ASSERT_TRUE(m->retrying());
  loggedOn_ = true;
  ASSERT_TRUE(torvane::testing::eventually(
      [&] {
        clock_.advance(std::chrono::seconds(5));
        return !m->retrying();
      },
      std::chrono::seconds(20)))
      << "the post-logon retry did not end";
  EXPECT_TRUE(m->PendingReverts().empty());
  auto restored = proxy_->read(bus_->user());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, mine);
}

}  // namespace
}  // namespace torvane::webproxy
