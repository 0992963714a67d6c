// Applying the control plane's configuration to a WireGuard manager over the tunnel layer's
// in-memory device and routing table.
#include <gtest/gtest.h>

#include <thread>

#include "internal/daemon/test_support.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::eventually;
using testing::RuntimeFixture;

constexpr const char* kIface = "tvn-apply";

std::string newPublicKey() { return wg::keyString(*wg::publicKeyOf(*wg::generatePrivateKey())); }

api::PeerConfig gateway(const std::string& id, const std::string& tunnel, std::vector<std::string> allowed = {}) {
  api::PeerConfig p;
  p.ID = id;
  p.Name = id;
  p.PublicKey = newPublicKey();
  p.Endpoint = "192.0.2." + tunnel.substr(tunnel.rfind('.') + 1) + ":51820";
  p.TunnelAddress = tunnel;
  p.AllowedIPs = std::move(allowed);
  p.Keepalive = 25;
  return p;
}

// A gateway behind the public address 198.51.100.2 with a host candidate in 192.168.7.0/24.
std::shared_ptr<api::ConfigResponse> gatewayBehindPublicAddress() {
  api::PeerConfig gw = gateway("gw-1", "10.100.0.1", {"10.10.0.0/16"});
  gw.Endpoint = "198.51.100.2:51820";
  gw.Candidates = {{"198.51.100.2", 51820, "udp", "srflx"}, {"192.168.7.2", 51820, "udp", "host"}};
  auto cfg = std::make_shared<api::ConfigResponse>();
  cfg->Peers = {gw};
  return cfg;
}

api::SmartServiceRoute service(const std::string& id, const std::string& cidr, std::vector<std::string> gateways) {
  api::SmartServiceRoute r;
  r.ServiceID = id;
  r.Name = id;
  r.CIDR = cidr;
  for (const auto& g : gateways) r.Gateways.push_back({g, 1, "healthy", 12});
  return r;
}

// A gate the kill switch holds an apply at, where it allows the gateways' endpoints.
class GatedKillSwitch final : public KillSwitch {
 public:
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::atomic<bool> open{false};
  std::atomic<int> updates{0};
  // Called with the endpoints each time the rule is made.
  std::function<void(const std::vector<std::string>&)> onUpdate;
  Status Disable() override { return ok(); }
  Status Enable() override { return ok(); }
  bool IsEnabled() override { return false; }
  std::vector<std::string> ResolvedControlPlaneIPs() override { return {}; }
  void SetControlPlaneHost(const std::string&) override {}
  void SetTunnelInterface(const std::string&) override {}
  Status UpdateControlPlaneIPs(const std::vector<std::string>&) override { return ok(); }
  Status UpdateSignInPageIPs(const std::vector<std::string>&) override { return ok(); }
  Status UpdateEgressTunnel(const std::string&, const std::vector<std::string>&, uint16_t) override {
    return ok();
  }
  Status UpdateGatewayEndpoints(const std::vector<std::string>& ips) override {
    updates++;
    if (onUpdate) onUpdate(ips);
    if (hold.exchange(false)) {
      held = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ok();
  }
};

class ApplyConfigTest : public RuntimeFixture {
 protected:
  wg::testenv::FakeEnv env;
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<wg::Manager> mgr;

  void SetUp() override {
    RuntimeFixture::SetUp();
    writeConfig();
    useRuntime(killSwitch);
  }
  void TearDown() override {
    if (mgr) (void)mgr->Close();
  }
  void useRuntime(std::shared_ptr<KillSwitch> ks) {
    Services s = services();
    s.killSwitch = std::move(ks);
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
    auto built = wg::NewManagerDualStack(kIface, "", "100.64.0.2/32", "", 0, logger);
    ASSERT_TRUE(built) << built.error().message();
    mgr = *built;
    ASSERT_TRUE(mgr->Setup());
  }

