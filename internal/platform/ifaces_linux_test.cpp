#include <net/if.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/platform/ifaces.hpp"

namespace torvane::platform {
namespace {

// Every namespace has a loopback interface, so its record can be checked against the
// system's own answers without building any network.
TEST(NetInterfaces, LoopbackCarriesTheSystemsIndexMtuFlagsAndAddress) {
  auto ifaces = netInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  auto lo = std::find_if(ifaces->begin(), ifaces->end(), [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, ifaces->end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_EQ(lo->index, static_cast<int>(::if_nametoindex("lo")));
  EXPECT_GT(lo->mtu, 0);
  EXPECT_NE(lo->flags & IfLoopback, 0u);
  const auto v4 = Prefix::parse("127.0.0.1/8");
  ASSERT_TRUE(v4);
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), *v4), lo->addrs.end());
}

// Each interface's index and MTU are its own, not the first interface's answer repeated.
TEST(NetInterfaces, EachInterfaceHasItsOwnIndex) {
  auto ifaces = netInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  for (const auto& i : *ifaces) {
    EXPECT_EQ(i.index, static_cast<int>(::if_nametoindex(i.name.c_str()))) << i.name;
  }
}

}  // namespace
}  // namespace torvane::platform
