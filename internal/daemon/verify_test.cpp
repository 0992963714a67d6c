// Post-connect verification: which checks run, the IPv6 leak test, self-heal, fail-closed and
// its lifting, and what the status records.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "internal/daemon/test_support.hpp"
#include "internal/wg/routes.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::RuntimeFixture;

constexpr const char* kTun = "tvn0";

platform::NetInterface iface(std::string name, bool up, std::vector<std::string> addrs) {
  platform::NetInterface ifc;
  ifc.name = std::move(name);
  ifc.up = up;
  for (const auto& a : addrs) ifc.addrs.push_back(*platform::Prefix::parse(a));
  return ifc;
}

std::vector<std::string> names(const std::vector<connCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.name);
  return out;
}

class VerifyTest : public RuntimeFixture {
 protected:
  // The routing table as (prefix, interface) pairs and the interface list the checks read.
  std::set<std::pair<std::string, std::string>> routes;
  Result<std::vector<platform::NetInterface>> interfaces = std::vector<platform::NetInterface>{};
  ScopedOverride<bool(const std::string&, const std::string&)> routeHook{
      routeOnInterfaceFn(), [this](const std::string& cidr, const std::string& ifc) {
        return routes.contains({cidr, ifc});
      }};
  ScopedOverride<Result<std::vector<platform::NetInterface>>()> ifaceHook{verifyInterfacesFn(),
                                                                          [this] { return interfaces; }};
  std::shared_ptr<Runtime> rt;
  api::ConfigResponse cfg;

  void SetUp() override {
    RuntimeFixture::SetUp();
    rt = newRuntime();
    access(rt).locked().status.Connected = true;
  }

  void routeOnTunnel(std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes) routes.insert({p, kTun});
  }
  void setExitStatus(const std::string& s) { access(rt).locked().exitNodeStatus = s; }
  void enforceKillSwitch(const std::string& value) {
    auto p = std::make_shared<api::DevicePolicy>();
    p->KillSwitch = value;
    access(rt).locked().devicePolicy = p;
  }
  ipc::StatusResult snap() { return rt->Snapshot(); }
};

