#include "internal/webproxy/steering.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/base/clock.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/registry.hpp"
#include "internal/webproxy/desktop_registry.hpp"
#include "internal/webproxy/proxy_url.hpp"

namespace torvane::webproxy {
namespace {

// Users' settings in memory. A user listed in `unloaded` has no session; a failing value
// name makes the write fail after the values before it were written.
class MemoryUsers final : public winUserRegistry {
 public:
  Result<std::string> ActiveUserSID() override {
    std::lock_guard lock(mu);
    if (console.empty()) return fail("no console user");
    return console;
  }
  Result<winProxyValues> ReadProxy(const std::string& sid) override {
    std::lock_guard lock(mu);
    if (unloaded.count(sid)) return fail(errUserHiveNotLoaded);
    return values[sid];
  }
  Status WriteProxy(const std::string& sid, const winProxyValues& v) override {
    std::lock_guard lock(mu);
    ++writes;
    if (unloaded.count(sid)) return fail(errUserHiveNotLoaded);
    auto& cur = values[sid];
    cur.ProxyEnable = v.ProxyEnable;
    cur.ProxyEnableExists = v.ProxyEnableExists;
    if (failServerWrites > 0) {
      --failServerWrites;
      return fail("set ProxyServer: access denied");
    }
    cur.ProxyServer = v.ProxyServer;
    cur.ProxyServerExists = v.ProxyServerExists;
    return ok();
  }
  void NotifyChanged() override {}

  std::mutex mu;
  std::string console;
  std::set<std::string> unloaded;
  std::map<std::string, winProxyValues> values;
  int failServerWrites = 0;
  int writes = 0;
};

class Steering : public ::testing::Test {
 protected:
  Steering() {
    users->console = "1000";
    users->values["1000"] = {0, true, "old.example:8080", true};
    users->values["1001"] = {};
  }
  std::shared_ptr<platform::Registry> registry() { return platform::openFileRegistry(dir.file("registry")); }
  std::unique_ptr<Manager> manager() {
    return std::make_unique<Manager>(nullptr, users, std::make_shared<registryRecordStore>(registry()), clock);
  }
  std::vector<winUserRecord> stored() { return *registryRecordStore(registry()).LoadAll(); }

  files::TempDir dir;
  FakeClock clock;
  std::shared_ptr<MemoryUsers> users = std::make_shared<MemoryUsers>();
};

const winProxyValues kSteered{1, true, "10.100.0.5:3128", true};

TEST_F(Steering, ApplyRecordsFirstValuesAndRevertRestoresThem) {
  auto m = manager();
  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  EXPECT_EQ(users->values["1000"], kSteered);
  ASSERT_TRUE(m->Apply("http://10.100.0.6:3128"));
  auto recs = stored();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Saved, (winProxyValues{0, true, "old.example:8080", true})) << "later applies keep the first";
  EXPECT_EQ(recs[0].Applied, "10.100.0.6:3128");

  // A restart reads the records back and restores from them.
  m = manager();
  ASSERT_TRUE(m->Revert());
  EXPECT_EQ(users->values["1000"], (winProxyValues{0, true, "old.example:8080", true}));
  EXPECT_TRUE(stored().empty());
}

TEST_F(Steering, AbsentValuesAreDeletedAgainOnRestore) {
  users->values["1000"] = {};
  auto m = manager();
  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  ASSERT_TRUE(m->Revert());
  EXPECT_EQ(users->values["1000"], winProxyValues{});
}

TEST_F(Steering, AnotherUsersRecordIsRestoredFirstOrLeftPending) {
  auto m = manager();
  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  users->console = "1001";
  users->unloaded.insert("1000");
  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  EXPECT_EQ(users->values["1001"], kSteered) << "the console user is steered either way";
  EXPECT_EQ(m->PendingReverts(), std::vector<std::string>{"1000"});

  users->console = "1000";
  users->unloaded.clear();
  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  EXPECT_EQ(users->values["1001"], winProxyValues{}) << "the previous console user is restored";
  EXPECT_TRUE(m->PendingReverts().empty()) << "a pending record of the console user is steered again";
}

TEST_F(Steering, FailedWriteIsRolledBackAndLeavesNoRecord) {
  users->failServerWrites = 1;
  auto m = manager();
  auto st = m->Apply("http://10.100.0.5:3128");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "set WinINET proxy for 1000: set ProxyServer: access denied");
  EXPECT_EQ(users->values["1000"], (winProxyValues{0, true, "old.example:8080", true}));
  EXPECT_TRUE(stored().empty());
}

