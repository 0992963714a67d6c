#include <gtest/gtest.h>

#include "internal/daemon/runtime.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::FakeDNSProxy;
using testing::RuntimeFixture;

std::string keyB64(uint8_t b) {
  wg::Key k{};
  k.fill(b);
  return wg::keyString(k);
}

api::PeerConfig gw(std::string id, uint8_t key, std::string endpoint, std::string tunnel, std::string tunnel6 = "") {
  api::PeerConfig p;
  p.ID = std::move(id);
  p.Name = p.ID + " name";
  p.PublicKey = keyB64(key);
  p.Endpoint = std::move(endpoint);
  p.TunnelAddress = std::move(tunnel);
  p.TunnelIPv6 = std::move(tunnel6);
  p.Region = "eu-west-1";
  p.Keepalive = 25;
  return p;
}

// Holds gateways dead on request and reports stored latencies.
class DeadSupervisor final : public failover::Supervisor {
 public:
  DeadSupervisor() : Supervisor(std::chrono::seconds(30), failover::DefaultFailoverThresholds()) {}
  std::set<std::string> dead;
  bool IsGatewayForcedDead(const std::string& id) override { return dead.contains(id); }
};

TEST(PickExitFailoverTarget, RanksLiveHandshakesByLatency) {
  const TimePoint now = TimePoint{} + std::chrono::seconds(1'800'000'000);
  std::vector<api::PeerConfig> c = {gw("a", 1, "", ""), gw("b", 2, "", ""), gw("c", 3, "", "")};
  struct Case {
    const char* name;
    std::map<uint8_t, Duration> handshakeAge;  // by key byte; absent: never
    std::map<std::string, int64_t> latency;
    std::string exclude;
    std::set<std::string> dead;
    const char* want;
  } cases[] = {
      {"equal latencies: the first wins", {{1, 10s}, {2, 10s}}, {{"a", 40}, {"b", 40}}, "", {}, "a"},
      {"lowest latency wins", {{1, 10s}, {2, 10s}}, {{"a", 90}, {"b", 40}}, "", {}, "b"},
      {"stale is neither best nor fallback", {{1, 200s}}, {}, "", {}, "b"},
      {"exactly 180 s counts as live", {{3, 180s}}, {}, "", {}, "c"},
      {"excluded and dead are skipped", {{1, 5s}, {2, 5s}}, {}, "a", {"b"}, "c"},
      {"nothing eligible", {{1, 500s}, {2, 500s}, {3, 500s}}, {}, "", {}, ""},
  };
  for (const auto& k : cases) {
    std::map<std::string, TimePoint> hs;
    for (auto [b, age] : k.handshakeAge) hs[keyB64(b)] = now - age;
    auto latency = [&](const std::string& id) -> int64_t {
      auto it = k.latency.find(id);
      return it == k.latency.end() ? 0 : it->second;
    };
    auto dead = [&](const std::string& id) { return k.dead.contains(id); };
    EXPECT_EQ(pickExitFailoverTarget(c, k.exclude, hs, latency, dead, now), k.want) << k.name;
  }
}

TEST(EligibleExitCandidates, SectionThenEnabledPeers) {
  api::ConfigResponse cfg;
  cfg.Exit = std::make_shared<api::ExitConfig>();
  auto x1 = gw("x1", 1, "", ""), x2 = gw("x2", 2, "", ""), p1 = gw("p1", 3, "", ""), p2 = gw("p2", 4, "", "");
  x2.ExitCapable = true;  // capable but not enabled: not offered
  p1.ExitCapable = p1.ExitEnabled = true;
  cfg.Exit->Gateways = {x1, x2};
  cfg.Peers = {p2, p1};
  std::vector<std::string> ids;
  for (const auto& c : eligibleExitCandidates(cfg)) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"x1", "p1"}));
}