TEST_F(VerifyTest, TheChecksPresentDependOnTheTunnelsShape) {
  struct Case {
    const char* name;
    std::string exitStatus;
    std::string farway;
    bool splitRoutedOnTunnel;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"connected", "route", "ipv6", "compliance"};
  const std::vector<Case> cases = {
      {"split tunnel", "", "", false, {"connected", "compliance"}},
      {"exit disabled", "disabled", "inactive", false, {"connected", "compliance"}},
      {"split tunnel carrying the default route", "", "", true, {"connected", "ipv6", "compliance"}},
      {"exit connected", "connected", "", false, all},
      {"exit degraded", "degraded", "", true, all},
      {"exit blackholed", "blackholed", "", false, all},
      {"Farway active", "", "active", false, all},
      {"Farway required", "", "required", false, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes.clear();
    if (c.splitRoutedOnTunnel) routeOnTunnel({"0.0.0.0/1", "128.0.0.0/1"});
    {
      auto r = access(rt).locked();
      r.exitNodeStatus = c.exitStatus;
      r.status.FarwayPolicyState = c.farway;
    }
    EXPECT_EQ(names(access(rt).runConnectionChecks()), c.want);
  }
}

TEST_F(VerifyTest, ASplitTunnelThatPassesIsVerified) {
  access(rt).verifyConnection(cfg, "connected||");
  auto s = snap();
  EXPECT_EQ(s.ComplianceState, "verified");
  EXPECT_TRUE(s.VerificationIssues.empty());
  EXPECT_FALSE(s.FailClosed);
  EXPECT_EQ(s.LastVerifiedAt, text::formatRFC3339(clock.now()));
  EXPECT_TRUE(lines->contains("connection verified reason=connected||"));
  EXPECT_FALSE(lines->contains("self-healing"));
}

TEST_F(VerifyTest, AnExitWithAMissingHalfFailsClosedUntilAVerificationPasses) {
  for (const std::string policy : {"", "enforce_on"}) {
    SCOPED_TRACE("kill switch policy \"" + policy + "\"");
    rt = newRuntime();
    access(rt).locked().status.Connected = true;
    enforceKillSwitch(policy);
    killSwitch->enabled = policy == "enforce_on";
    setExitStatus("connected");
    routes.clear();
    routeOnTunnel({"0.0.0.0/1"});  // 128.0.0.0/1 missing

    access(rt).verifyConnection(cfg, "exit");
    EXPECT_TRUE(killSwitch->IsEnabled());
    auto s = snap();
    EXPECT_EQ(s.ComplianceState, "non_compliant");
    EXPECT_TRUE(s.FailClosed);
    EXPECT_EQ(s.VerificationIssues,
              std::vector<std::string>{
                  "route: full tunnel required (exit/Farway) but internet traffic is egressing off-tunnel"});
    EXPECT_TRUE(access(rt).locked().failClosedEngaged);
    EXPECT_TRUE(lines->contains("traffic leak persists after self-heal; failing closed reason=exit"));

    routeOnTunnel({"128.0.0.0/1"});
    access(rt).verifyConnection(cfg, "exit again");
    s = snap();
    EXPECT_EQ(s.ComplianceState, "verified");
    EXPECT_FALSE(s.FailClosed);
    EXPECT_FALSE(access(rt).locked().failClosedEngaged);
    EXPECT_EQ(killSwitch->IsEnabled(), policy == "enforce_on");
  }
}

TEST_F(VerifyTest, IPv6LeaksOnlyThroughGlobalAddressesOffTheTunnel) {
  struct Case {
    const char* name;
    std::vector<platform::NetInterface> ifaces;
    bool v6SplitOnTunnel;
    bool leak;
  };
  const std::vector<Case> cases = {
      {"link-local and unique-local only",
       {iface("eth0", true, {"192.168.1.5/24", "fe80::1/64", "fd00::5/64", "fc12::1/64"})}, false, false},
      {"global on a physical interface", {iface("eth0", true, {"2001:db8::5/64"})}, false, true},
      {"global, IPv6 split default on the tunnel", {iface("eth0", true, {"2001:db8::5/64"})}, true, false},
      {"global on the tunnel itself", {iface(kTun, true, {"2001:db8::9/128"})}, false, false},
      {"global on an interface that is down", {iface("wlan0", false, {"2001:db8::5/64"})}, false, false},
      {"IPv4-mapped and loopback", {iface("lo", true, {"::1/128"}), iface("eth0", true, {"::ffff:192.0.2.1/128"})},
       false, false},
  };
  setExitStatus("connected");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes.clear();
    routeOnTunnel({"0.0.0.0/1", "128.0.0.0/1"});
    if (c.v6SplitOnTunnel) routeOnTunnel({"::/1", "8000::/1"});
    interfaces = c.ifaces;
    EXPECT_EQ(ipv6RoutedOffTunnel(kTun), c.leak);
    auto checks = access(rt).runConnectionChecks();
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[2].ok, !c.leak);
    EXPECT_EQ(checks[2].detail, c.leak ? "IPv6 internet traffic can egress off-tunnel (leak)" : "");
  }
  // An interface list that cannot be read finds no leak.
  routes.clear();
  interfaces = fail("netlink: permission denied");
  EXPECT_FALSE(hasLeakCapableIPv6OffTunnel(kTun));
}

TEST(IsLeakCapableV6, OnlyGlobalUnicastOutsideUniqueLocal) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"2001:db8::1", true},  {"2a00:1450::1", true}, {"fe80::1", false}, {"fd00::1", false},
      {"fc00::1", false},     {"::1", false},         {"::", false},      {"ff02::1", false},
      {"192.0.2.1", false},   {"::ffff:192.0.2.1", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(isLeakCapableV6(*platform::Addr::parse(text)), want) << text;
  }
}

TEST_F(VerifyTest, AKillSwitchUpAgainstThePolicyIsLoweredByTheSelfHeal) {
  enforceKillSwitch("");
  killSwitch->enabled = true;
  access(rt).verifyConnection(cfg, "k");
  EXPECT_FALSE(killSwitch->IsEnabled());
  EXPECT_TRUE(lines->contains(
      "connection verification failed; self-healing reason=k issues=\"compliance: kill switch state does not match "
      "device policy\""));
  EXPECT_TRUE(lines->contains("connection verification passed after self-heal reason=k"));
  EXPECT_EQ(snap().ComplianceState, "verified");
}