TEST_F(Steering, ReconcileKeepsOnlyTheConsoleUserWithTheSameProxy) {
  struct Case {
    const char* name;
    std::string url;
    std::string console;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same proxy", "http://10.100.0.5:3128", "1000", true},
      {"empty URL restores everyone", "", "1000", false},
      {"other proxy", "http://10.100.0.6:3128", "1000", false},
      {"another console user", "http://10.100.0.5:3128", "1001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users->console = "1000";
    auto m = manager();
    ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
    users->console = c.console;
    EXPECT_EQ(m->ReconcileInteractiveUser(c.url), c.want);
    EXPECT_EQ(stored().size(), c.want ? 1u : 0u);
    ASSERT_TRUE(m->Revert());
  }
}

TEST_F(Steering, PendingRevertIsRetriedAfterLogon) {
  auto m = manager();
  ASSERT_TRUE(m->Apply("http://10.100.0.5:3128"));
  EXPECT_TRUE(m->PendingReverts().empty());
  users->unloaded.insert("1000");
  ASSERT_TRUE(m->Revert()) << "a user out of reach is no failure";
  EXPECT_EQ(m->PendingReverts(), std::vector<std::string>{"1000"});
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_TRUE(stored()[0].PendingRevert) << "the pending mark survives a restart";

  // Logon: the user's settings become reachable only some time after the logon itself.
  EXPECT_FALSE(m->ReconcileInteractiveUser("http://10.100.0.5:3128")) << "a pending record is restored, not kept";
  ASSERT_TRUE(m->retrying());
  {
    std::lock_guard lock(users->mu);
    users->unloaded.clear();
  }
  ASSERT_TRUE(torvane::testing::eventually(
      [&] {
        clock.advance(std::chrono::seconds(5));
        return !m->retrying();
      },
      std::chrono::seconds(10)))
      << "the retry task did not end";
  EXPECT_TRUE(m->PendingReverts().empty());
  std::lock_guard lock(users->mu);
  EXPECT_EQ(users->values["1000"], (winProxyValues{0, true, "old.example:8080", true}));
}

TEST_F(Steering, RecordWithoutFlagsIsNotLoaded) {
  auto reg = registry();
  const std::string key = std::string(kRecordsKey) + "\\1000";
  ASSERT_TRUE(reg->createKey(key));
  ASSERT_TRUE(reg->setDWORD(key, "SavedProxyEnable", 1));
  ASSERT_TRUE(reg->setString(key, "SavedProxyServer", "x:1"));
  ASSERT_TRUE(reg->setString(key, "AppliedProxyServer", "y:2"));
  auto m = manager();
  ASSERT_TRUE(m->Revert());
  EXPECT_EQ(users->writes, 0) << "nothing restored from a half-written record";
  auto kv = reg->readKey(key);
  ASSERT_TRUE(kv && *kv) << "and it is not deleted";
}

TEST(ProxyURL, HostAndPortValue) {
  struct Case {
    std::string url;
    std::string want;  // or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://10.100.0.5:3128", "10.100.0.5:3128", true},
      {"HTTPS://proxy.example:8443/path", "proxy.example:8443", true},
      {"http://user@[fd00::5]:3128", "fd00::5:3128", true},
      {"ftp://10.100.0.5:21", "unsupported proxy scheme \"ftp\" in \"ftp://10.100.0.5:21\"", false},
      {"http://10.100.0.5", "proxy url \"http://10.100.0.5\" has no port", false},
      {"http://:3128", "proxy url \"http://:3128\" has no host", false},
      {"10.100.0.5:3128",
       "parse proxy url \"10.100.0.5:3128\": parse \"10.100.0.5:3128\": first path segment in URL cannot contain colon",
       false},
      {"http://h:x1", "parse proxy url \"http://h:x1\": parse \"http://h:x1\": invalid port \":x1\" after host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = WindowsProxyServerValue(c.url);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST(DesktopValues, RoundTrip) {
  using D = platform::DesktopProxyValues;
  struct Case {
    const char* name;
    D desktop;
    winProxyValues values;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, {}},
      {"manual, one proxy", {"manual", "p.example", 3128, "p.example", 3128}, {1, true, "p.example:3128", true}},
      {"auto", {"auto", {}, {}, {}, {}}, {2, true, "", false}},
      {"different proxies",
       {"manual", "a.example", 80, "fd00::1", 443},
       {1, true, "http=a.example:80;https=[fd00::1]:443", true}},
      {"only a port", {{}, {}, 8080, {}, {}}, {0, false, "http=:8080", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxyValuesOf(c.desktop), c.values);
    auto back = desktopValuesOf(c.values);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.desktop);
  }
}

}  // namespace
}  // namespace torvane::webproxy