// A configuration with a service gateway, an ordinary peer, an exit-enabled peer and two
// exit gateways, and a Runtime whose WireGuard device knows all of them.
class ExitRoutingTest : public RuntimeFixture {
 protected:
  wg::testenv::FakeEnv env;
  std::shared_ptr<wg::Manager> mgr;
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<DeadSupervisor> sup = std::make_shared<DeadSupervisor>();
  api::ConfigResponse cfg;
  api::PeerConfig svc = gw("gw-s", 0x51, "198.51.100.5:51820", "10.100.0.5/32");
  api::PeerConfig plain = gw("gw-p", 0x52, "198.51.100.6:51820", "10.100.0.6/32");
  api::PeerConfig enabledPeer = gw("gw-e", 0x53, "198.51.100.7:51820", "10.100.0.7/32");
  api::PeerConfig x1 = gw("gw-x1", 0xe1, "203.0.113.1:51820", "10.100.0.1/32", "fd00::1/128");
  api::PeerConfig x2 = gw("gw-x2", 0xe2, "203.0.113.2", "10.100.0.2/32");

  void SetUp() override {
    RuntimeFixture::SetUp();
    enabledPeer.ExitCapable = enabledPeer.ExitEnabled = true;
    svc.AllowedIPs = {"10.20.0.0/16"};
    cfg.Peers = {svc, plain, enabledPeer};
    cfg.Exit = std::make_shared<api::ExitConfig>();
    cfg.Exit->Gateways = {x1, x2};

    auto m = wg::NewManagerDualStack("tvn0", "", "10.99.0.2/24", "", 0, env.logger);
    ASSERT_TRUE(m);
    mgr = *m;
    ASSERT_TRUE(mgr->Setup());
    std::map<std::string, wg::PeerConfig> device;
    for (const auto& p : {svc, plain, enabledPeer, x1, x2}) {
      device[p.PublicKey] = wg::PeerConfig{p.PublicKey, "", {p.TunnelAddress}, 0};
    }
    ASSERT_TRUE(mgr->SyncPeers(device));
    rt = newRuntime();
    auto r = access(rt).locked();
    r.wgMgr = mgr;
    r.failover = sup;
  }
  void handshake(const api::PeerConfig& p, Duration age) {
    env.devices["tvn0"]->setPeerStats(*wg::parseKey(p.PublicKey), clock.now() - age, 0, 0);
  }
  void noHandshake(const api::PeerConfig& p) {
    env.devices["tvn0"]->setPeerStats(*wg::parseKey(p.PublicKey), TimePoint{}, 0, 0);
  }
  void choose(const std::string& mode, bool enabled, const std::string& selected) {
    cfg.Exit->Mode = mode;
    auto r = access(rt).locked();
    r.exitNodeMode = mode;
    r.exitNodeEnabled = enabled;
    r.selectedExitNodeID = selected;
  }
  // The desired peer map as the routing step leaves it before the exit step.
  std::map<std::string, wg::PeerConfig> serviceRoutes() {
    return {{svc.PublicKey, wg::PeerConfig{svc.PublicKey, svc.Endpoint, {"10.20.0.0/16", "10.100.0.5/32"}, 25}}};
  }
  size_t retargetLogs() {
    return std::ranges::count_if(lines->lines(), [](const std::string& l) {
      return l.find("DNS proxy pre-retargeted for exit transition") != std::string::npos;
    });
  }
  // Public keys in desired that carry the default routes.
  std::vector<std::string> exitPeers(const std::map<std::string, wg::PeerConfig>& desired) {
    std::vector<std::string> out;
    for (const auto& [k, p] : desired) {
      if (std::ranges::count(p.AllowedIPs, "0.0.0.0/0") && std::ranges::count(p.AllowedIPs, "::/0")) out.push_back(k);
    }
    return out;
  }
};