TEST_F(VerifyTest, AnEnforcedKillSwitchThatCannotBeRaisedLeavesTheConnectionNonCompliant) {
  enforceKillSwitch("enforce_on");
  killSwitch->enableError = Error("nft: operation not permitted");
  access(rt).verifyConnection(cfg, "k");
  EXPECT_EQ(calls->count("killswitch.enable"), 1u);
  auto s = snap();
  EXPECT_EQ(s.ComplianceState, "non_compliant");
  EXPECT_EQ(s.VerificationIssues,
            std::vector<std::string>{"compliance: kill switch state does not match device policy"});
  EXPECT_FALSE(s.FailClosed);
  EXPECT_TRUE(lines->contains("connection non-compliant after self-heal (keeping connectivity; not failing closed)"));
  EXPECT_EQ(calls->count("engine.stop"), 0u);
}

TEST_F(VerifyTest, WhileFailClosedTheRaisedSwitchIsCompliantAndNotLowered) {
  {
    auto r = access(rt).locked();
    r.failClosedEngaged = true;
    r.failClosedShown = true;
    r.status.Connected = false;  // fails, so the self-heal runs
  }
  enforceKillSwitch("");
  killSwitch->enabled = true;
  access(rt).verifyConnection(cfg, "k");
  EXPECT_EQ(calls->count("killswitch.disable"), 1u) << "only the lift, after the self-heal kept it";
  auto s = snap();
  EXPECT_EQ(s.VerificationIssues, std::vector<std::string>{"connected: no gateway has an active handshake"});
  EXPECT_FALSE(s.FailClosed);
  EXPECT_TRUE(lines->contains("fail-closed lifted: connection verified, kill switch released"));
}

TEST_F(VerifyTest, FailClosedIsMarkedOnlyWhenTheKillSwitchIsUp) {
  killSwitch->enableError = Error("nft: operation not permitted");
  access(rt).failClosed();
  EXPECT_FALSE(access(rt).locked().failClosedEngaged);
  EXPECT_TRUE(lines->contains("fail-closed: could not engage kill switch error=\"nft: operation not permitted\""));

  killSwitch->enableError.reset();
  access(rt).failClosed();
  EXPECT_TRUE(access(rt).locked().failClosedEngaged);
  EXPECT_TRUE(lines->contains("fail-closed: kill switch engaged to prevent leak until connection verifies"));
  // Already up: marked again without another raise.
  access(rt).failClosed();
  EXPECT_EQ(calls->count("killswitch.enable"), 2u);
}

// The verification changes the kill switch only through the engine's control of it: a
// lowering that leaves rules is shown and tried again, a failed raise of an enforced switch is
// shown and retried, as any other.
TEST_F(VerifyTest, TheVerificationChangesTheSwitchThroughItsControl) {
  const testing::refusedSwitchChange cases[] = {
      {"the self-heal lowers a switch the policy does not enforce",
       [&] {
         enforceKillSwitch("");
         killSwitch->enabled = true;
         access(rt).verifyConnection(cfg, "k");
       },
       true},
      {"a verification that passes lifts fail-closed",
       [&] {
         {
           auto r = access(rt).locked();
           r.failClosedEngaged = true;
           r.failClosedShown = true;
         }
         enforceKillSwitch("");
         killSwitch->enabled = true;
         access(rt).verifyConnection(cfg, "k");
       },
       true},
      {"fail-closed raises an enforced switch",
       [&] {
         enforceKillSwitch("enforce_on");
         access(rt).failClosed();
       },
       false},
      {"the self-heal raises an enforced switch",
       [&] {
         enforceKillSwitch("enforce_on");
         access(rt).verifyConnection(cfg, "k");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    killSwitch = std::make_shared<testing::FakeKillSwitch>(calls);
    rt = newRuntime();
    access(rt).locked().status.Connected = true;
    killSwitch->refuseChanges();
    c.make();
    testing::expectRefusalShown(snap(), c.lowering);
  }
}

// The real route layer, over the tunnel layer's in-memory routing table.
TEST(InternetRoutedViaTunnel, ReadsTheRoutingTable) {
  wg::testenv::FakeEnv env;
  env.net.addInterface(kTun);
  EXPECT_FALSE(internetRoutedViaTunnel(kTun));
  ASSERT_TRUE(wg::osAddOnLinkRoute("0.0.0.0/1", kTun));
  EXPECT_FALSE(internetRoutedViaTunnel(kTun));
  ASSERT_TRUE(wg::osAddOnLinkRoute("128.0.0.0/1", kTun));
  EXPECT_TRUE(internetRoutedViaTunnel(kTun));
  EXPECT_FALSE(internetRoutedViaTunnel("tvn1")) << "no such interface";
}

}  // namespace
}  // namespace torvane::daemon
