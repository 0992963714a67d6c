#include <gtest/gtest.h>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/netlink.hpp"

namespace torvane::platform::netlink {
namespace {

// Every interface a route leaves through has a name that leads back to its index.
TEST(NetlinkWindows, RouteInterfacesRoundTripThroughTheirNames) {
  const Ops ops = systemOps();
  auto routes = ops.routes(Family::any);
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_FALSE(routes->empty()) << "no route at all, not even loopback's";
  for (const auto& r : *routes) {
    ASSERT_TRUE(r.dst.valid());
    EXPECT_EQ(r.dst, r.dst.masked()) << r.dst.str();
    auto name = ops.interfaceName(r.ifindex);
    ASSERT_TRUE(name) << r.ifindex << ": " << name.error().message();
    auto index = ops.interfaceIndex(*name);
    ASSERT_TRUE(index) << *name << ": " << index.error().message();
    EXPECT_EQ(*index, r.ifindex) << *name;
    EXPECT_TRUE(interfaceExists(*name)) << *name;
  }
}

TEST(NetlinkWindows, FamiliesSplitTheTable) {
  const Ops ops = systemOps();
  auto all = ops.routes(Family::any);
  auto v4 = ops.routes(Family::v4);
  auto v6 = ops.routes(Family::v6);
  ASSERT_TRUE(all && v4 && v6);
  for (const auto& r : *v4) EXPECT_TRUE(r.dst.addr().is4()) << r.dst.str();
  for (const auto& r : *v6) EXPECT_TRUE(r.dst.addr().is6()) << r.dst.str();
}

TEST(NetlinkWindows, UnknownInterfacesAreNotFound) {
  const Ops ops = systemOps();
  auto index = ops.interfaceIndex("torvane-no-such-adapter");
  ASSERT_FALSE(index);
  EXPECT_TRUE(index.error().is(ErrNotFound)) << index.error().message();
  EXPECT_FALSE(interfaceExists("torvane-no-such-adapter"));
  auto name = ops.interfaceName(0x7ffffff0u);
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().is(ErrNotFound)) << name.error().message();
}

// Wine's IP Helper has none of the calls that change the tables: the program must still start
// (they are not imported) and every change must fail by name, leaving the host's tables alone.
TEST(NetlinkWindows, ChangesWithoutTheirCallsFailByName) {
  if (!win32::runningUnderWine()) {
    GTEST_SKIP() << "changes the computer's addresses and routes: needs real Windows in a disposable machine";
  }
  const Ops ops = systemOps();
  auto before = ops.routes(Family::any);
  ASSERT_TRUE(before);
  const uint32_t ifindex = before->front().ifindex;
  const Route r{*Prefix::parse("192.0.2.0/24"), Addr(), ifindex, 5};
  struct Case {
    const char* what;
    Status st;
    const char* function;
  };
  const Case cases[] = {
      {"add route", ops.addRoute(r), "CreateIpForwardEntry2"},
      {"delete route", ops.deleteRoute(r), "DeleteIpForwardEntry2"},
      {"add address", ops.addAddress(ifindex, *Prefix::parse("192.0.2.1/24")), "CreateUnicastIpAddressEntry"},
      {"flush addresses", ops.flushAddresses(ifindex, Family::v4), "DeleteUnicastIpAddressEntry"},
      {"set mtu", ops.setMtu(ifindex, 1280), "SetIpInterfaceEntry"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.what;
    EXPECT_NE(c.st.error().message().find(c.function), std::string::npos) << c.what << ": " << c.st.error().message();
  }
  auto after = ops.routes(Family::any);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

}  // namespace
}  // namespace torvane::platform::netlink
