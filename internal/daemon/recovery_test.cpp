#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>

#include "internal/api/records_codec.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/pipe_fixture.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::ScopedSeam;
using testing::RuntimeTestAccess;
using torvane::testing::eventually;

std::string peerKey(uint8_t fill) {
  wg::Key k{};
  std::fill(k.begin(), k.end(), fill);
  return wg::keyString(k);
}

api::PeerConfig gatewayWithTunnel(const std::string& id, const std::string& key, const std::string& tunnelIP) {
  api::PeerConfig gw;
  gw.ID = id;
  gw.Name = id;
  gw.PublicKey = key;
  gw.Endpoint = "192.0.2." + tunnelIP.substr(tunnelIP.rfind('.') + 1) + ":51820";
  gw.TunnelAddress = tunnelIP;
  gw.AllowedIPs = {tunnelIP + "/32"};
  gw.Keepalive = 25;
  return gw;
}

// A kill switch whose control-plane rule the maintenance can read and replace.
class RuleKillSwitch final : public KillSwitch {
 public:
  std::atomic<bool> enabled{false};
  // Rules an earlier run left hold while the switch is not raised.
  std::atomic<bool> kept{false};
  std::atomic<int> disables{0};
  std::mutex mu;
  std::vector<std::string> controlPlane;
  std::vector<std::vector<std::string>> ruleUpdates;

  Status Disable() override {
    disables++;
    enabled = false;
    kept = false;
    return ok();
  }
  Status Enable() override {
    enabled = true;
    kept = false;
    return ok();
  }
  bool IsEnabled() override { return enabled; }
  bool HoldsKeptRules() override { return kept && !enabled; }
  std::vector<std::string> ResolvedControlPlaneIPs() override {
    std::lock_guard lock(mu);
    return controlPlane;
  }
  void SetControlPlaneHost(const std::string&) override {}
  void SetTunnelInterface(const std::string&) override {}
  Status UpdateControlPlaneIPs(const std::vector<std::string>& ips) override {
    std::lock_guard lock(mu);
    if (!enabled && !kept) return ok();
    ruleUpdates.push_back(ips);
    controlPlane = ips;
    return ok();
  }
  Status UpdateGatewayEndpoints(const std::vector<std::string>&) override { return ok(); }
  Status UpdateSignInPageIPs(const std::vector<std::string>&) override { return ok(); }
  Status UpdateEgressTunnel(const std::string&, const std::vector<std::string>&, uint16_t) override {
    return ok();
  }
  std::vector<std::vector<std::string>> updates() {
    std::lock_guard lock(mu);
    return ruleUpdates;
  }
};

struct CountingDampener final : endpointDampener {
  int resets = 0;
  endpointDecision observe(const std::string&, TimePoint) override { return {}; }
  std::string current() override { return ""; }
  void reset() override { resets++; }
};

struct CountingPin final : EgressPin {
  int resets = 0;
  std::string SourceFor(const std::string&) override { return ""; }
  void Reset() override { resets++; }
};

struct CountingPunch final : punchManager {
  std::atomic<int> all{0};
  void SetManager(std::shared_ptr<wg::Manager>) override {}
  void ResetSession() override {}
  void UpdatePeers(const std::vector<api::PeerConfig>&) override {}
  void PunchAll() override { all++; }
  void PunchUnreachable(const std::set<std::string>&) override {}
  std::vector<api::PunchStat> CollectAndResetStats() override { return {}; }
};

struct CountingRotator final : relayRotator {
  int resets = 0;
  void checkAndRotateWith(const std::vector<api::PeerConfig>&, const std::map<std::string, TimePoint>&,
                          const std::map<std::string, TimePoint>&, const EndpointUpdater&,
                          const std::function<bool(const std::string&)>&, TimePoint) override {}
  std::vector<std::string> escalateExhausted(const std::vector<api::PeerConfig>&) override { return {}; }
  void resetToDirectEndpoints(const EndpointUpdater&) override { resets++; }
  std::optional<relayState> stateOf(const std::string&) override { return std::nullopt; }
};

// Service routes homed on the given active gateways.
class RoutedSupervisor final : public failover::Supervisor {
 public:
  explicit RoutedSupervisor(std::set<std::string> active)
      : Supervisor(std::chrono::seconds(30), failover::DefaultFailoverThresholds()), active_(std::move(active)) {}
  bool hasServiceRoutes() override { return true; }
  std::set<std::string> getActiveGatewayIDs() override { return active_; }

 private:
  std::set<std::string> active_;
};

// A Runtime whose engine runs, a WireGuard manager over the in-memory device with one peer,
// two gateways in the loop state, and every outside call of recovery behind a recording seam.
class RecoveryTest : public testing::DevcpFixture {
 protected:
  wg::testenv::FakeEnv env;
  std::shared_ptr<RuleKillSwitch> ks = std::make_shared<RuleKillSwitch>();
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<wg::Manager> mgr;
  config::Config cfg;
  state::AgentState st;
  std::shared_ptr<api::Client> client;
  loopState ls;
  std::shared_ptr<std::atomic<bool>> hbInFlight = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CountingDampener> damp = std::make_shared<CountingDampener>();
  std::shared_ptr<CountingPin> pin = std::make_shared<CountingPin>();
  std::vector<std::string> stunReasons;
  const std::string keyA = peerKey(0xa1), keyB = peerKey(0xb2);
  Context bg = Context::background();

