#include "internal/wg/routes.hpp"

#include <gtest/gtest.h>

#include "internal/wg/wg_test_env.hpp"

namespace torvane::wg {
namespace {

using platform::Addr;
using platform::Prefix;
using platform::netlink::Route;
using testenv::FakeEnv;

constexpr const char* kTun = "tvn0";

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    tun = env.net.addInterface(kTun);
    setRouteLogger(env.logger);
  }
  bool onTun(const std::string& dst) { return env.net.hasRoute(dst, tun); }
  bool viaRouter(const std::string& ip, const std::string& gw = FakeEnv::kRouter) {
    return env.net.hasRoute(ip + "/32", env.physicalIndex, gw);
  }
  Status sync(std::set<std::string> desired, std::set<std::string> existing, std::vector<std::string> gws) {
    return syncRoutes(kTun, desired, existing, gws, env.logger);
  }

  FakeEnv env;
  uint32_t tun = 0;
};

TEST_F(RoutesTest, OnLinkRoutesAreIdempotent) {
  ASSERT_TRUE(osAddOnLinkRoute("10.0.0.5/24", kTun));
  ASSERT_TRUE(osAddOnLinkRoute("10.0.0.0/24", kTun)) << "an existing route is success";
  EXPECT_EQ(env.net.countRoutes("10.0.0.0/24"), 1);
  ASSERT_TRUE(osDeleteOnLinkRoute("10.0.0.0/24", kTun));
  ASSERT_TRUE(osDeleteOnLinkRoute("10.0.0.0/24", kTun)) << "an absent route is success";
  auto bad = osAddOnLinkRoute("10.0.0.0/40", kTun);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse cidr \"10.0.0.0/40\": ")) << bad.error().message();
  auto noIface = osAddOnLinkRoute("10.0.0.0/24", "nope0");
  ASSERT_FALSE(noIface);
  EXPECT_TRUE(noIface.error().message().starts_with("interface \"nope0\": ")) << noIface.error().message();
  EXPECT_FALSE(osRouteExists("10.0.0.0/24", "nope0"));
}

TEST_F(RoutesTest, BothDefaultRoutesInstallSplitAndHostRoutesOnce) {
  ASSERT_TRUE(sync({"0.0.0.0/0", "::/0", "10.0.0.0/24"}, {}, {"198.51.100.1", "203.0.113.10"}));
  for (const char* r : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "10.0.0.0/24"}) {
    EXPECT_TRUE(onTun(r)) << r;
    EXPECT_EQ(env.net.countRoutes(r), 1) << r;
  }
  EXPECT_TRUE(viaRouter("198.51.100.1"));
  EXPECT_TRUE(viaRouter("203.0.113.10"));
  EXPECT_EQ(env.net.countRoutes("198.51.100.1/32"), 1);
  auto st = routeStateSnapshot();
  EXPECT_TRUE(st.exitRoutesInstalled);
  EXPECT_EQ(st.installedBypassRoutes.size(), 2u);
  EXPECT_EQ(st.cachedDefaultGW, FakeEnv::kRouter);
  EXPECT_TRUE(RouteExistsOnInterface("8000::/1", kTun));
}

// The exit-switch branch used to stop after the new gateways' host routes, so the other
// route differences of that sync were never made.
TEST_F(RoutesTest, SwitchingExitNodesStillMakesTheOtherRouteChanges) {
  ASSERT_TRUE(sync({"0.0.0.0/0", "::/0", "10.0.0.0/24"}, {}, {"198.51.100.1"}));
  ASSERT_TRUE(sync({"0.0.0.0/0", "::/0", "10.2.0.0/24"}, {"0.0.0.0/0", "::/0", "10.0.0.0/24"},
                   {"198.51.100.1", "198.51.100.2"}));
  EXPECT_TRUE(env.lines->contains("exit routes already installed, skipping route changes (switching exit nodes)"));
  EXPECT_TRUE(env.lines->contains("adding bypass route for new gateway gateway=198.51.100.2"));
  EXPECT_TRUE(viaRouter("198.51.100.1"));
  EXPECT_TRUE(viaRouter("198.51.100.2"));
  EXPECT_TRUE(onTun("10.2.0.0/24"));
  EXPECT_FALSE(onTun("10.0.0.0/24"));
  for (const char* r : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) EXPECT_EQ(env.net.countRoutes(r), 1) << r;

  // The new exit gateway has no IPv6 default route: the split routes still serve IPv4.
  ASSERT_TRUE(sync({"0.0.0.0/0"}, {"0.0.0.0/0", "::/0", "10.2.0.0/24"}, {"198.51.100.2"}));
  EXPECT_TRUE(onTun("0.0.0.0/1"));
  EXPECT_TRUE(onTun("128.0.0.0/1"));
  EXPECT_FALSE(onTun("10.2.0.0/24"));
  EXPECT_TRUE(routeStateSnapshot().exitRoutesInstalled);
}

