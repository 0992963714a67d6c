#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/userproxy.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kSid = "S-1-5-21-1111111111-2222222222-3333333333-1001";
const std::string kSettings =
    "HKU\\" + std::string(kSid) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A store of the test's own in the registry, so that no real user's settings are touched.
struct Fixture {
  files::TempDir dir{"userproxy"};
  std::shared_ptr<Registry> reg = openFileRegistry(dir.path());
  std::shared_ptr<DesktopProxy> proxy = gsettingsDesktopProxy(optionsWith(reg));
  UserAccount user = account();

  static DesktopProxyOptions optionsWith(std::shared_ptr<Registry> r) {
    DesktopProxyOptions o;
    o.registry = std::move(r);
    return o;
  }
  static UserAccount account() {
    UserAccount u;
    u.uid = 1001;
    u.sid = std::string(kSid);
    return u;
  }
  ~Fixture() {
    for (auto k : {kSettings, "HKU\\" + std::string(kSid) + "\\Software\\Microsoft\\Windows\\CurrentVersion",
                   "HKU\\" + std::string(kSid) + "\\Software\\Microsoft\\Windows",
                   "HKU\\" + std::string(kSid) + "\\Software\\Microsoft", "HKU\\" + std::string(kSid) + "\\Software",
                   "HKU\\" + std::string(kSid)}) {
      (void)reg->deleteKey(k);
    }
  }
};

TEST(WinInetProxy, NoHiveMeansNoSession) {
  Fixture f;
  auto r = f.proxy->read(f.user);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUserSessionAbsent)) << r.error().message();
  auto w = f.proxy->write(f.user, {"manual", "10.0.0.1", 3128, std::nullopt, std::nullopt});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrUserSessionAbsent)) << w.error().message();
}

TEST(WinInetProxy, ValuesRoundTripThroughTheRegistry) {
  struct Case {
    const char* name;
    DesktopProxyValues values;
    std::optional<uint32_t> enable;
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {"one server for both", {"manual", "10.0.0.1", 3128, "10.0.0.1", 3128}, 1, "10.0.0.1:3128"},
      {"per protocol", {"manual", "10.0.0.1", 3128, "10.0.0.2", 8443}, 1, "http=10.0.0.1:3128;https=10.0.0.2:8443"},
      {"IPv6 host", {"manual", "fd00::1", 3128, "fd00::1", 3128}, 1, "[fd00::1]:3128"},
      {"off, server kept", {"none", "10.0.0.1", 3128, "10.0.0.1", 3128}, 0, "10.0.0.1:3128"},
      {"nothing set", {}, std::nullopt, std::nullopt},
  };
  Fixture f;
  ASSERT_TRUE(f.reg->createKey("HKU\\" + std::string(kSid)));
  for (const auto& c : cases) {
    ASSERT_TRUE(f.proxy->write(f.user, c.values)) << c.name;
    auto kv = f.reg->readKey(kSettings);
    ASSERT_TRUE(kv && *kv) << c.name;
    auto enable = (*kv)->getDWORD("ProxyEnable");
    EXPECT_EQ(enable ? std::optional<uint32_t>(*enable) : std::nullopt, c.enable) << c.name;
    auto server = (*kv)->getString("ProxyServer");
    EXPECT_EQ(server ? std::optional<std::string>(*server) : std::nullopt, c.server) << c.name;
    auto back = f.proxy->read(f.user);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.values) << c.name;
  }
}

// Settings the values cannot hold fail the read rather than being dropped on a later restore.
TEST(WinInetProxy, ForeignSettingsAreRefused) {
  Fixture f;
  ASSERT_TRUE(f.reg->createKey(kSettings));
  struct Case {
    const char* name;
    RegistryValue value;
  };
  const Case cases[] = {
      {"other protocol", RegistryValue::ofString("ProxyServer", "http=10.0.0.1:3128;ftp=10.0.0.1:21")},
      {"bad port", RegistryValue::ofString("ProxyServer", "10.0.0.1:99999")},
      {"unknown switch", RegistryValue::ofDWORD("ProxyEnable", 7)},
      {"switch of the wrong type", RegistryValue::ofString("ProxyEnable", "1")},
  };
  for (const auto& c : cases) {
    (void)f.reg->deleteValue(kSettings, "ProxyServer");
    (void)f.reg->deleteValue(kSettings, "ProxyEnable");
    ASSERT_TRUE(f.reg->setValue(kSettings, c.value)) << c.name;
    EXPECT_FALSE(f.proxy->read(f.user)) << c.name;
  }
  auto w = f.proxy->write(f.user, {"auto", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("no WinINET value"), std::string::npos) << w.error().message();
}

}  // namespace
}  // namespace torvane::platform