  // The device's peers by gateway key, each with its allowed IPs.
  std::map<std::string, std::vector<std::string>> devicePeers() {
    std::map<std::string, std::vector<std::string>> out;
    auto dev = env.client->device(kIface);
    EXPECT_TRUE(dev);
    if (!dev) return out;
    for (const auto& p : dev->peers) {
      auto& ips = out[wg::keyString(p.publicKey)];
      for (const auto& a : p.allowedIPs) ips.push_back(a.str());
      std::sort(ips.begin(), ips.end());
    }
    return out;
  }
  bool routed(const std::string& cidr) { return env.net.hasRoute(cidr, env.ifindex(kIface)); }
  Result<std::shared_ptr<const api::ConfigResponse>> apply(const api::ConfigResponse& cfg) {
    return access(rt).applyConfig(mgr, std::make_shared<api::ConfigResponse>(cfg));
  }
};

TEST_F(ApplyConfigTest, ApplyMovesPeersAndRoutes) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", {"10.10.0.0/16"});
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2");
  api::PeerConfig gw3 = gateway("gw-3", "10.100.0.3");
  gw2.Candidates = {{"198.51.100.2", 51820, "udp", "srflx"}, {"192.168.7.2", 51820, "udp", "host"}};

  // Legacy routing: one gateway with its own range.
  api::ConfigResponse first;
  first.Peers = {gw1};
  first.AllowedRoutes = {"10.99.0.0/16"};
  ASSERT_TRUE(apply(first));
  EXPECT_EQ(devicePeers(), (std::map<std::string, std::vector<std::string>>{
                               {gw1.PublicKey, {"10.10.0.0/16", "10.100.0.1/32"}}}));
  EXPECT_TRUE(routed("10.10.0.0/16"));

  // A second gateway and service routes: ranges move to the gateway each route chose.
  api::ConfigResponse second;
  second.Peers = {gw1, gw2};
  second.STUNServers = {"203.0.113.5:3478", "stun.example:3478", "[2001:db8::5]:3478"};
  second.ServiceRoutes = {service("svc-a", "10.10.0.0/16", {"gw-9", "gw-2"}),
                          service("svc-b", "10.20.0.0/16", {"gw-1"}),
                          service("svc-c", "10.30.0.0/16", {"gw-9"})};
  auto applied = apply(second);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(devicePeers(), (std::map<std::string, std::vector<std::string>>{
                               {gw1.PublicKey, {"10.100.0.1/32", "10.20.0.0/16"}},
                               {gw2.PublicKey, {"10.10.0.0/16", "10.100.0.2/32"}}}));
  EXPECT_TRUE(routed("10.10.0.0/16"));
  EXPECT_TRUE(routed("10.20.0.0/16"));
  EXPECT_FALSE(routed("10.30.0.0/16"));
  EXPECT_TRUE(lines->contains("no available gateway for service"));
  // The gateway is reached at its public candidate; the kill switch lets both endpoints out.
  EXPECT_EQ((*applied)->Peers[1].Endpoint, "198.51.100.2:51820");
  {
    std::lock_guard lock(killSwitch->mu);
    auto eps = killSwitch->gatewayEndpoints;
    std::sort(eps.begin(), eps.end());
    EXPECT_EQ(eps, (std::vector<std::string>{"192.0.2.1", "198.51.100.2"}));
  }