TEST_F(RoutesTest, SplitRoutesFoundWithoutDesiredExitAreRemovedWithTheirHostRoutes) {
  ASSERT_TRUE(sync({"0.0.0.0/0", "::/0"}, {}, {"198.51.100.1"}));
  // A fresh sync that knows nothing of the previous one (empty existing set).
  ASSERT_TRUE(sync({"10.0.0.0/24"}, {}, {"198.51.100.1", "198.51.100.9"}));
  EXPECT_TRUE(env.lines->contains("removing exit node routes (exit disabled)"));
  for (const char* r : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) EXPECT_FALSE(onTun(r)) << r;
  EXPECT_EQ(env.net.countRoutes("198.51.100.1/32"), 0);
  EXPECT_TRUE(onTun("10.0.0.0/24"));
  auto st = routeStateSnapshot();
  EXPECT_FALSE(st.exitRoutesInstalled);
  EXPECT_TRUE(st.installedBypassRoutes.empty());
}

TEST_F(RoutesTest, AdoptsSplitRoutesAlreadyOnTheInterface) {
  ASSERT_TRUE(osAddOnLinkRoute("0.0.0.0/1", kTun));
  ASSERT_TRUE(sync({"0.0.0.0/0"}, {}, {"198.51.100.1"}));
  EXPECT_TRUE(routeStateSnapshot().exitRoutesInstalled);
  EXPECT_TRUE(viaRouter("198.51.100.1")) << "the gateway still gets its host route";
}

TEST_F(RoutesTest, FailedIPv6SplitRouteLeavesIPv4ExitInPlace) {
  env.net.failAddRoute("8000::/1", Error("no IPv6 here"));
  ASSERT_TRUE(sync({"0.0.0.0/0", "::/0"}, {}, {"198.51.100.1"}));
  EXPECT_TRUE(onTun("0.0.0.0/1"));
  EXPECT_TRUE(onTun("128.0.0.0/1"));
  EXPECT_FALSE(onTun("::/1")) << "the IPv6 half is rolled back";
  EXPECT_TRUE(env.lines->contains("exit IPv6 split routes not installed - IPv6 may egress off-tunnel on dual-stack networks"));
  EXPECT_TRUE(routeStateSnapshot().exitRoutesInstalled);
}