TEST_F(ExitRoutingTest, DecidesWhichGatewayCarriesTheDefaultRoutes) {
  struct Case {
    const char* name;
    std::string mode;
    bool enabled;
    std::string selected;
    std::map<std::string, Duration> handshakes;  // by gateway id
    std::map<std::string, int64_t> latency;
    std::string wantExit;  // "" for none
    const char* wantStatus;
    const char* wantNotice;
  } cases[] = {
      {"optional, enabled, nothing selected", "optional", true, "", {}, {}, "", "disabled", ""},
      {"optional, selected but not enabled", "optional", false, "gw-x1", {}, {}, "", "disabled", ""},
      {"optional, selection no longer offered", "optional", true, "gw-gone", {}, {}, "", "disabled",
       "Selected exit node gw-gone is no longer available. Pick another exit node."},
      {"optional, an ordinary peer is never an exit", "optional", true, "gw-p", {}, {}, "", "disabled",
       "Selected exit node gw-p is no longer available. Pick another exit node."},
      {"optional, offered selection", "optional", true, "gw-x1", {}, {}, "gw-x1", "connected", ""},
      {"optional, a peer the policy marks exit-enabled", "optional", true, "gw-e", {}, {}, "gw-e", "connected", ""},
      {"require, offered selection beats a better rank", "require", false, "gw-x2", {{"gw-x1", 5s}}, {}, "gw-x2",
       "connected", ""},
      {"require, no selection: best ranked", "require", false, "", {{"gw-x1", 5s}, {"gw-x2", 5s}},
       {{"gw-x1", 80}, {"gw-x2", 20}}, "gw-x2", "connected", ""},
      {"require, no handshake anywhere: the first that never had one", "require", false, "", {}, {}, "gw-x1",
       "connected", ""},
      {"require, unknown selection falls back to the ranking", "require", false, "gw-gone", {{"gw-x2", 5s}}, {},
       "gw-x2", "connected", ""},
      {"require, an ordinary peer selected falls back to the ranking", "require", false, "gw-p", {{"gw-x2", 5s}}, {},
       "gw-x2", "connected", ""},
  };
  const std::map<std::string, api::PeerConfig> byID = {
      {"gw-x1", x1}, {"gw-x2", x2}, {"gw-e", enabledPeer}, {"gw-p", plain}, {"gw-s", svc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt = newRuntime();
    sup = std::make_shared<DeadSupervisor>();
    {
      auto r = access(rt).locked();
      r.wgMgr = mgr;
      r.failover = sup;
    }
    for (const auto& [id, p] : byID) noHandshake(p);
    for (const auto& [id, age] : c.handshakes) handshake(byID.at(id), age);
    for (const auto& [id, ms] : c.latency) sup->recordLatency(id, ms);
    choose(c.mode, c.enabled, c.selected);

    auto desired = serviceRoutes();
    access(rt).applyExitNode(cfg, desired);
    auto snap = rt->Snapshot();
    EXPECT_EQ(snap.ExitNodeStatus, c.wantStatus);
    EXPECT_EQ(snap.ExitSwitchNotice, c.wantNotice);
    EXPECT_EQ(desired.at(svc.PublicKey).AllowedIPs, (std::vector<std::string>{"10.20.0.0/16", "10.100.0.5/32"}));
    if (c.wantExit.empty()) {
      EXPECT_TRUE(exitPeers(desired).empty());
      EXPECT_EQ(desired.size(), 1u);
      EXPECT_EQ(snap.ExitNodeID, "");
      EXPECT_EQ(snap.ExitEgressIP, "");
      continue;
    }
    const api::PeerConfig& want = byID.at(c.wantExit);
    EXPECT_EQ(exitPeers(desired), std::vector<std::string>{want.PublicKey});
    EXPECT_EQ(desired.at(want.PublicKey),
              (wg::PeerConfig{want.PublicKey, want.Endpoint, {"0.0.0.0/0", "::/0"}, 25}));
    EXPECT_EQ(snap.ExitNodeID, c.wantExit);
    EXPECT_EQ(snap.ExitNodeRegion, "eu-west-1");
    EXPECT_EQ(snap.ExitEgressIP, want.Endpoint.substr(0, want.Endpoint.find(':')));
    EXPECT_EQ(access(rt).locked().exitDNSServer, gatewayResolverAddress(want));
  }
}

// In this build the local proxy cannot run, so the computer is pointed at the exit
// gateway's resolver directly; with no exit the choice falls back to a gateway's.
TEST_F(ExitRoutingTest, TheDNSChoiceFollowsTheExitResolver) {
  choose("optional", true, "gw-x1");
  auto desired = serviceRoutes();
  access(rt).applyExitNode(cfg, desired);
  access(rt).applyDNSConfigWithForce(logger, cfg, false);
  EXPECT_EQ(access(rt).locked().appliedDNSServer, "fd00::1");
  EXPECT_TRUE(lines->contains("DNS proxy failed to start; direct DNS requires an eligible gateway"));

  choose("optional", false, "");
  access(rt).locked().exitDNSServer.clear();  // as every apply starts
  desired = serviceRoutes();
  access(rt).applyExitNode(cfg, desired);
  access(rt).applyDNSConfigWithForce(logger, cfg, false);
  EXPECT_EQ(access(rt).locked().appliedDNSServer, "10.100.0.5");
}

TEST_F(ExitRoutingTest, AnExitThatAlsoServesRoutesKeepsThem) {
  cfg.Exit->Gateways = {svc};
  choose("require", false, "");
  auto desired = serviceRoutes();
  access(rt).applyExitNode(cfg, desired);
  EXPECT_EQ(desired.at(svc.PublicKey).AllowedIPs,
            (std::vector<std::string>{"10.20.0.0/16", "10.100.0.5/32", "0.0.0.0/0", "::/0"}));
  EXPECT_TRUE(lines->contains("added exit routes to existing service gateway gateway_id=gw-s gateway_name=\"gw-s name\""));
  EXPECT_TRUE(lines->contains("final_allowed_ips=10.20.0.0/16,10.100.0.5/32,0.0.0.0/0,::/0"));
}

TEST_F(ExitRoutingTest, ApplyingAnExitLiftsFailClosedUnlessThePolicyEnforcesTheKillSwitch) {
  for (const char* policy : {"", "enforce_on"}) {
    SCOPED_TRACE(policy);
    rt = newRuntime();
    {
      auto r = access(rt).locked();
      r.failClosedEngaged = true;
      r.devicePolicy = std::make_shared<api::DevicePolicy>();
      r.devicePolicy->KillSwitch = policy;
    }
    killSwitch->enabled = true;
    choose("optional", true, "gw-x1");
    auto desired = serviceRoutes();
    access(rt).applyExitNode(cfg, desired);
    EXPECT_FALSE(access(rt).locked().failClosedEngaged);
    EXPECT_EQ(killSwitch->enabled.load(), std::string(policy) == "enforce_on");
  }
}

TEST_F(ExitRoutingTest, ReapplyNeedsARunningEngineAndACachedConfiguration) {
  EXPECT_EQ(rt->exitRouting().ReapplyExitConfig().error().message(), "engine not running");
  access(rt).locked().engineRunning = true;
  EXPECT_EQ(rt->exitRouting().ReapplyExitConfig().error().message(), "no config cached");

  access(rt).locked().lastAPIConfig = std::make_shared<const api::ConfigResponse>(cfg);
  auto proxy = std::make_shared<FakeDNSProxy>(calls, "10.100.0.5", true);
  access(rt).locked().dnsProxy = proxy;
  choose("optional", true, "gw-x1");
  auto st = rt->exitRouting().ReapplyExitConfig();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(lines->contains("reapplying exit config after user change"));
  EXPECT_EQ(proxy->upstreams, (std::vector<std::string>{"fd00::1", "10.100.0.5"})) << "retargeted before the apply";
}

TEST_F(ExitRoutingTest, PreRetargetsTheDNSProxy) {
  struct Case {
    const char* name;
    std::string mode;
    bool enabled;
    std::string selected;
    std::string current;  // the proxy's upstream now
    std::vector<std::string> want;
    bool logged;
  } cases[] = {
      {"already on the next resolver", "optional", true, "gw-x1", "fd00::1", {"fd00::1"}, false},
      {"no upstream yet", "optional", true, "gw-x1", "", {"fd00::1"}, false},
      {"switching keeps the old one behind", "optional", true, "gw-x2", "fd00::1", {"10.100.0.2", "fd00::1"}, true},
      {"require without a selection takes the first exit", "require", false, "", "10.100.0.5",
       {"fd00::1", "10.100.0.5"}, true},
      {"exit off: a healthy gateway", "optional", false, "gw-x1", "fd00::1", {"10.100.0.5", "fd00::1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt = newRuntime();
    const size_t before = retargetLogs();
    auto proxy = std::make_shared<FakeDNSProxy>(calls, c.current, true);
    access(rt).locked().dnsProxy = proxy;
    choose(c.mode, c.enabled, c.selected);
    access(rt).preRetargetExitDNS(cfg);
    EXPECT_EQ(proxy->upstreams, c.want);
    EXPECT_EQ(retargetLogs() - before, c.logged ? 1u : 0u);
  }
}


// ---- automatic exit-node switch ----

class ExitFailoverTest : public ExitRoutingTest {
 protected:
  struct persisted {
    bool enabled;
    std::string id;
    bool automatic;
  };
  std::vector<persisted> stored;
  std::vector<std::string> hooked;

  void SetUp() override {
    ExitRoutingTest::SetUp();
    access(rt).setExitHooks(
        [this](bool enabled, const std::string& id, bool automatic) { stored.push_back({enabled, id, automatic}); },
        [this](const std::string& from, const std::string& to, const std::string& reason) {
          hooked.push_back(from + ">" + to + ":" + reason);
        });
    auto r = access(rt).locked();
    r.engineRunning = true;
    r.lastAPIConfig = std::make_shared<const api::ConfigResponse>(cfg);
    r.dnsProxy = std::make_shared<FakeDNSProxy>(calls, "10.100.0.5", true);
  }
  // The exit in use and the status its health sample gave it.
  void exitIs(const std::string& id, const std::string& status) {
    auto r = access(rt).locked();
    r.exitNodeID = id;
    r.exitNodeStatus = status;
  }
  void policy(const std::string& mode, bool enabled, const std::string& selected, bool automatic) {
    cfg.Exit->Mode = mode;
    auto r = access(rt).locked();
    r.lastAPIConfig = std::make_shared<const api::ConfigResponse>(cfg);
    r.exitNodeMode = mode;
    r.exitNodeEnabled = enabled;
    r.selectedExitNodeID = selected;
    r.exitSelectionAuto = automatic;
  }
  size_t linesWith(std::string_view text) {
    return std::ranges::count_if(lines->lines(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

TEST_F(ExitFailoverTest, ADeadExitMovesToTheBestOtherThenWaitsOutTheHold) {
  policy("require", false, "gw-x1", false);
  handshake(x1, 5s);
  handshake(x2, 5s);
  exitIs("gw-x1", "blackholed");

  access(rt).evaluateExitFailover(clock.now());
  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.SelectedExitNodeID, "gw-x2");
  EXPECT_TRUE(snap.ExitSelectionAuto);
  EXPECT_EQ(snap.ExitSwitchNotice, "Exit node switched automatically (gw-x1 was blackholed).");
  EXPECT_EQ(snap.ExitSwitchAt, std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  EXPECT_EQ(snap.ExitNodeID, "gw-x2") << "the re-apply moved the default routes";
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].enabled) << "a required exit is stored as enabled";
  EXPECT_EQ(stored[0].id, "gw-x2");
  EXPECT_TRUE(stored[0].automatic);
  EXPECT_EQ(hooked, std::vector<std::string>{"gw-x1>gw-x2:blackholed"});
  EXPECT_TRUE(lines->contains("exit node failover from=gw-x1 to=gw-x2 reason=blackholed streak=1")) << lines->text();
  EXPECT_EQ(access(rt).locked().exitFailover.streak, 1);

  // The new exit dies 90 s later: still inside the 120 s hold, nothing happens.
  clock.advance(90s);
  handshake(x1, 5s);
  handshake(x2, 5s);
  exitIs("gw-x2", "degraded");
  access(rt).evaluateExitFailover(clock.now());
  EXPECT_EQ(rt->Snapshot().SelectedExitNodeID, "gw-x2");
  EXPECT_EQ(hooked.size(), 1u);

  clock.advance(30s);
  handshake(x1, 5s);
  access(rt).evaluateExitFailover(clock.now());
  snap = rt->Snapshot();
  EXPECT_EQ(snap.SelectedExitNodeID, "gw-x1");
  EXPECT_EQ(snap.ExitSwitchNotice, "Exit node switched automatically (gw-x2 was degraded).");
  EXPECT_EQ(hooked.back(), "gw-x2>gw-x1:degraded");
  EXPECT_EQ(access(rt).locked().exitFailover.streak, 2);
}

TEST_F(ExitFailoverTest, TheUsersPinnedExitIsOnlyReportedOnce) {
  policy("optional", true, "gw-x1", false);
  handshake(x2, 5s);
  exitIs("gw-x1", "blackholed");
  for (int i = 0; i < 4; ++i) {
    access(rt).evaluateExitFailover(clock.now());
    clock.advance(5s);
  }
  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.SelectedExitNodeID, "gw-x1") << "the user's choice stays";
  EXPECT_EQ(snap.ExitSwitchNotice, "Exit node gw-x1 is unreachable. Pick another exit node or disable the exit.");
  EXPECT_EQ(linesWith("pinned exit node is dead; not failing over automatically"), 1u) << lines->text();
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(hooked.empty());

  // The user's next choice clears the notice; the exit failing again is reported again.
  access(rt).clearExitSwitchNotice();
  access(rt).evaluateExitFailover(clock.now());
  EXPECT_EQ(linesWith("pinned exit node is dead; not failing over automatically"), 2u);
}

TEST_F(ExitFailoverTest, WithoutATargetNothingIsRecordedAndTheNextSampleTriesAgain) {
  cfg.Exit->Gateways = {x1};
  cfg.Peers = {svc, plain};
  policy("optional", true, "gw-x1", true);
  handshake(x1, 5s);
  exitIs("gw-x1", "blackholed");
  access(rt).evaluateExitFailover(clock.now());
  clock.advance(5s);
  access(rt).evaluateExitFailover(clock.now());
  EXPECT_EQ(linesWith("exit node dead but no eligible takeover target exit_node_id=gw-x1 status=blackholed offered=1"),
            2u)
      << lines->text();
  EXPECT_EQ(rt->Snapshot().SelectedExitNodeID, "gw-x1");
  EXPECT_EQ(access(rt).locked().exitFailover.streak, 0);
  EXPECT_TRUE(hooked.empty());
}

TEST_F(ExitFailoverTest, ALiveExitOrAStoppedEngineStays) {
  policy("require", false, "gw-x1", false);
  handshake(x2, 5s);
  for (const char* status : {"connected", "connecting", "disabled"}) {
    exitIs("gw-x1", status);
    access(rt).evaluateExitFailover(clock.now());
  }
  exitIs("gw-x1", "blackholed");
  access(rt).locked().engineRunning = false;
  access(rt).evaluateExitFailover(clock.now());
  EXPECT_EQ(rt->Snapshot().SelectedExitNodeID, "gw-x1");
  EXPECT_TRUE(hooked.empty());
  EXPECT_EQ(linesWith("exit node"), 0u) << lines->text();
}

}  // namespace
}  // namespace torvane::daemon