  std::atomic<int> rebinds{0};
  std::optional<Error> rebindError;
  ScopedSeam<Status(wg::Manager&)> rebindHook{seams->rebindWGSocket, [this](wg::Manager&) -> Status {
                                                    rebinds++;
                                                    if (rebindError) return fail(*rebindError);
                                                    return ok();
                                                  }};

  std::mutex dialMu;
  std::vector<std::string> dialed;  // "ip port limit"
  std::set<std::string> answering;  // addresses that accept
  std::function<void()> duringDial;
  ScopedOverride<Status(const std::string&, uint16_t, Duration)> dialHook{
      dialControlPlane, [this](const std::string& ip, uint16_t port, Duration limit) -> Status {
        std::function<void()> hold;
        bool accepts = false;
        {
          std::lock_guard lock(dialMu);
          dialed.push_back(ip + " " + std::to_string(port) + " " + text::formatDuration(limit));
          accepts = answering.count(ip) != 0;
          hold = duringDial;
        }
        if (hold) hold();
        if (accepts) return ok();
        return fail("dial tcp " + ip + ":443: connect: connection refused");
      }};

  std::mutex lookupMu;
  std::vector<std::string> cpAddresses = {"127.0.0.2"};
  std::optional<Error> lookupError;
  ScopedOverride<Result<std::vector<std::string>>(const Context&, const std::string&)> lookupHook{
      killswitch::lookupHostFn, [this](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
        std::lock_guard lock(lookupMu);
        if (lookupError) return fail(*lookupError);
        if (host != "cp.example.test") return failf("lookup {}: no such host", host);
        return cpAddresses;
      }};

  void SetUp() override {
    DevcpFixture::SetUp();
    writeConfig();
    Services s = services();
    s.killSwitch = ks;
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
    auto built = wg::NewManagerDualStack("tvn0", "", "10.99.0.2/24", "", 0, logger);
    ASSERT_TRUE(built) << built.error().message();
    mgr = *built;
    ASSERT_TRUE(mgr->Setup());
    ASSERT_TRUE(mgr->SyncPeers({{keyA, wg::PeerConfig{keyA, "192.0.2.1:51820", {"10.100.0.1/32"}, 25}}}));
    {
      RuntimeTestAccess::Locked r(*rt);
      r.engineRunning = true;
      r.status.ConnectionState = "connecting";
    }
    // A recovery restart stops the engine and finds the daemon shutting down, so no real
    // engine run starts behind the test's back.
    auto [ended, cancel] = withCancel(bg);
    cancel();
    access(rt).setParentContext(ended);

    cfg.ControlPlane.URL = "https://cp.example.test";
    ls.peerConfigs = {gatewayWithTunnel("gw-a", keyA, "10.100.0.1"), gatewayWithTunnel("gw-b", keyB, "10.100.0.2")};
    ls.peerGatewayMap = {{keyA, "gw-a"}, {keyB, "gw-b"}};
    ls.endpointDamp = damp;
    ls.egressPin = pin;
    ls.stunProbe = [this](const std::string& reason) { stunReasons.push_back(reason); };
  }

  void TearDown() override {
    if (rt) {
      auto [ctx, cancel] = withTimeout(bg, 10s);
      EXPECT_TRUE(access(rt).waitTracked(ctx)) << "a recovery task did not end";
      cancel();
    }
    if (mgr) (void)mgr->Close();
    DevcpFixture::TearDown();
  }

  // devcp for the control-plane calls: an agent it knows, and a client signed in as it.
  void useDevcp() {
    devcp::Options o;
    startDevcp(o);
    st.AgentID = "agent-rec";
    st.TenantID = "tenant-dev";
    st.AccessToken = server->issueAccessToken(st.AgentID);
    auto c = api::NewClient(server->url(), {server->chain().intermediatePin}, true, st.AccessToken, logger);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }
  // The configuration cannot be fetched, whatever else answers.
  void failConfigFetch() {
    server->setOverride("*", "/v1/agent/config", devcp::Reply{500, R"({"error":"down"})"});
  }

  void setState(const std::string& s) { access(rt).locked().status.ConnectionState = s; }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  size_t peerResets() const { return count("resetting all WireGuard peers to force re-handshake"); }
  std::vector<std::string> dials() {
    std::lock_guard lock(dialMu);
    return dialed;
  }

  void networkChange(const Context& ctx, bool slept = false) {
    access(rt).applyNetworkChangeRecovery(ctx, cfg, st, client, mgr, ls, hbInFlight, slept);
  }
  void postChangeTick() { access(rt).checkPostNetChangeRecovery(bg, st, cfg, client, mgr, ls); }
  void staleTick() { access(rt).checkStaleConnection(bg, st, cfg, client, mgr, ls); }
  void maintenance() { access(rt).handleKillSwitchMaintenance(cfg, mgr); }
  void valve() { access(rt).evaluateKillSwitchSafetyValve(cfg, mgr); }
  void handshake(const std::string& key, Duration age) {
    env.devices["tvn0"]->setPeerStats(*wg::parseKey(key), clock.now() - age, 0, 0);
  }
};

// ---- network changes ----