TEST_F(RoutesTest, FailedSecondIPv4SplitRouteRollsBackAndFails) {
  env.net.failAddRoute("128.0.0.0/1", Error("boom"));
  auto st = sync({"0.0.0.0/0"}, {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add exit route 128.0.0.0/1: add route 128.0.0.0/1: boom");
  EXPECT_FALSE(onTun("0.0.0.0/1"));
  EXPECT_FALSE(routeStateSnapshot().exitRoutesInstalled);
}

TEST_F(RoutesTest, FailedOnLinkAddEndsTheSyncAndKeepsEarlierRoutes) {
  env.net.failAddRoute("10.9.0.0/16", Error("boom"));
  auto st = sync({"10.1.0.0/16", "10.9.0.0/16"}, {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "add route 10.9.0.0/16: add route 10.9.0.0/16: boom");
  EXPECT_TRUE(onTun("10.1.0.0/16"));
}

// The existing set says what the peers held before, not what is installed: a route whose
// add failed, or that went away, is still in it. Additions follow what the system has.
TEST_F(RoutesTest, AddsWhatIsMissingFromTheSystemWhateverTheExistingSet) {
  const std::set<std::string> exit = {"0.0.0.0/0", "::/0", "10.1.0.0/16"};
  ASSERT_TRUE(sync(exit, exit, {"198.51.100.1"}));
  for (const char* r : {"10.1.0.0/16", "0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) EXPECT_TRUE(onTun(r)) << r;
  EXPECT_TRUE(viaRouter("198.51.100.1"));
  EXPECT_TRUE(routeStateSnapshot().exitRoutesInstalled);

  struct Case {
    const char* gone;  // a route that disappears from the system
    const char* ip;    // or a bypass host route
  };
  for (auto c : {Case{"10.1.0.0/16", nullptr}, Case{"128.0.0.0/1", nullptr}, Case{"0.0.0.0/1", nullptr},
                 Case{nullptr, "198.51.100.1"}}) {
    std::string what = c.gone ? c.gone : c.ip;
    env.net.dropRoutes(c.gone ? c.gone : what + "/32");
    ASSERT_TRUE(sync(exit, exit, {"198.51.100.1"})) << what;
    for (const char* r : {"10.1.0.0/16", "0.0.0.0/1", "128.0.0.0/1"}) {
      EXPECT_TRUE(onTun(r)) << r << " after " << what << " went";
      EXPECT_EQ(env.net.countRoutes(r), 1) << r << " after " << what << " went";
    }
    EXPECT_TRUE(viaRouter("198.51.100.1")) << "after " << what << " went";
    EXPECT_TRUE(routeStateSnapshot().exitRoutesInstalled) << "after " << what << " went";
  }
}

TEST(DefaultGateway, PicksTheLowestMetricRealNextHop) {
  struct Row {
    const char* dst;
    const char* gw;  // "" for on-link
    uint32_t metric;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* want;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"lowest metric", {{"0.0.0.0/0", "192.168.1.1", 100}, {"0.0.0.0/0", "10.0.0.1", 50}}, "10.0.0.1"},
      {"first of equals", {{"0.0.0.0/0", "192.168.1.1", 10}, {"0.0.0.0/0", "10.0.0.1", 10}}, "192.168.1.1"},
      {"unspecified next hop never", {{"0.0.0.0/0", "0.0.0.0", 0}, {"0.0.0.0/0", "10.0.0.1", 500}}, "10.0.0.1"},
      {"on-link default never", {{"0.0.0.0/0", "", 0}, {"0.0.0.0/0", "10.0.0.1", 500}}, "10.0.0.1"},
      {"split routes never", {{"0.0.0.0/1", "10.9.9.9", 0}, {"0.0.0.0/0", "10.0.0.1", 500}}, "10.0.0.1"},
      {"none", {{"10.0.0.0/8", "10.0.0.1", 0}}, nullptr},
  };
  for (const auto& c : cases) {
    platform::netlink::FakeNetlink net;
    uint32_t idx = net.addInterface("eth0");
    for (const auto& r : c.rows) {
      net.addSystemRoute({*Prefix::parse(r.dst), *r.gw ? *Addr::parse(r.gw) : Addr(), idx, r.metric});
    }
    auto saved = netlinkOps;
    netlinkOps = net.ops();
    auto gw = osDefaultGateway();
    netlinkOps = saved;
    if (c.want == nullptr) {
      ASSERT_FALSE(gw) << c.name;
      EXPECT_EQ(gw.error().message(), "no default gateway found");
      continue;
    }
    ASSERT_TRUE(gw) << c.name;
    EXPECT_EQ(gw->gateway, c.want) << c.name;
    EXPECT_EQ(gw->ifIndex, std::to_string(idx)) << c.name;
  }
}

TEST_F(RoutesTest, GatewayIsCachedForAMinute) {
  int reads = env.net.routeReads();
  ASSERT_TRUE(addWindowsRouteViaDefaultGateway("198.51.100.1/32"));
  ASSERT_TRUE(addWindowsRouteViaDefaultGateway("198.51.100.2"));
  EXPECT_EQ(env.net.routeReads(), reads + 1);
  EXPECT_TRUE(viaRouter("198.51.100.1"));
  ASSERT_TRUE(addWindowsRouteViaDefaultGateway("198.51.100.1")) << "an existing host route is success";

  env.clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(addWindowsRouteViaDefaultGateway("198.51.100.3"));
  EXPECT_EQ(env.net.routeReads(), reads + 2);
  EXPECT_TRUE(env.lines->contains("getDefaultGateway: cache expired, re-querying"));
  ResetDefaultGatewayCache();
  ASSERT_TRUE(addWindowsRouteViaDefaultGateway("198.51.100.4"));
  EXPECT_EQ(env.net.routeReads(), reads + 3);
}

TEST_F(RoutesTest, RefreshMovesHostRoutesOnlyWhenTheGatewayChanged) {
  ASSERT_TRUE(sync({"0.0.0.0/0"}, {}, {"198.51.100.1"}));

  // Unchanged: confirmed, nothing deleted.
  refreshBypassRoutes(env.logger, {"203.0.113.10", "2001:db8::1"});
  EXPECT_TRUE(env.lines->contains("refreshBypassRoutes: skipping old route cleanup (gateway unchanged)"));
  EXPECT_TRUE(viaRouter("198.51.100.1"));
  EXPECT_TRUE(viaRouter("203.0.113.10"));
  EXPECT_FALSE(routeStateSnapshot().installedBypassRoutes.contains("2001:db8::1")) << "IPv6 is ignored";

  // A new router with a better metric: routes move, new before old.
  uint32_t wifi = env.net.addInterface("wlan0");
  env.net.addSystemRoute({*Prefix::parse("0.0.0.0/0"), *Addr::parse("10.1.1.1"), wifi, 5});
  refreshBypassRoutes(env.logger, {});
  EXPECT_TRUE(env.net.hasRoute("198.51.100.1/32", wifi, "10.1.1.1"));
  EXPECT_TRUE(env.net.hasRoute("203.0.113.10/32", wifi, "10.1.1.1"));
  EXPECT_FALSE(viaRouter("198.51.100.1"));
  EXPECT_FALSE(viaRouter("203.0.113.10"));
  EXPECT_TRUE(osHostRouteExistsVia("198.51.100.1", "10.1.1.1"));
  EXPECT_TRUE(env.lines->contains("refreshBypassRoutes: complete refreshed_count=2 gateway_changed=true"));

  // Lookup fails: everything stays.
  env.net.failNextRouteRead(Error("table unreadable"));
  refreshBypassRoutes(env.logger, {});
  EXPECT_TRUE(env.lines->contains("refreshBypassRoutes: gateway discovery failed, keeping existing routes"));
  EXPECT_TRUE(env.net.hasRoute("198.51.100.1/32", wifi, "10.1.1.1"));
}

// A refresh whose lookup fails must still know the old gateway at the next refresh, or
// the old host routes stay beside the new ones (and, added first, win).
TEST_F(RoutesTest, FailedRefreshLookupKeepsTheOldGatewayForTheNext) {
  ASSERT_TRUE(sync({"0.0.0.0/0"}, {}, {"198.51.100.1"}));
  env.net.failNextRouteRead(Error("table unreadable"));
  refreshBypassRoutes(env.logger, {});
  EXPECT_EQ(routeStateSnapshot().cachedDefaultGW, FakeEnv::kRouter);

  uint32_t wifi = env.net.addInterface("wlan0");
  env.net.addSystemRoute({*Prefix::parse("0.0.0.0/0"), *Addr::parse("10.1.1.1"), wifi, 5});
  refreshBypassRoutes(env.logger, {});
  EXPECT_TRUE(env.net.hasRoute("198.51.100.1/32", wifi, "10.1.1.1"));
  EXPECT_FALSE(viaRouter("198.51.100.1")) << "the route via the old gateway stayed";
  EXPECT_TRUE(env.lines->contains("refreshBypassRoutes: gateway_changed changed=true old_gw=192.168.1.1 new_gw=10.1.1.1"));
}

TEST_F(RoutesTest, RefreshWithoutBypassRoutesDoesNothing) {
  int reads = env.net.routeReads();
  refreshBypassRoutes(env.logger, {"198.51.100.1"});
  EXPECT_TRUE(env.lines->contains("refreshBypassRoutes: no bypass routes to refresh"));
  EXPECT_EQ(env.net.routeReads(), reads);
}

TEST_F(RoutesTest, ControlPlaneAddressChangeMovesItsHostRoutesOnlyWithExit) {
  updateBypassRoutesForIPChange({"203.0.113.10"}, {"203.0.113.11"}, env.logger);
  EXPECT_FALSE(viaRouter("203.0.113.11")) << "no exit routes, no bypass routes";

  ASSERT_TRUE(sync({"0.0.0.0/0"}, {}, {"203.0.113.10"}));
  updateBypassRoutesForIPChange({"203.0.113.10"}, {"203.0.113.11"}, env.logger);
  EXPECT_FALSE(viaRouter("203.0.113.10"));
  EXPECT_TRUE(viaRouter("203.0.113.11"));
  auto st = routeStateSnapshot();
  EXPECT_FALSE(st.installedBypassRoutes.contains("203.0.113.10"));
  EXPECT_TRUE(st.installedBypassRoutes.contains("203.0.113.11"));
}

TEST_F(RoutesTest, CleanupRemovesWhatTheAgentInstalled) {
  ASSERT_TRUE(sync({"0.0.0.0/0", "::/0"}, {}, {"198.51.100.1"}));
  cleanupOSRoutes(kTun, env.logger);
  EXPECT_FALSE(viaRouter("198.51.100.1"));
  EXPECT_FALSE(onTun("0.0.0.0/1"));
  EXPECT_FALSE(onTun("128.0.0.0/1"));
  auto st = routeStateSnapshot();
  EXPECT_FALSE(st.exitRoutesInstalled);
  EXPECT_TRUE(st.installedBypassRoutes.empty());
  EXPECT_TRUE(st.cachedDefaultGW.empty());
}

TEST_F(RoutesTest, HostRouteDeletesMatchTheirGateway) {
  ASSERT_TRUE(osAddRouteViaGateway("198.51.100.1", "192.168.1.1", env.physicalIndex));
  ASSERT_TRUE(osAddRouteViaGateway("198.51.100.1", "192.168.1.254", env.physicalIndex));
  EXPECT_EQ(*osDeleteHostRoutes("198.51.100.1", "192.168.1.254"), 1);
  EXPECT_TRUE(viaRouter("198.51.100.1"));
  EXPECT_EQ(*osDeleteHostRoutes("2001:db8::1", ""), 0);
  ASSERT_TRUE(removeWindowsRouteViaDefaultGateway("198.51.100.1/32"));
  EXPECT_EQ(env.net.countRoutes("198.51.100.1/32"), 0);
  EXPECT_FALSE(removeWindowsRouteViaDefaultGateway("not-an-address"));
  auto bad = osAddRouteViaGateway("198.51.100.1", "router", env.physicalIndex);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse gateway \"router\": "));
  EXPECT_FALSE(osHostRouteExistsVia("garbage", "192.168.1.1"));
}

TEST_F(RoutesTest, InterfaceAddressesAndMasks) {
  auto [ip, net] = *parseCIDR("10.99.0.2/24");
  ASSERT_TRUE(configureInterface(kTun, ip, net));
  EXPECT_EQ(env.net.addresses(tun), (std::vector<Prefix>{*Prefix::parse("10.99.0.2/24")}));
  EXPECT_EQ(env.net.mtu(tun), windowsTunnelMTU);
  EXPECT_TRUE(env.net.isUp(tun));

  IPNet wide = net;
  wide.mask.insert(wide.mask.begin(), 12, 0xff);  // a 16-byte mask for an IPv4 address
  ASSERT_TRUE(configureInterface(kTun, ip, wide));
  IPNet six = net;
  six.mask.resize(6, 0);
  auto bad = configureInterface(kTun, ip, six);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported IPv4 mask length 6");
  IPNet noMask = net;
  noMask.mask.clear();
  EXPECT_EQ(configureInterface(kTun, ip, noMask).error().message(), "missing network mask for interface configuration");
  EXPECT_TRUE(configureInterface(kTun, Addr(), net)) << "nothing to do without an address";

  auto [ip6, net6] = *parseCIDR("fd99::2/64");
  EXPECT_EQ(osConfigureInterface(kTun, ip6, net).error().message(), "interface address fd99::2 is not IPv4");
  ASSERT_TRUE(configureAdditionalAddress(kTun, ip6, net6));
  EXPECT_EQ(env.net.addresses(tun).size(), 2u);
  ASSERT_TRUE(configureInterface(kTun, ip, net));
  EXPECT_EQ(env.net.addresses(tun).size(), 1u) << "the IPv4 step replaces every address";
  auto mapped = parseCIDR("::ffff:10.0.0.2/120");
  EXPECT_EQ(configureAdditionalAddress(kTun, mapped->first, mapped->second).error().message(),
            "invalid IPv6 interface address ::ffff:10.0.0.2");
}

TEST(RouteHelpers, TextsAndNextHops) {
  EXPECT_TRUE(isDefaultCIDR("0.0.0.0/0"));
  EXPECT_TRUE(isDefaultCIDR("::/0"));
  EXPECT_FALSE(isDefaultCIDR("0.0.0.0/1"));
  EXPECT_FALSE(isDefaultCIDR("0::/0"));
  EXPECT_EQ(unspecifiedNextHop(*Prefix::parse("10.0.0.0/8")).str(), "0.0.0.0");
  EXPECT_EQ(unspecifiedNextHop(*Prefix::parse("::ffff:10.0.0.0/104")).str(), "0.0.0.0");
  EXPECT_EQ(unspecifiedNextHop(Prefix()).str(), "0.0.0.0");
  EXPECT_EQ(unspecifiedNextHop(*Prefix::parse("fd00::/8")).str(), "::");
  EXPECT_EQ(hostPrefix("10.0.0.1")->str(), "10.0.0.1/32");
  EXPECT_EQ(hostPrefix("fd00::1")->str(), "fd00::1/128");
  EXPECT_EQ(hostPrefix("10.0.0.0/8")->str(), "10.0.0.0/8");
  EXPECT_TRUE(hostPrefix("name").error().message().starts_with("parse \"name\": "));
}

}  // namespace
}  // namespace torvane::wg