  // An exit policy that requires an exit gateway the peers do not list: it joins with the
  // default routes.
  api::ConfigResponse third = second;
  third.Exit = std::make_shared<api::ExitConfig>();
  third.Exit->Mode = "require";
  third.Exit->Gateways = {gw3};
  ASSERT_TRUE(apply(third));
  auto peers = devicePeers();
  ASSERT_EQ(peers.count(gw3.PublicKey), 1u);
  EXPECT_EQ(peers[gw3.PublicKey], (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  auto s = rt->Snapshot();
  EXPECT_EQ(s.ExitNodeID, "gw-3");
  EXPECT_EQ(s.ExitNodeStatus, "connected");

  // Back to one gateway: the others and their ranges are gone.
  ASSERT_TRUE(apply(first));
  EXPECT_EQ(devicePeers().size(), 1u);
  EXPECT_FALSE(routed("10.20.0.0/16"));
}

TEST_F(ApplyConfigTest, InvalidInspectionTrustChangesNothing) {
  api::ConfigResponse good;
  good.Peers = {gateway("gw-1", "10.100.0.1", {"10.10.0.0/16"})};
  ASSERT_TRUE(apply(good));
  auto before = devicePeers();

  api::ConfigResponse bad;
  bad.Peers = {gateway("gw-2", "10.100.0.2", {"10.20.0.0/16"})};
  bad.WebProxy = std::make_shared<api::WebProxyConfig>();
  bad.WebProxy->Enabled = true;
  bad.WebProxy->TLSInspectionCA = "not a certificate";
  auto r = apply(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("validate SWG TLS inspection trust: ")) << r.error().message();
  EXPECT_EQ(devicePeers(), before);
  EXPECT_EQ(access(rt).lastAPIConfig()->Peers[0].ID, "gw-1");
}

// A section whose proxy is off and that publishes no active root still names roots that the
// trust policy would install (a first root that is still pending): it is checked too.
TEST_F(ApplyConfigTest, InspectionTrustIsCheckedWithTheProxyOff) {
  struct Case {
    const char* name;
    std::string mode;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"inspection on, nothing recorded", "selective", ""},
      {"inspection on, unknown state", "all_except_list", "bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::ConfigResponse bad;
    bad.Peers = {gateway("gw-1", "10.100.0.1", {"10.10.0.0/16"})};
    bad.WebProxy = std::make_shared<api::WebProxyConfig>();
    bad.WebProxy->Enabled = false;
    bad.WebProxy->TLSInspectionMode = c.mode;
    bad.WebProxy->TLSInspectionTrustState = c.state;
    bad.WebProxy->TLSInspectionPendingCA = "not a certificate";
    bad.WebProxy->TLSInspectionPendingCAFingerprint = "sha256:00";
    bad.WebProxy->TLSInspectionPendingCAGeneration = 1;
    auto r = apply(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("validate SWG TLS inspection trust: ")) << r.error().message();
    EXPECT_TRUE(trust->applied.empty()) << "nothing reaches the trust store";
  }
}

TEST_F(ApplyConfigTest, ReadersKeepTheRecordTheyTookWhileTheApplyPublishesItsOwn) {
  // The agent shares its public address with the gateway, which has a host candidate on our
  // network: the apply reaches it there, on its own copy of the record.
  testing::ScopedSeam<std::vector<platform::Prefix>()> nets{
      seams->physicalIPv4Nets, [] { return std::vector<platform::Prefix>{*platform::Prefix::parse("192.168.7.0/24")}; }};
  access(rt).setPublicIP("198.51.100.2");
  auto given = gatewayBehindPublicAddress();

  ASSERT_TRUE(access(rt).applyConfig(mgr, given));
  auto cached = access(rt).lastAPIConfig();
  ASSERT_TRUE(cached);
  EXPECT_EQ(given->Peers[0].Endpoint, "198.51.100.2:51820") << "the given record was changed";
  EXPECT_EQ(cached->Peers[0].Endpoint, "192.168.7.2:51820");
  EXPECT_EQ(rt->GetLastConfig(), cached);

  // The addresses differ again: a re-apply of the cached record moves the gateway back to its
  // public address, while the record taken before keeps the LAN endpoint.
  access(rt).setPublicIP("203.0.113.9");
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.engineRunning = true;
    r.wgMgr = mgr;
  }
  ASSERT_TRUE(rt->exitRouting().ReapplyExitConfig());
  EXPECT_EQ(cached->Peers[0].Endpoint, "192.168.7.2:51820");
  EXPECT_EQ(access(rt).lastAPIConfig()->Peers[0].Endpoint, "198.51.100.2:51820");
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.engineRunning = false;
    r.wgMgr = nullptr;
  }
}

// The overrides see the computer's own networks as the network monitor lists them: a host
// candidate counts only inside a physical interface's network, never inside the tunnel's.
TEST_F(ApplyConfigTest, LANEndpointOverridesSeeThePhysicalNetworks) {
  auto iface = [](std::string name, std::string prefix) {
    return platform::NetInterface{std::move(name), true, false, {*platform::Prefix::parse(prefix)}};
  };
  struct Case {
    const char* name;
    std::vector<platform::NetInterface> ifaces;
    const char* endpoint;
  };
  const std::vector<Case> cases = {
      {"the host candidate on the LAN", {iface("lan0", "192.168.7.20/24")}, "192.168.7.2:51820"},
      {"only the tunnel holds that network", {iface("tvn0", "192.168.7.20/24"), iface("lan0", "10.1.1.5/24")},
       "198.51.100.2:51820"},
  };
  access(rt).setPublicIP("198.51.100.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedOverride<Result<std::vector<platform::NetInterface>>()> list{
        netmon::netInterfacesFn, [&] { return Result<std::vector<platform::NetInterface>>(c.ifaces); }};
    ASSERT_TRUE(access(rt).applyConfig(mgr, gatewayBehindPublicAddress()));
    EXPECT_EQ(access(rt).lastAPIConfig()->Peers[0].Endpoint, c.endpoint);
  }
}