TEST_F(RecoveryTest, ANetworkChangeThatCannotBeHandledIsNotedOnlyAfterASleep) {
  struct Case {
    const char* name;
    bool ctxEnded;
    bool running;
    bool slept;
    bool noted;
    const char* line;
  } cases[] = {
      {"ended context, slept", true, true, true, true, "network change ignored: engine context canceled"},
      {"ended context, awake", true, true, false, false, "network change ignored: engine context canceled"},
      {"engine stopped, slept", false, false, true, true, "network change ignored: engine not running"},
      {"engine stopped, awake", false, false, false, false, "network change ignored: engine not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    access(rt).locked().engineRunning = c.running;
    auto [ctx, cancel] = withCancel(bg);
    if (c.ctxEnded) cancel();
    const size_t before = count(c.line);
    networkChange(ctx, c.slept);
    cancel();
    EXPECT_EQ(count(c.line), before + 1);
    EXPECT_EQ(access(rt).consumeNetworkChangeWhileStopped(), c.noted) << "the next run's session loop replays it";
    EXPECT_EQ(ls.stunGeneration, 0u);
    EXPECT_EQ(rebinds, 0);
    EXPECT_EQ(ls.netChangeAt, TimePoint{});
  }
}

TEST_F(RecoveryTest, ANetworkChangeRunsEveryRecoveryStepAndOneSmallHeartbeat) {
  useDevcp();
  cfg.ControlPlane.URL = server->url();  // an address literal: resolved without a lookup
  auto punch = std::make_shared<CountingPunch>();
  auto rotator = std::make_shared<CountingRotator>();
  access(rt).setPunchManager(punch);
  access(rt).setRelayRotator(rotator);
  rt->SetNetworkChangeHook([c = calls] { c->add("hook.networkChange"); });
  {
    std::lock_guard lock(dialMu);
    answering = {"127.0.0.1"};
  }
  const TimePoint t0 = clock.now();
  ls.stunGeneration = 4;
  ls.peerConfiguredAt = {{keyA, t0 - 1h}, {keyB, t0 - 2min}};
  ls.allUnreachableSince = t0 - 30s;

  networkChange(bg);

  EXPECT_EQ(ls.stunGeneration, 5u) << "a STUN answer from the old network is dropped";
  EXPECT_EQ(rebinds, 1);
  EXPECT_EQ(ls.netChangeAt, t0);
  EXPECT_EQ(ls.probeGraceUntil, t0 + 10s);
  EXPECT_EQ(ls.peerConfiguredAt, (std::map<std::string, TimePoint>{{keyA, t0}, {keyB, t0}}));
  EXPECT_EQ(ls.allUnreachableSince, TimePoint{});
  EXPECT_EQ(damp->resets, 1);
  EXPECT_EQ(pin->resets, 1);
  EXPECT_EQ(rotator->resets, 1);
  EXPECT_EQ(stunReasons, std::vector<std::string>{"network change"});
  EXPECT_EQ(mgr->GetControlPlaneIPs(), std::vector<std::string>{"127.0.0.1"}) << "the maintenance moved the routes";
  EXPECT_TRUE(lines->contains("network change detected, resetting connections"));
  EXPECT_TRUE(lines->contains("network change: recovery steps complete"));

  EXPECT_TRUE(eventually([&] { return punch->all == 1; }));
  EXPECT_TRUE(eventually([&] { return pings->count("10.100.0.1") == 1 && pings->count("10.100.0.2") == 1; }));
  EXPECT_TRUE(eventually([&] { return calls->count("hook.networkChange") == 1; }));
  EXPECT_TRUE(eventually([&] { return lines->contains("network change: control plane TCP probe OK ip=127.0.0.1"); }))
      << lines->text();
  EXPECT_TRUE(lines->contains("network change: control plane DNS probe url=" + server->url() + " resolved_ips=[127.0.0.1]"));
  // The probe dials the port the URL names (devcp's); a URL without one gets 443 (the valve).
  EXPECT_EQ(dials(), std::vector<std::string>{"127.0.0.1 " + std::to_string(server->port()) + " 5s"});

  ASSERT_TRUE(eventually([&] { return lines->contains("network change: immediate heartbeat succeeded"); }))
      << lines->text();
  EXPECT_TRUE(eventually([&] { return !hbInFlight->load(); }));
  auto beats = server->requestsTo("/v1/agent/heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  api::HeartbeatRequest want;
  want.AgentID = "agent-rec";
  want.TenantID = "tenant-dev";
  want.OS = "windows";
  want.Version = buildinfo::Version;
  EXPECT_EQ(nlohmann::json::parse(beats[0].body), nlohmann::json::parse(api::encodeRecord(want)))
      << "who is asking, and every other field at its zero value";
}

TEST_F(RecoveryTest, FailedRebindAndUnreachableControlPlaneOnlyLog) {
  rebindError = Error("bind: address in use");
  networkChange(bg);
  EXPECT_TRUE(lines->contains("network change: WireGuard socket rebind failed error=\"bind: address in use\""))
      << lines->text();
  EXPECT_TRUE(lines->contains("network change: recovery steps complete"));
  EXPECT_TRUE(eventually([&] { return lines->contains("network change: control plane TCP probe FAILED ip=127.0.0.2"); }));
  EXPECT_EQ(ls.netChangeAt, clock.now());
}

TEST_F(RecoveryTest, ASecondChangeWhileTheHeartbeatIsInFlightSendsNoSecond) {
  useDevcp();
  cfg.ControlPlane.URL.clear();  // no control-plane probe: only the heartbeat is a task
  devcp::Reply slow{200, "{}"};
  slow.delay = 60s;
  server->setOverride("POST", "/v1/agent/heartbeat", slow);

  networkChange(bg);
  ASSERT_TRUE(hbInFlight->load());
  networkChange(bg);
  EXPECT_TRUE(lines->contains("network change: skipped immediate heartbeat (already in-flight)"));

  // The heartbeat's own 10 s limit ends the first one and frees the flag.
  ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; })) << "the heartbeat armed no limit";
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return lines->contains("network change: immediate heartbeat failed"); }))
      << lines->text();
  ASSERT_TRUE(eventually([&] { return !hbInFlight->load(); }));
  EXPECT_EQ(count("network change: firing immediate heartbeat"), 1u);

  server->clearOverrides();
  networkChange(bg);
  EXPECT_TRUE(eventually([&] { return lines->contains("network change: immediate heartbeat succeeded"); }));
  EXPECT_EQ(count("network change: firing immediate heartbeat"), 2u);
}

