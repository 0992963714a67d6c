#include "internal/netdetect/netdetect.hpp"

#include <gtest/gtest.h>

#include "internal/base/hooks.hpp"

namespace torvane::netdetect {
namespace {

platform::Prefix P(std::string_view s) { return *platform::Prefix::parse(s); }

TEST(NetDetect, SSIDFromWlanText) {
  struct Case {
    std::string out;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"    Name                   : Wi-Fi\r\n    BSSID                  : aa:bb\r\n    SSID : Office\r\n", "Office"},
      {"    BSSID : aa:bb:cc\n    SSID                   : Guest Net  \n", "Guest Net"},
      {"    SSID without colon\n    SSID : Second\n", "Second"},
      {"    SSID : Cafe: Upstairs\n", "Cafe: Upstairs"},
      {"There is no wireless interface on the system.\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSSID(c.out), c.want) << c.out;

  ScopedOverride wlan(wlanShowInterfacesFn, []() -> Result<std::string> { return "  SSID : Home\n"; });
  EXPECT_EQ(CurrentSSID(), "Home");
  ScopedOverride none(wlanShowInterfacesFn, []() -> Result<std::string> { return fail("no service"); });
  EXPECT_EQ(CurrentSSID(), "");
}

TEST(NetDetect, SubnetsSkipTunnelsByContainment) {
  ScopedOverride list(netInterfacesFn, []() -> Result<std::vector<platform::NetInterface>> {
    return std::vector<platform::NetInterface>{
        {"lo", true, true, {P("127.0.0.1/8")}},
        {"eth0", true, false, {P("10.1.2.33/24"), P("2001:db8::5/64")}},
        {"mywg", true, false, {P("10.9.0.2/24")}},
        {"xtunx", true, false, {P("10.8.0.2/24")}},
        {"Torvane1", true, false, {P("10.7.0.2/24")}},
        {"eth1", false, false, {P("10.6.0.2/24")}},
        {"wlan0", true, false, {P("192.168.1.20/24")}},
    };
  });
  EXPECT_EQ(CurrentSubnets(), (std::vector<std::string>{"10.1.2.33/24", "192.168.1.20/24"}));
  ScopedOverride broken(netInterfacesFn, []() -> Result<std::vector<platform::NetInterface>> { return fail("no"); });
  EXPECT_TRUE(CurrentSubnets().empty());
}

}  // namespace
}  // namespace torvane::netdetect