// A raised switch lets a gateway's handshake out only once its endpoint is allowed: the
// device must not meet a peer whose endpoint the switch does not allow yet.
TEST_F(ApplyConfigTest, TheSwitchAllowsTheEndpointsBeforeTheDeviceMeetsThePeers) {
  auto gate = std::make_shared<GatedKillSwitch>();
  useRuntime(gate);
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", {"10.10.0.0/16"});
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2", {"10.20.0.0/16"});
  std::vector<std::pair<std::vector<std::string>, size_t>> seen;  // endpoints, peers on the device then
  gate->onUpdate = [&](std::vector<std::string> ips) {
    std::sort(ips.begin(), ips.end());
    seen.emplace_back(std::move(ips), devicePeers().size());
  };
  api::ConfigResponse first;
  first.Peers = {gw1};
  ASSERT_TRUE(apply(first));
  api::ConfigResponse second;
  second.Peers = {gw1, gw2};
  ASSERT_TRUE(apply(second));
  using Seen = std::vector<std::pair<std::vector<std::string>, size_t>>;
  EXPECT_EQ(seen, (Seen{{{"192.0.2.1"}, 0u}, {{"192.0.2.1", "192.0.2.2"}, 1u}}));
}

TEST_F(ApplyConfigTest, AppliesRunOneAtATime) {
  auto gate = std::make_shared<GatedKillSwitch>();
  useRuntime(gate);
  api::ConfigResponse first;
  first.Peers = {gateway("gw-1", "10.100.0.1", {"10.10.0.0/16"})};
  api::ConfigResponse second;
  second.Peers = {gateway("gw-2", "10.100.0.2", {"10.20.0.0/16"})};
  ASSERT_TRUE(apply(first));

  // A reload of the second record is held half-way; an exit-node change re-applies the
  // cached record meanwhile.
  gate->hold = true;
  std::thread reload([&] { EXPECT_TRUE(apply(second)); });
  ASSERT_TRUE(eventually([&] { return gate->held.load(); }));
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.engineRunning = true;
    r.wgMgr = mgr;
  }
  std::atomic<bool> reapplied{false};
  std::thread exitChange([&] {
    EXPECT_TRUE(rt->exitRouting().ReapplyExitConfig());
    reapplied = true;
  });
  // It waits for the reload rather than running inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reapplied.load());
  EXPECT_EQ(gate->updates, 2);
  gate->open = true;
  reload.join();
  exitChange.join();
  EXPECT_EQ(gate->updates, 3);
  // It re-applied what the reload published: device and cached record agree.
  const auto cached = access(rt).lastAPIConfig();
  EXPECT_EQ(cached->Peers[0].ID, "gw-2");
  EXPECT_EQ(devicePeers().count(cached->Peers[0].PublicKey), 1u);
  EXPECT_EQ(devicePeers().size(), 1u);
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.engineRunning = false;
    r.wgMgr = nullptr;
  }
}