TEST_F(RecoveryTest, ANetworkChangeEndsOnlyAYoungUnreachablePeriod) {
  struct Case {
    const char* name;
    std::optional<Duration> unreachableFor;
    bool kept;
  } cases[] = {
      {"30 s in", 30s, false},
      {"89 s in", 89s, false},
      {"90 s in", 90s, true},
      {"100 s in", 100s, true},
      {"none", std::nullopt, false},
  };
  cfg.ControlPlane.URL.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint since = c.unreachableFor ? clock.now() - *c.unreachableFor : TimePoint{};
    ls.allUnreachableSince = since;
    networkChange(bg);
    EXPECT_EQ(ls.allUnreachableSince, c.kept ? since : TimePoint{});
    clock.advance(1s);
  }
}

// ---- configuration reassert ----

TEST_F(RecoveryTest, ReassertSkipsWithoutARunningEngineOrACachedConfiguration) {
  access(rt).locked().engineRunning = false;
  access(rt).reassertNetworkConfig(mgr);
  EXPECT_TRUE(lines->contains("network change: skip config reassert — engine not running"));

  access(rt).locked().engineRunning = true;
  access(rt).reassertNetworkConfig(mgr);
  EXPECT_TRUE(lines->contains("network change: no cached config to reassert"));
}

TEST_F(RecoveryTest, ReassertAppliesTheCachedConfigurationAndForcesItsDNSEvenAfterAFailure) {
  api::ConfigResponse c;
  c.Peers = {gatewayWithTunnel("gw-b", keyB, "10.100.0.2")};
  c.AllowedRoutes = {"10.20.0.0/16"};
  rt->SetLastConfig(std::make_shared<api::ConfigResponse>(c));

  env.devices["tvn0"]->failNextSet(Error("device busy"));
  access(rt).reassertNetworkConfig(mgr);
  EXPECT_TRUE(lines->contains("network change: config reassert failed")) << lines->text();
  EXPECT_EQ(access(rt).locked().appliedDNSServer, "10.100.0.2") << "the DNS settings are applied all the same";

  access(rt).locked().appliedDNSServer.clear();
  access(rt).reassertNetworkConfig(mgr);
  auto dev = env.client->device("tvn0");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->peers.size(), 1u);
  EXPECT_EQ(wg::keyString(dev->peers[0].publicKey), keyB);
  EXPECT_EQ(access(rt).locked().appliedDNSServer, "10.100.0.2");
  EXPECT_FALSE(lines->contains("skip DNS reassert"));
}

// ---- after a network change ----

TEST_F(RecoveryTest, PeersAreResetOnTheTicksBetween30And32SecondsAndTheConfigurationReloadedAt60) {
  useDevcp();
  failConfigFetch();
  ls.netChangeAt = clock.now();
  setState("unreachable");
  std::vector<int> resetTicks;
  for (int s = 1; s < 60; s++) {
    clock.advance(1s);
    const size_t before = peerResets();
    postChangeTick();
    if (peerResets() > before) resetTicks.push_back(s);
    ASSERT_NE(ls.netChangeAt, TimePoint{}) << s;
  }
  EXPECT_EQ(resetTicks, (std::vector<int>{30, 31}));
  EXPECT_EQ(count("post-network-change: still disconnected after 30s, forcing peer reset"), 2u);
  EXPECT_TRUE(eventually([&] { return pings->count("10.100.0.1") == 2 && pings->count("10.100.0.2") == 2; }));
  EXPECT_TRUE(stunReasons.empty());

  // 60 s: the control plane does not answer either, so the engine restarts, and nothing
  // else is tried on the way out.
  clock.advance(1s);
  postChangeTick();
  EXPECT_TRUE(lines->contains("post-network-change: still disconnected after 60s, reloading config"));
  EXPECT_TRUE(lines->contains("post-network-change: escalating to engine restart"));
  EXPECT_EQ(ls.netChangeAt, TimePoint{});
  EXPECT_EQ(peerResets(), 2u);
  EXPECT_TRUE(stunReasons.empty());
  ASSERT_TRUE(eventually([&] { return lines->contains("daemon shutting down, not starting engine"); }))
      << "the restart stopped the engine and tried to start it again";
  EXPECT_TRUE(lines->contains("engine stopped, status set to disconnected"));
}