// The control plane's addresses that get bypass host routes from the first connect: the
// raised kill switch's when it has them, else the URL's host resolved (a literal as it is,
// loopback included), none when it cannot be resolved.
TEST_F(ApplyConfigTest, ControlPlaneBypassAddressesComeFromTheURL) {
  ScopedOverride<Result<std::vector<std::string>>(const Context&, const std::string&)> lookup{
      killswitch::lookupHostFn, [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
        if (host == "cp.example.test") return std::vector<std::string>{"203.0.113.7", "203.0.113.8"};
        return failf("lookup {}: no such host", host);
      }};
  struct Case {
    std::string name, url;
    std::vector<std::string> switchIPs, want;
  };
  const std::vector<Case> cases = {
      {"host name", "https://cp.example.test:8443/v1", {}, {"203.0.113.7", "203.0.113.8"}},
      {"loopback literal", "https://127.0.0.1:8443", {}, {"127.0.0.1"}},
      {"IPv4 literal", "https://198.51.100.9", {}, {"198.51.100.9"}},
      {"the raised switch's own", "https://cp.example.test", {"198.51.100.4"}, {"198.51.100.4"}},
      {"unresolvable host", "https://nowhere.example.test", {}, {}},
      {"no URL", "", {}, {}},
  };
  for (const auto& c : cases) {
    killSwitch->setResolvedControlPlaneIPs(c.switchIPs);
    config::Config cfg;
    cfg.ControlPlane.URL = c.url;
    EXPECT_EQ(access(rt).resolveControlPlaneIPsForManager(cfg), c.want) << c.name;
  }
}

// An exit policy that stops offering any exit gateway takes the default routes away; the
// status must not keep naming the old exit as connected.
TEST_F(ApplyConfigTest, AnExitPolicyWithoutGatewaysClearsTheExitStatus) {
  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-1", "10.100.0.1", {"10.10.0.0/16"})};
  api::PeerConfig exitGw = gateway("ex-1", "10.100.0.9");
  cfg.Exit = std::make_shared<api::ExitConfig>();
  cfg.Exit->Mode = "require";
  cfg.Exit->Gateways = {exitGw};
  auto exitRouted = [&] {
    for (const auto& [key, allowed] : devicePeers()) {
      if (std::find(allowed.begin(), allowed.end(), "0.0.0.0/0") != allowed.end()) return true;
    }
    return false;
  };
  ASSERT_TRUE(apply(cfg));
  ASSERT_TRUE(exitRouted());
  auto s = rt->Snapshot();
  ASSERT_EQ(s.ExitNodeID, "ex-1");
  ASSERT_EQ(s.ExitNodeStatus, "connected");

  for (const bool withSection : {true, false}) {
    SCOPED_TRACE(withSection ? "require without gateways" : "no exit section");
    ASSERT_TRUE(apply(cfg));
    ASSERT_EQ(rt->Snapshot().ExitNodeStatus, "connected");
    api::ConfigResponse none = cfg;
    if (withSection) {
      none.Exit = std::make_shared<api::ExitConfig>(*cfg.Exit);
      none.Exit->Gateways.clear();
    } else {
      none.Exit = nullptr;
    }
    ASSERT_TRUE(apply(none));
    EXPECT_FALSE(exitRouted());
    s = rt->Snapshot();
    EXPECT_EQ(s.ExitNodeID, "");
    EXPECT_EQ(s.ExitNodeRegion, "");
    EXPECT_EQ(s.ExitEgressIP, "");
    EXPECT_EQ(s.ExitNodeStatus, "disabled");
  }
}

TEST(ApplyHelpers, EndpointChoiceAndTunnelPrefixes) {
  api::PeerConfig gw;
  gw.Endpoint = "192.168.7.2:51820";
  gw.Candidates = {{"192.168.7.2", 51820, "udp", "host"}, {"10.0.0.9", 51820, "tcp", "relay"}};
  // A configured endpoint that is one of the gateway's own host candidates, without a public
  // candidate, is never overridden.
  EXPECT_EQ(directPublicEndpoint(gw), "");
  EXPECT_TRUE(isHostCandidateEndpoint("192.168.7.2:51820", gw));
  EXPECT_TRUE(isDirectGatewayEndpoint("192.168.7.2:51820", gw));
  EXPECT_FALSE(isDirectGatewayEndpoint("10.0.0.9:51820", gw));
  EXPECT_FALSE(isDirectGatewayEndpoint("", gw));

  struct Case {
    std::string address, cidr, want;
  };
  for (const auto& c : std::vector<Case>{{"fd00::2", "", "fd00::2/128"},
                                         {" fd00::2/64 ", "", "fd00::2/64"},
                                         {"fd00::2", " fd00::/48 ", "fd00::/48"},
                                         {"", "", ""}}) {
    EXPECT_EQ(tunnelIPv6CIDR(c.address, c.cidr), c.want) << c.address << " " << c.cidr;
  }
}

}  // namespace
}  // namespace torvane::daemon