TEST_F(RecoveryTest, WithinTheRestartCooldownAFailedReloadFallsBackToSTUNAndAPeerReset) {
  useDevcp();
  failConfigFetch();
  ASSERT_TRUE(access(rt).requestRecoveryRestart("an earlier recovery"));
  ASSERT_TRUE(eventually([&] { return lines->contains("daemon shutting down, not starting engine"); }));
  clock.advance(5min);
  ls.netChangeAt = clock.now() - 60s;
  setState("unreachable");

  postChangeTick();
  EXPECT_TRUE(lines->contains("post-network-change: engine restart suppressed by cooldown"));
  EXPECT_EQ(stunReasons, std::vector<std::string>{"post-network-change recovery"});
  EXPECT_EQ(peerResets(), 1u);
  EXPECT_EQ(ls.netChangeAt, TimePoint{});
}

TEST_F(RecoveryTest, TheFollowUpEndsWhenConnectedAndWaitsWhileThereIsNoNetwork) {
  ls.netChangeAt = clock.now() - 45s;
  ls.noNetworkSince = clock.now() - 50s;
  setState("unreachable");
  postChangeTick();
  EXPECT_NE(ls.netChangeAt, TimePoint{});

  ls.noNetworkSince = TimePoint{};
  ls.netChangeAt = clock.now() - 12600ms;
  setState("connected");
  postChangeTick();
  EXPECT_TRUE(lines->contains("post-network-change: tunnel recovered recovery_time=13s")) << lines->text();
  EXPECT_EQ(ls.netChangeAt, TimePoint{});
  EXPECT_EQ(peerResets(), 0u);
}

// ---- stale connections ----

TEST_F(RecoveryTest, AStaleConnectionIsActedOnAfter120SecondsAtMostEvery180AndReloadedFrom300) {
  useDevcp();
  failConfigFetch();
  rt->SetNetworkChangeHook([c = calls] { c->add("hook.networkChange"); });
  setState("unreachable");
  const TimePoint start = clock.now();
  std::vector<int> actions, reloads;
  for (int s = 0; s <= 480; s += 10) {
    clock.set(start + std::chrono::seconds(s));
    const int rebindsBefore = rebinds;
    const size_t reloadsBefore = count("all gateways still unreachable after peer reset, reloading config");
    staleTick();
    if (rebinds > rebindsBefore) actions.push_back(s);
    if (count("all gateways still unreachable after peer reset, reloading config") > reloadsBefore) reloads.push_back(s);
    ASSERT_EQ(ls.allUnreachableSince, start) << "the actions never end the period";
  }
  EXPECT_EQ(actions, (std::vector<int>{120, 300, 480}));
  EXPECT_EQ(reloads, (std::vector<int>{300, 480}));
  EXPECT_EQ(peerResets(), 3u);
  EXPECT_TRUE(lines->contains("all gateways unreachable, forcing WireGuard peer reset unreachable_for=2m0s"));
  EXPECT_TRUE(lines->contains("reloading config unreachable_for=5m0s"));
  EXPECT_EQ(stunReasons, (std::vector<std::string>{"gateway-unreachable recovery", "gateway-unreachable recovery"}));
  EXPECT_EQ(access(rt).lastStaleReload(), start + 480s);
  EXPECT_TRUE(eventually([&] { return calls->count("hook.networkChange") == 2; }));
  EXPECT_TRUE(eventually([&] { return pings->count("10.100.0.1") == 3; }));
}

TEST_F(RecoveryTest, AnEarlierStaleActionOfTheRuntimeDelaysTheNext) {
  setState("unreachable");
  const TimePoint start = clock.now();
  access(rt).setLastStaleReload(start - 10s);  // kept by the Runtime, not the loop state
  staleTick();
  for (const int s : {120, 160}) {
    clock.set(start + std::chrono::seconds(s));
    staleTick();
  }
  EXPECT_EQ(rebinds, 0);
  clock.set(start + 170s);
  staleTick();
  EXPECT_EQ(rebinds, 1);
  EXPECT_EQ(peerResets(), 1u);
}

TEST_F(RecoveryTest, TheUnreachablePeriodEndsWithTheConditionOrWithoutANetwork) {
  struct Case {
    const char* name;
    const char* state;
    bool stalled;
    bool noNetwork;
    bool periodRuns;
  } cases[] = {
      {"unreachable", "unreachable", false, false, true},
      {"connected but stalled", "connected", true, false, true},
      {"partial", "partial", false, false, false},
      {"connected", "connected", false, false, false},
      {"unreachable without a network", "unreachable", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setState(c.state);
    ls.peerStallSince.clear();
    if (c.stalled) ls.peerStallSince[keyA] = clock.now() - 61s;
    ls.noNetworkSince = c.noNetwork ? clock.now() - 5s : TimePoint{};
    const TimePoint since = clock.now() - 30s;
    ls.allUnreachableSince = since;
    staleTick();
    EXPECT_EQ(ls.allUnreachableSince, c.periodRuns ? since : TimePoint{});
  }
}

// Every gateway shows "unreachable" for two minutes and more, but a gateway declared dead that
// answers its recovery probes is back: traffic flows through it while its recovery hold runs,
// so the connection is not stale and nothing is reset. Gateways that fail now (declared dead
// with no answer since, or answering no more) still get the peer reset, a lone one as well.
TEST_F(RecoveryTest, OnlyGatewaysFailingNowMakeTheConnectionStale) {
  enum Gateway { silent, recovering, answeredThenFailed };
  struct Case {
    const char* name;
    std::map<std::string, Gateway> gateways;
    bool acts;
  } cases[] = {
      {"every gateway dead and silent", {{"gw-a", silent}, {"gw-b", silent}}, true},
      {"one of them answers in its recovery hold", {{"gw-a", recovering}, {"gw-b", silent}}, false},
      {"a lone gateway, dead and silent", {{"gw-a", silent}}, true},
      {"a lone gateway answering in its recovery hold", {{"gw-a", recovering}}, false},
      {"a lone gateway that answered and fails again", {{"gw-a", answeredThenFailed}}, true},
  };
  const auto all = ls.peerConfigs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sup = failover::newFailoverSupervisorWithThresholds(30s, failover::DefaultFailoverThresholds());
    ls.peerConfigs.clear();
    for (const auto& gw : all) {
      auto it = c.gateways.find(gw.ID);
      if (it == c.gateways.end()) continue;
      ls.peerConfigs.push_back(gw);
      // A second outage within the hour: a recovery hold of two minutes.
      sup->forceGatewayUnreachableAt(gw.ID, clock.now() - 20min);
      sup->clearGatewayForcedDead(gw.ID);
      sup->forceGatewayUnreachableAt(gw.ID, clock.now() - 20s);
      if (it->second != silent) {
        ASSERT_FALSE(sup->recordDirectRecoveryProbe(gw.ID, true, clock.now() - 5s));
      }
      if (it->second == answeredThenFailed) sup->recordDirectRecoveryProbe(gw.ID, false, clock.now() - 1s);
    }
    access(rt).setFailover(sup);
    access(rt).setLastStaleReload(TimePoint{});
    ls.allUnreachableSince = TimePoint{};
    setState("unreachable");
    const int rebindsBefore = rebinds;
    const size_t resetsBefore = peerResets();
    for (int s = 0; s <= 130; s += 10) {
      staleTick();
      if (s < 130) clock.advance(10s);
    }
    EXPECT_EQ(rebinds - rebindsBefore, c.acts ? 1 : 0);
    EXPECT_EQ(peerResets() - resetsBefore, c.acts ? 1u : 0u);
    EXPECT_EQ(ls.allUnreachableSince != TimePoint{}, c.acts);
  }
  EXPECT_EQ(count("all gateways unreachable, forcing WireGuard peer reset unreachable_for=2m0s"), 3u);
}

// ---- data stalls ----

TEST_F(RecoveryTest, APeerStallsWhenItSendsWithoutAnswerAndWithoutARecentHandshake) {
  struct Case {
    const char* name;
    std::optional<Duration> handshakeAge;
    int64_t txGrowth, rxGrowth;
    bool stalls;
  } cases[] = {
      {"handshake 100 s old", 100s, 4096, 0, false},
      {"handshake 149 s old", 149s, 4096, 0, false},
      {"handshake 150 s old", 150s, 4096, 0, true},
      {"handshake 151 s old", 151s, 4096, 0, true},
      {"never a handshake", std::nullopt, 4096, 0, true},
      {"answers arrive", 151s, 4096, 10, false},
      {"nothing sent", 151s, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loopState fresh;
    wg::Peer p{keyA, "192.0.2.1:51820", {}, TimePoint{}, 1000, 5000};
    access(rt).updatePeerTraffic({p}, fresh);
    EXPECT_TRUE(fresh.peerStallSince.empty()) << "one sample never starts a stall";
    clock.advance(1s);
    p.LastHandshake = c.handshakeAge ? clock.now() - *c.handshakeAge : TimePoint{};
    p.TXBytes += c.txGrowth;
    p.RXBytes += c.rxGrowth;
    access(rt).updatePeerTraffic({p}, fresh);
    EXPECT_EQ(fresh.peerStallSince.count(keyA), c.stalls ? 1u : 0u);
    EXPECT_EQ(fresh.peerTraffic[keyA].tx, p.TXBytes);
    EXPECT_EQ(fresh.peerTraffic[keyA].at, clock.now());
  }
}

TEST_F(RecoveryTest, AStallCountsAfter60SecondsAndClearsWhenAnswersCome) {
  wg::Peer p{keyA, "", {}, TimePoint{}, 100, 100};
  access(rt).updatePeerTraffic({p}, ls);
  clock.advance(1s);
  p.TXBytes = 200;
  access(rt).updatePeerTraffic({p}, ls);
  const std::string shortA = keyA.substr(0, 8) + "...";
  EXPECT_TRUE(lines->contains("peer data stall started pubkey=" + shortA + " tx=200 rx=100")) << lines->text();

  clock.advance(59s);
  EXPECT_FALSE(access(rt).hasDataStall(ls));
  clock.advance(1s);
  EXPECT_TRUE(access(rt).hasDataStall(ls));
  EXPECT_TRUE(lines->contains("data stall detected on peer pubkey=" + shortA + " stalled_for=1m0s"));

  p.RXBytes = 300;
  access(rt).updatePeerTraffic({p}, ls);
  EXPECT_TRUE(lines->contains("peer data stall cleared pubkey=" + shortA + " rx=300"));
  EXPECT_FALSE(access(rt).hasDataStall(ls));
}

TEST_F(RecoveryTest, WithServiceRoutesOnlyActiveGatewaysStall) {
  access(rt).setFailover(std::make_shared<RoutedSupervisor>(std::set<std::string>{"gw-a"}));
  const std::string unknown = peerKey(0xc3);
  struct Case {
    const char* name;
    std::string key;
    bool counts;
  } cases[] = {
      {"standby gateway", keyB, false},
      {"peer without a gateway", unknown, false},
      {"active gateway", keyA, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ls.peerStallSince = {{c.key, clock.now() - 5min}};
    EXPECT_EQ(access(rt).hasDataStall(ls), c.counts);
  }
}

TEST_F(RecoveryTest, APeerTheDeviceNoLongerHasLeavesNoStallBehind) {
  wg::Peer a{keyA, "", {}, TimePoint{}, 0, 0};
  wg::Peer b{keyB, "", {}, clock.now(), 0, 0};
  access(rt).updatePeerTraffic({a, b}, ls);
  clock.advance(1s);
  a.TXBytes = 512;
  access(rt).updatePeerTraffic({a, b}, ls);
  ASSERT_EQ(ls.peerStallSince.count(keyA), 1u);

  // The gateway leaves the configuration while stalled.
  access(rt).updatePeerTraffic({b}, ls);
  clock.advance(5min);
  access(rt).updatePeerTraffic({b}, ls);
  EXPECT_FALSE(access(rt).hasDataStall(ls)) << "a removed gateway cannot hold the connection stale";
  EXPECT_EQ(ls.peerTraffic.count(keyA), 0u);
}

// ---- kill-switch maintenance ----

TEST_F(RecoveryTest, MaintenanceUpdatesTheRuleAndTheRoutesOnlyWhenTheAddressesChanged) {
  struct Case {
    const char* name;
    bool on;                           // raised, or (kept) holding an earlier run's rules
    std::vector<std::string> rule;     // the kill switch's control-plane addresses
    std::vector<std::string> routed;   // the manager's
    std::vector<std::string> resolved;
    bool ruleUpdated;
    bool routesUpdated;
  } cases[] = {
      {"on, changed", true, {"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.3"}, true, true},
      {"on, same addresses in another order", true, {"127.0.0.2", "127.0.0.3"}, {}, {"127.0.0.3", "127.0.0.2"}, false,
       false},
      {"off, manager's list changed", false, {}, {"127.0.0.2"}, {"127.0.0.3"}, false, true},
      {"off, manager's list the same", false, {}, {"127.0.0.2"}, {"127.0.0.2"}, false, false},
      // Raised while the host did not resolve: the switch has no control-plane rule yet.
      {"on without a rule, manager's list the same", true, {}, {"127.0.0.2"}, {"127.0.0.2"}, true, false},
      // An earlier run's rules, whose control-plane addresses nobody knows, while raises fail.
      {"kept, manager's list the same", true, {}, {"127.0.0.2"}, {"127.0.0.2"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool kept = std::string_view(c.name).starts_with("kept");
    ks->enabled = c.on && !kept;
    ks->kept = c.on && kept;
    {
      std::lock_guard lock(ks->mu);
      ks->controlPlane = c.rule;
      ks->ruleUpdates.clear();
    }
    mgr->SetControlPlaneIPs(c.routed);
    {
      std::lock_guard lock(lookupMu);
      cpAddresses = c.resolved;
    }
    const size_t before = count("kill switch maintenance: control plane IPs changed, updating rules");
    maintenance();
    ASSERT_TRUE(eventually([&] { return !access(rt).safetyValveRunning(); }));
    EXPECT_EQ(ks->updates(), c.ruleUpdated ? std::vector<std::vector<std::string>>{c.resolved}
                                           : std::vector<std::vector<std::string>>{});
    EXPECT_EQ(mgr->GetControlPlaneIPs(), c.routesUpdated ? c.resolved : c.routed);
    EXPECT_EQ(count("kill switch maintenance: control plane IPs changed, updating rules"),
              before + (c.ruleUpdated || c.routesUpdated ? 1 : 0));
  }
  EXPECT_TRUE(lines->contains("updating rules old=[127.0.0.2] new=[127.0.0.3]"));
}

TEST_F(RecoveryTest, MaintenanceWithAnUnresolvableControlPlaneChangesNoRule) {
  ks->enabled = true;
  {
    std::lock_guard lock(lookupMu);
    lookupError = Error("lookup cp.example.test: no such host");
  }
  maintenance();
  EXPECT_TRUE(lines->contains("kill switch maintenance: control plane DNS resolution failed")) << lines->text();
  EXPECT_TRUE(ks->updates().empty());
  EXPECT_TRUE(eventually([&] { return lines->contains("kill switch safety valve: both tunnel and control plane "
                                                      "unreachable, starting timer"); }))
      << "the valve still runs";
}

TEST_F(RecoveryTest, MaintenanceRunsOneSafetyValveAtATimeAndForgetsTheTimerWhileTheSwitchIsOff) {
  ks->enabled = true;
  {
    std::lock_guard lock(ks->mu);
    ks->controlPlane = {"127.0.0.2"};
  }
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  {
    std::lock_guard lock(dialMu);
    duringDial = [&] {
      held++;
      (void)eventually([&] { return release.load(); }, 10s);
    };
  }
  maintenance();
  ASSERT_TRUE(eventually([&] { return held == 1; }));
  EXPECT_TRUE(access(rt).safetyValveRunning());
  maintenance();
  maintenance();
  release = true;
  ASSERT_TRUE(eventually([&] { return !access(rt).safetyValveRunning(); }));
  EXPECT_EQ(held, 1) << "a maintenance that finds the valve running starts none";
  EXPECT_NE(access(rt).killSwitchUnreachableSince(), 0);

  {
    std::lock_guard lock(dialMu);
    duringDial = nullptr;
  }
  ks->enabled = false;
  maintenance();
  EXPECT_EQ(access(rt).killSwitchUnreachableSince(), 0);
  EXPECT_FALSE(access(rt).safetyValveRunning());
}

// Rules an earlier run left hold the computer like a raised switch while its raises fail:
// the safety valve watches them alike, and lowers them once nothing has answered for long.
TEST_F(RecoveryTest, KeptRulesGetTheSafetyValve) {
  ks->kept = true;
  cfg.Security.KillSwitchSafetyTimeoutMin = 1;
  maintenance();
  ASSERT_TRUE(eventually([&] { return !access(rt).safetyValveRunning(); }));
  EXPECT_NE(access(rt).killSwitchUnreachableSince(), 0) << "the valve's timer did not start";
  clock.advance(1min);
  maintenance();
  ASSERT_TRUE(eventually([&] { return !access(rt).safetyValveRunning(); }));
  EXPECT_EQ(ks->disables, 1);
  EXPECT_FALSE(ks->HoldsKeptRules());
  EXPECT_TRUE(lines->contains("auto-disabling kill switch elapsed=1m0s timeout=1m0s")) << lines->text();
}

// ---- safety valve ----

TEST_F(RecoveryTest, TheSafetyValveLowersTheSwitchAfter15MinutesByDefault) {
  ks->enabled = true;
  {
    std::lock_guard lock(ks->mu);
    ks->controlPlane = {"127.0.0.2", "127.0.0.3"};
  }
  cfg.Security.KillSwitchSafetyTimeoutMin = 0;
  handshake(keyA, 10min);
  const TimePoint start = clock.now();
  int loweredAt = -1;
  for (int m = 0; m <= 16 && loweredAt < 0; m++) {
    clock.set(start + std::chrono::minutes(m));
    valve();
    if (ks->disables > 0) loweredAt = m;
  }
  EXPECT_EQ(loweredAt, 15);
  EXPECT_EQ(ks->disables, 1);
  EXPECT_FALSE(ks->enabled);
  EXPECT_EQ(access(rt).killSwitchUnreachableSince(), 0);
  EXPECT_EQ(count("kill switch safety valve: both tunnel and control plane unreachable, starting timer"), 1u);
  EXPECT_EQ(count("kill switch safety valve: still unreachable"), 14u);
  EXPECT_TRUE(lines->contains("WARN agent: kill switch safety valve: still unreachable elapsed=14m0s timeout=15m0s"))
      << lines->text();
  EXPECT_TRUE(lines->contains("ERRO agent: kill switch safety valve: both tunnel and control plane unreachable, "
                              "auto-disabling kill switch elapsed=15m0s timeout=15m0s"))
      << lines->text();
  const auto d = dials();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0], "127.0.0.2 443 5s");
  EXPECT_EQ(d[1], "127.0.0.3 443 5s");
}

TEST_F(RecoveryTest, AFreshHandshakeOrAnAnsweringControlPlaneResetsTheValveTimer) {
  ks->enabled = true;
  {
    std::lock_guard lock(ks->mu);
    ks->controlPlane = {"127.0.0.2", "127.0.0.3"};
  }
  cfg.Security.KillSwitchSafetyTimeoutMin = 2;
  valve();
  ASSERT_NE(access(rt).killSwitchUnreachableSince(), 0);

  clock.advance(1min);
  handshake(keyA, 179s);
  valve();
  EXPECT_EQ(access(rt).killSwitchUnreachableSince(), 0) << "the tunnel works";

  clock.advance(1min);
  handshake(keyA, 180s);
  valve();
  ASSERT_NE(access(rt).killSwitchUnreachableSince(), 0) << "the handshake is stale again: a new timer";

  {
    std::lock_guard lock(dialMu);
    answering = {"127.0.0.3"};
  }
  clock.advance(1min);
  valve();
  EXPECT_EQ(access(rt).killSwitchUnreachableSince(), 0) << "the control plane answers";

  {
    std::lock_guard lock(dialMu);
    answering.clear();
  }
  for (int m = 0; m <= 2; m++) {
    valve();
    clock.advance(1min);
  }
  EXPECT_EQ(ks->disables, 1) << "a 2-minute timeout lowers the switch at the third evaluation";
}

TEST(IPsEqual, SameAddressesInAnyOrder) {
  struct Case {
    std::vector<std::string> a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{"127.0.0.2", "127.0.0.3"}, {"127.0.0.3", "127.0.0.2"}, true},
      {{"127.0.0.2"}, {"127.0.0.2", "127.0.0.2"}, false},
      {{"127.0.0.2"}, {"127.0.0.3"}, false},
      {{}, {"127.0.0.2"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipsEqual(c.a, c.b), c.equal) << ::testing::PrintToString(c.a);
}

}  // namespace
}  // namespace torvane::daemon
