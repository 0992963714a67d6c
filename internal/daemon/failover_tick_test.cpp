// The failover tick on the fake clock: a scripted supervisor that records every call and
// answers as the test says, fake relay rotator and punch manager, and a WireGuard manager
// over the tunnel layer's in-memory device whose handshakes the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/daemon/test_support.hpp"
#include "internal/netmon/netmon.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::ScopedSeam;
using testing::CallLog;
using testing::RuntimeFixture;

constexpr const char* kIface = "tvn-fo";

std::string keyB64(uint8_t b) {
  wg::Key k{};
  k.fill(b);
  return wg::keyString(k);
}

api::PeerConfig gateway(const std::string& id, uint8_t key, const std::string& tunnel,
                        std::vector<std::string> routes) {
  api::PeerConfig p;
  p.ID = id;
  p.Name = id;
  p.PublicKey = keyB64(key);
  p.Endpoint = "192.0.2." + std::to_string(key) + ":51820";
  p.TunnelAddress = tunnel;
  // As the control plane sends them: the gateway's own tunnel address among its ranges.
  p.AllowedIPs = {tunnel};
  p.AllowedIPs.insert(p.AllowedIPs.end(), routes.begin(), routes.end());
  p.Keepalive = 25;
  return p;
}

FailoverDecision decision(std::string route, std::string from, std::string to, std::string reason = "") {
  return {std::move(route), std::move(from), std::move(to), std::move(reason), true};
}

std::vector<std::string> routesOf(const std::vector<FailoverDecision>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.Route + ":" + d.FromGateway + ">" + d.ToGateway + ":" + d.Reason);
  return out;
}

// Records every call by name (with its gateway where it has one) and answers from the
// script below. Each call takes the fake's own lock, as the real supervisor's do.
class ScriptedSupervisor final : public failoverSupervisor {
 public:
  CallLog calls;
  std::mutex mu;
  // Answers.
  bool tracksRoutes = true;
  std::set<std::string> active;
  std::set<std::string> probeDue;          // shouldProbeGateway; empty: every gateway
  std::set<std::string> overThreshold;     // recordGatewayProbe answers true for these
  std::map<std::string, std::vector<FailoverDecision>> movesFrom;  // decisionsToFailoverFromGateway
  std::vector<FailoverDecision> own;       // checkAndTriggerFailovers, once
  LocalDegradation degradation;
  std::set<std::string> forcedDead;
  std::vector<bool> recoveryAnswers;       // recordDirectRecoveryProbe, in turn; then false
  Duration recoveryHold = 30s;             // gatewayRecoveryHold
  std::map<std::string, int64_t> latency;
  FailoverThresholds th;
  // What it was told.
  std::vector<FailoverDecision> executed;
  std::vector<FailoverEvent> pending;
  std::vector<std::pair<std::string, bool>> probes;        // recordGatewayProbe
  std::vector<std::pair<std::string, bool>> recoveryProbes;  // recordDirectRecoveryProbe
  std::vector<bool> healthyOnly;                           // decisionsToFailoverFromGateway's flag
  std::vector<api::PeerConfig> gateways;
  RoutesByGateway carried;

  Status updatePeers(const std::vector<api::PeerConfig>& gws, TimePoint) override {
    calls.add("updatePeers");
    std::lock_guard l(mu);
    gateways = gws;
    return ok();
  }
  void syncServiceRoutes(const std::vector<api::SmartServiceRoute>&, const GatewayKeys&) override {
    calls.add("syncServiceRoutes");
  }
  std::string selectGatewayForRoute(const std::string&, const std::vector<api::GatewayChoice>& choices,
                                    const GatewayKeys&) override {
    calls.add("selectGatewayForRoute");
    return choices.empty() ? "" : choices.front().GatewayID;
  }
  std::string localGatewayStatus(const std::string&) override {
    calls.add("localGatewayStatus");
    return "healthy";
  }
  void assignActiveGatewayForRoute(const std::string&, const std::string&) override {
    calls.add("assignActiveGatewayForRoute");
  }
  std::string activeGatewayOfRoute(const std::string&) override {
    calls.add("activeGatewayOfRoute");
    return "";
  }
  std::string activePeerID() override {
    calls.add("activePeerID");
    return "";
  }
  bool hasServiceRoutes() override {
    calls.add("hasServiceRoutes");
    return tracksRoutes;
  }
  int routeHealthCount() override {
    calls.add("routeHealthCount");
    return 4;
  }
  int routesHomedOnGatewayCount(const std::string& id, const RoutesByGateway& routes) override {
    calls.add("routesHomedOnGatewayCount(" + id + ")");
    auto it = routes.find(id);
    return it == routes.end() ? 0 : static_cast<int>(it->second.size());
  }
  std::set<std::string> getActiveGatewayIDs() override {
    calls.add("getActiveGatewayIDs");
    return active;
  }
  void syncActiveGatewayFromWireGuard(const RoutesByGateway& routes) override {
    calls.add("syncActiveGatewayFromWireGuard");
    std::lock_guard l(mu);
    carried = routes;
  }
  void updateRouteHealth(const std::map<std::string, TimePoint>&, TimePoint) override {
    calls.add("updateRouteHealth");
  }
  std::vector<FailoverDecision> checkAndTriggerFailovers(TimePoint) override {
    calls.add("checkAndTriggerFailovers");
    std::lock_guard l(mu);
    return std::exchange(own, {});
  }
  void executeFailover(TimePoint now, const FailoverDecision& d) override {
    calls.add("executeFailover");
    std::lock_guard l(mu);
    executed.push_back(d);
    pending.push_back({now, d.Route, d.FromGateway, d.ToGateway, d.Reason, d.Automatic});
  }
  Result<api::PeerConfig> forceActivate(const std::string& id, TimePoint) override {
    calls.add("forceActivate");
    return failf("gateway {} not found", id);
  }
  Result<std::vector<FailoverDecision>> decisionsToFailoverToGateway(const std::string& id) override {
    calls.add("decisionsToFailoverToGateway");
    return failf("gateway {} not found", id);
  }
  AssignmentMark markAssignment(const std::vector<std::string>&) override {
    calls.add("markAssignment");
    return {};
  }
  void restoreAssignment(const AssignmentMark&) override { calls.add("restoreAssignment"); }
  std::vector<FailoverEvent> drainFailoverEvents() override {
    calls.add("drainFailoverEvents");
    std::lock_guard l(mu);
    return std::exchange(pending, {});
  }
  int64_t getLatency(const std::string& id) override {
    calls.add("getLatency");
    std::lock_guard l(mu);
    auto it = latency.find(id);
    return it == latency.end() ? 0 : it->second;
  }
  void recordLatency(const std::string& id, int64_t ms) override {
    calls.add("recordLatency");
    std::lock_guard l(mu);
    latency[id] = ms;
  }
  void noteControlPlaneContact(TimePoint) override { calls.add("noteControlPlaneContact"); }
  void updateServiceHealth(const std::vector<api::ServiceHealthUpdate>&, const std::map<std::string, std::string>&,
                           TimePoint) override {
    calls.add("updateServiceHealth");
  }
  LocalDegradation evaluateLocalDegradation(TimePoint) override {
    calls.add("evaluateLocalDegradation");
    std::lock_guard l(mu);
    // Entering and leaving are reported once; the suppression itself lasts.
    return std::exchange(degradation, {degradation.suppressed, false, false, {}});
  }
  void forceGatewayUnreachableAt(const std::string& id, TimePoint) override {
    calls.add("forceGatewayUnreachableAt(" + id + ")");
    std::lock_guard l(mu);
    forcedDead.insert(id);
  }
  std::vector<FailoverDecision> decisionsToFailoverFromGateway(const std::string& id, const std::string& reason,
                                                               const RoutesByGateway&, const ServiceRanges&, TimePoint,
                                                               bool healthyTargetsOnly) override {
    calls.add("decisionsToFailoverFromGateway(" + id + ")");
    std::lock_guard l(mu);
    healthyOnly.push_back(healthyTargetsOnly);
    auto out = movesFrom[id];
    for (auto& d : out) d.Reason = reason;
    return out;
  }
  bool IsGatewayForcedDead(const std::string& id) override {
    calls.add("IsGatewayForcedDead");
    std::lock_guard l(mu);
    return forcedDead.contains(id);
  }
  void clearGatewayForcedDead(const std::string& id) override {
    calls.add("clearGatewayForcedDead(" + id + ")");
    std::lock_guard l(mu);
    forcedDead.erase(id);
  }
  bool recordDirectRecoveryProbe(const std::string& id, bool alive, TimePoint) override {
    calls.add("recordDirectRecoveryProbe");
    std::lock_guard l(mu);
    recoveryProbes.emplace_back(id, alive);
    if (recoveryAnswers.empty()) return false;
    const bool answer = recoveryAnswers.front();
    recoveryAnswers.erase(recoveryAnswers.begin());
    return answer;
  }
  Duration gatewayRecoveryHold(const std::string&) override {
    calls.add("gatewayRecoveryHold");
    std::lock_guard l(mu);
    return recoveryHold;
  }
  void clearTransientGatewayState() override { calls.add("clearTransientGatewayState"); }
  FailoverThresholds thresholds() override {
    calls.add("thresholds");
    return th;
  }
  bool shouldProbeGateway(const std::string& id, bool, TimePoint) override {
    calls.add("shouldProbeGateway");
    std::lock_guard l(mu);
    return probeDue.empty() || probeDue.contains(id);
  }
  bool recordGatewayProbe(const std::string& id, TimePoint, bool alive) override {
    calls.add("recordGatewayProbe");
    std::lock_guard l(mu);
    probes.emplace_back(id, alive);
    return overThreshold.contains(id);
  }
  bool isGatewayFailingProbes(const std::string& id) override {
    calls.add("isGatewayFailingProbes");
    std::lock_guard l(mu);
    return forcedDead.contains(id) || overThreshold.contains(id);
  }
  bool isGatewayRecovering(const std::string&) override {
    calls.add("isGatewayRecovering");
    return false;
  }
};

class FakeRotator final : public relayRotator {
 public:
  CallLog calls;
  std::vector<std::string> exhausted;  // escalated once
  std::function<void(const EndpointUpdater&, const std::function<bool(const std::string&)>&)> onRotate;

  void checkAndRotateWith(const std::vector<api::PeerConfig>&, const std::map<std::string, TimePoint>&,
                          const std::map<std::string, TimePoint>&, const EndpointUpdater& update,
                          const std::function<bool(const std::string&)>& isDead, TimePoint) override {
    calls.add("checkAndRotateWith");
    if (onRotate) onRotate(update, isDead);
  }
  std::vector<std::string> escalateExhausted(const std::vector<api::PeerConfig>&) override {
    calls.add("escalateExhausted");
    return std::exchange(exhausted, {});
  }
  void resetToDirectEndpoints(const EndpointUpdater&) override { calls.add("resetToDirectEndpoints"); }
  std::optional<relayState> stateOf(const std::string&) override { return std::nullopt; }
};

class FakePunch final : public punchManager {
 public:
  CallLog calls;
  void SetManager(std::shared_ptr<wg::Manager>) override {}
  void ResetSession() override {}
  void UpdatePeers(const std::vector<api::PeerConfig>&) override {}
  void PunchAll() override { calls.add("PunchAll"); }
  void PunchUnreachable(const std::set<std::string>&) override {}
  std::vector<api::PunchStat> CollectAndResetStats() override { return {}; }
};

// Three gateways on a device that carries their routes, a configuration applied through
// them (so a re-apply has a record to start from) and the loop state a run would hold.
class FailoverTickTest : public RuntimeFixture {
 protected:
  wg::testenv::FakeEnv env;
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<wg::Manager> mgr;
  std::shared_ptr<ScriptedSupervisor> sup = std::make_shared<ScriptedSupervisor>();
  std::shared_ptr<FakeRotator> rotator = std::make_shared<FakeRotator>();
  std::shared_ptr<FakePunch> punch = std::make_shared<FakePunch>();
  api::PeerConfig gw1 = gateway("gw-1", 1, "10.100.0.1/32", {"10.10.0.0/16"});
  api::PeerConfig gw2 = gateway("gw-2", 2, "10.100.0.2/32", {"10.20.0.0/16"});
  api::PeerConfig gw3 = gateway("gw-3", 3, "10.100.0.3/32", {"10.30.0.0/16"});
  loopState ls;

  bool usable = true;
  std::string unusableReason = "ipv6-only";
  ScopedSeam<bool()> usableHook{seams->hasUsableNetwork, [this] { return usable; }};
  ScopedSeam<std::string()> reasonHook{seams->usableNetworkReason, [this] { return unusableReason; }};
  // Tunnel addresses that answer the liveness dial; every dial is recorded.
  std::mutex dialMu;
  std::set<std::string> answering = {"10.100.0.1", "10.100.0.2", "10.100.0.3"};
  std::vector<std::string> dials;
  ScopedOverride<tunnelDialResult(const std::string&, int, Duration)> dialHook{
      dialGatewayTunnel, [this](const std::string& ip, int port, Duration limit) {
        std::lock_guard l(dialMu);
        dials.push_back(fmt::format("{}:{}/{}ms", ip, port,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
        return answering.contains(ip) ? tunnelDialResult{true, 7} : tunnelDialResult{};
      }};
  std::shared_ptr<CallLog> rebinds = std::make_shared<CallLog>();
  ScopedSeam<Status(wg::Manager&)> rebindHook{seams->rebindWGSocket, [r = rebinds](wg::Manager&) -> Status {
                                                    r->add("rebind");
                                                    return ok();
                                                  }};
  ScopedSeam<void(std::function<void()>)> threadHook{seams->startThread, [](std::function<void()> fn) { fn(); }};

  void SetUp() override {
    RuntimeFixture::SetUp();
    writeConfig();
    rt = newRuntime();
    auto built = wg::NewManagerDualStack(kIface, "", "100.64.0.2/32", "", 0, logger);
    ASSERT_TRUE(built) << built.error().message();
    mgr = *built;
    ASSERT_TRUE(mgr->Setup());
    api::ConfigResponse cfg;
    cfg.Peers = {gw1, gw2, gw3};
    auto applied = access(rt).applyConfig(mgr, std::make_shared<api::ConfigResponse>(cfg));
    ASSERT_TRUE(applied) << applied.error().message();
    ls.peerConfigs = cfg.Peers;
    for (const auto& p : cfg.Peers) {
      ls.peerGatewayMap[p.PublicKey] = p.ID;
      ls.peerConfiguredAt[p.PublicKey] = clock.now();
    }
    access(rt).setFailover(sup);
    for (const auto& p : cfg.Peers) handshake(p, 5s);
  }
  void TearDown() override {
    if (mgr) (void)mgr->Close();
    RuntimeFixture::TearDown();
  }

  void handshake(const api::PeerConfig& p, Duration age) {
    env.devices[kIface]->setPeerStats(*wg::parseKey(p.PublicKey), clock.now() - age, 0, 0);
  }
  void tick() { access(rt).handleFailoverCheck(mgr, ls); }
  size_t linesWith(std::string_view text) {
    return static_cast<size_t>(
        std::ranges::count_if(lines->lines(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

// The status and failover handlers of one tick share one reading of the engine: the
// second takes the first's, once and only while it is a moment old. Whether the failover
// check asked the engine shows in who meets the engine's next failure: it, or the test.
TEST_F(FailoverTickTest, TheTicksHandlersShareOneReadingOfTheEngine) {
  struct Case {
    std::string what;
    bool readBefore;   // the other handler read the engine first
    bool takenBefore;  // and a failover check already took that reading
    Duration gap;      // from that reading to the failover check
    bool checkReads;
  };
  const std::vector<Case> cases = {
      {"right after the status tick's reading", true, false, 0ms, false},
      {"a moment after it", true, false, 200ms, false},
      {"a tick after it: stale", true, false, 1s, true},
      {"its reading was already taken", true, true, 0ms, true},
      {"no reading", false, false, 0ms, true},
  };
  auto dev = env.devices[kIface];
  for (const auto& c : cases) {
    ls.tickPeers.reset();
    if (c.readBefore) {
      ASSERT_TRUE(peersOfThisTick(*mgr, ls, clock.now())) << c.what;
    }
    if (c.takenBefore) tick();
    clock.advance(c.gap);
    dev->failNextGet(Error("engine busy"));
    tick();
    const bool checkRead = mgr->GetPeers().has_value();
    EXPECT_EQ(checkRead, c.checkReads) << c.what;
    clock.advance(1s);
  }
}

TEST_F(FailoverTickTest, NoNetworkSuspendsAndItsReturnResetsOnceThenGraces) {
  usable = false;
  for (int s = 0; s <= 180; ++s) {
    tick();
    clock.advance(1s);
  }
  EXPECT_EQ(linesWith("no usable network, suspending gateway health evaluation reason=ipv6-only"), 1u);
  EXPECT_EQ(linesWith("still no usable IPv4; recovery remains suspended"), 3u);
  EXPECT_EQ(linesWith("reason=ipv6-only elapsed=1m0s"), 1u);
  EXPECT_EQ(linesWith("reason=ipv6-only elapsed=3m0s"), 1u);
  EXPECT_TRUE(sup->calls.calls().empty()) << "the supervisor was asked while the network was gone";

  access(rt).setRelayRotator(rotator);
  access(rt).setPunchManager(punch);
  const size_t pingsBefore = pings->calls().size();
  usable = true;
  tick();
  EXPECT_EQ(linesWith("network restored, resetting gateway path state offline_for=3m1s"), 1u);
  EXPECT_EQ(sup->calls.calls(), std::vector<std::string>{"clearTransientGatewayState"});
  EXPECT_EQ(rotator->calls.calls(), std::vector<std::string>{"resetToDirectEndpoints"});
  EXPECT_EQ(punch->calls.count("PunchAll"), 1u);
  EXPECT_EQ(rebinds->count("rebind"), 1u);
  EXPECT_EQ(ls.peerConfiguredAt[gw2.PublicKey], clock.now());
  ASSERT_TRUE(testing::eventually([&] { return pings->calls().size() == pingsBefore + 3; }))
      << "every gateway is pinged";

  for (int s = 0; s < 10; ++s) {
    clock.advance(1s);
    if (s < 9) tick();
  }
  EXPECT_EQ(sup->calls.calls().size(), 1u) << "the grace after the restore evaluates nothing";
  tick();  // 10 s after the restore
  EXPECT_EQ(sup->calls.count("updatePeers"), 1u);
  EXPECT_EQ(sup->calls.count("checkAndTriggerFailovers"), 1u);
  EXPECT_EQ(linesWith("network restored"), 1u);
}

TEST(UsableNetwork, AnUnreadableInterfaceListCountsAsUsable) {
  ScopedOverride<Result<std::vector<platform::NetInterface>>()> ifaces{
      netmon::netInterfacesFn, []() -> Result<std::vector<platform::NetInterface>> { return fail("netlink: denied"); }};
  const HostServices real = withRealHostServices({});
  EXPECT_TRUE(real.hasUsableNetwork());
  EXPECT_EQ(real.usableNetworkReason(), "");
}

TEST_F(FailoverTickTest, ProbeDecisionWinsARouteAndTheSupervisorsFollow) {
  access(rt).setRelayRotator(rotator);
  sup->active = {"gw-1"};
  sup->overThreshold = {"gw-1"};
  answering.erase("10.100.0.1");
  sup->movesFrom["gw-1"] = {decision("10.10.0.0/16", "gw-1", "gw-2")};
  rotator->exhausted = {"gw-2"};
  sup->movesFrom["gw-2"] = {decision("10.10.0.0/16", "gw-2", "gw-3"), decision("10.20.0.0/16", "gw-2", "gw-3")};
  sup->own = {decision("10.20.0.0/16", "gw-2", "gw-1", "stale"), decision("10.30.0.0/16", "gw-3", "gw-1", "stale")};

  tick();

  EXPECT_EQ(routesOf(sup->executed), (std::vector<std::string>{"10.10.0.0/16:gw-1>gw-2:probe_failed",
                                                               "10.20.0.0/16:gw-2>gw-3:relay_exhausted",
                                                               "10.30.0.0/16:gw-3>gw-1:stale"}));
  EXPECT_EQ(sup->healthyOnly, (std::vector<bool>{true, false})) << "probe moves take healthy targets only";
  EXPECT_EQ(sup->forcedDead, (std::set<std::string>{"gw-1", "gw-2"}));
  EXPECT_EQ(linesWith("failover triggered route=10.10.0.0/16 from_gateway=gw-1 to_gateway=gw-2 reason=probe_failed "
                      "automatic=true"),
            1u);
  EXPECT_EQ(linesWith("failover routes updated failovers_executed=3"), 1u);
  EXPECT_EQ(linesWith("relay escalation produced no route failover decisions"), 0u);
  // The order of the supervisor's steps.
  const auto c = sup->calls.calls();
  auto at = [&](const std::string& name) { return std::find(c.begin(), c.end(), name) - c.begin(); };
  EXPECT_LT(at("updatePeers"), at("syncActiveGatewayFromWireGuard"));
  EXPECT_LT(at("syncActiveGatewayFromWireGuard"), at("recordGatewayProbe"));
  EXPECT_LT(at("recordGatewayProbe"), at("evaluateLocalDegradation"));
  EXPECT_LT(at("evaluateLocalDegradation"), at("forceGatewayUnreachableAt(gw-1)"));
  EXPECT_LT(at("forceGatewayUnreachableAt(gw-2)"), at("updateRouteHealth"));
  EXPECT_LT(at("updateRouteHealth"), at("checkAndTriggerFailovers"));
  EXPECT_LT(at("checkAndTriggerFailovers"), at("executeFailover"));
  // WireGuard's routes by gateway, without the tunnel addresses.
  EXPECT_EQ(sup->carried, (RoutesByGateway{{"gw-1", {"10.10.0.0/16"}},
                                           {"gw-2", {"10.20.0.0/16"}},
                                           {"gw-3", {"10.30.0.0/16"}}}));
}

TEST_F(FailoverTickTest, SuppressionStopsProbeAndRelayMovesButNotTheSupervisors) {
  access(rt).setRelayRotator(rotator);
  sup->active = {"gw-1"};
  sup->overThreshold = {"gw-1"};
  sup->movesFrom["gw-1"] = {decision("10.10.0.0/16", "gw-1", "gw-2")};
  rotator->exhausted = {"gw-2"};
  sup->own = {decision("10.30.0.0/16", "gw-3", "gw-1", "stale")};
  sup->degradation = {true, true, false, {"gw-1", "gw-2"}};

  tick();
  EXPECT_EQ(linesWith("local network degradation detected — suppressing automatic gateway failover "
                      "failing_gateways=\"[gw-1 gw-2]\" suppression_hold=30s"),
            1u);
  EXPECT_EQ(routesOf(sup->executed), std::vector<std::string>{"10.30.0.0/16:gw-3>gw-1:stale"});
  EXPECT_EQ(sup->calls.count("forceGatewayUnreachableAt(gw-1)"), 0u);
  EXPECT_EQ(sup->calls.count("decisionsToFailoverFromGateway(gw-1)"), 0u);
  EXPECT_EQ(rotator->calls.count("checkAndRotateWith"), 1u) << "rotation goes on while suppressed";
  EXPECT_EQ(rotator->calls.count("escalateExhausted"), 0u) << "escalation waits for the suppression to end";

  clock.advance(1s);
  sup->degradation = {false, false, true, {}};
  tick();
  EXPECT_EQ(linesWith("local network degradation cleared — automatic gateway failover resumed"), 1u);
  EXPECT_EQ(sup->calls.count("forceGatewayUnreachableAt(gw-2)"), 1u) << "the held-back escalation now runs";
}

TEST_F(FailoverTickTest, AnEscalationWithoutMovesIsReported) {
  access(rt).setRelayRotator(rotator);
  rotator->exhausted = {"gw-2"};
  tick();
  EXPECT_EQ(linesWith("relay escalation produced no route failover decisions gateway_id=gw-2 routes_tracked=4 "
                      "routes_homed=1"),
            1u);
  EXPECT_TRUE(sup->executed.empty());
  EXPECT_EQ(linesWith("failover triggered"), 0u);
}

TEST_F(FailoverTickTest, TheRotatorMovesEndpointsThroughTheManagerAndAsksTheSupervisorWhoIsDead) {
  access(rt).setRelayRotator(rotator);
  sup->forcedDead = {"gw-3"};
  bool deadAnswer = false;
  rotator->onRotate = [&](const EndpointUpdater& update, const std::function<bool(const std::string&)>& isDead) {
    ASSERT_TRUE(update(gw2.PublicKey, "198.51.100.9:3478"));
    deadAnswer = isDead("gw-3");
  };
  tick();
  EXPECT_TRUE(deadAnswer);
  auto peers = mgr->GetPeers();
  ASSERT_TRUE(peers);
  auto it = std::ranges::find_if(*peers, [&](const wg::Peer& p) { return p.PublicKey == gw2.PublicKey; });
  ASSERT_NE(it, peers->end());
  EXPECT_EQ(it->Endpoint, "198.51.100.9:3478");
}

TEST_F(FailoverTickTest, DecisionsWithoutACachedConfigurationStayInTheSupervisor) {
  access(rt).setLastAPIConfig(nullptr);
  EXPECT_FALSE(
      access(rt).applyFailoverDecisions(mgr, ls, {decision("10.10.0.0/16", "gw-1", "gw-2", "manual")}, clock.now()));
  EXPECT_EQ(sup->executed.size(), 1u);
  EXPECT_EQ(linesWith("failover: no cached config to reapply"), 1u);
  EXPECT_EQ(linesWith("failover routes updated"), 0u);
}

TEST_F(FailoverTickTest, AFailedReapplyIsReported) {
  env.devices[kIface]->failNextGet(Error("device is gone"));
  env.devices[kIface]->failNextSet(Error("device is gone"));
  EXPECT_FALSE(
      access(rt).applyFailoverDecisions(mgr, ls, {decision("10.10.0.0/16", "gw-1", "gw-2", "manual")}, clock.now()));
  EXPECT_EQ(sup->executed.size(), 1u);
  EXPECT_EQ(linesWith("failover: reapply config failed error="), 1u);
}

TEST_F(FailoverTickTest, ForcedDeadGatewayRecoversOnlyWithAFreshHandshakeAndTheHold) {
  struct Case {
    const char* name;
    Duration handshakeAge;  // zero: never
    bool forcedDead;
    bool configuredEndpoint;
    bool probed;
  } cases[] = {
      {"handshake 200 s old", 200s, true, true, false},
      {"handshake 180 s old", 180s, true, true, true},
      {"handshake 100 s old", 100s, true, true, true},
      {"never a handshake", 0s, true, true, false},
      {"not forced dead", 100s, false, true, false},
      {"no configured endpoint", 100s, true, false, false},
  };
  for (const auto& c : cases) {
    sup->forcedDead.clear();
    if (c.forcedDead) sup->forcedDead.insert("gw-2");
    sup->recoveryProbes.clear();
    dials.clear();
    api::PeerConfig g = gw2;
    if (!c.configuredEndpoint) g.Endpoint.clear();
    std::map<std::string, TimePoint> hs{{g.PublicKey, c.handshakeAge > 0s ? clock.now() - c.handshakeAge : TimePoint{}}};
    access(rt).tryRecoverForcedDeadGateways(mgr, {g}, hs, clock.now());
    EXPECT_EQ(!sup->recoveryProbes.empty(), c.probed) << c.name;
    EXPECT_EQ(dials, c.probed ? std::vector<std::string>{"10.100.0.2:0/0ms"} : std::vector<std::string>{}) << c.name;
  }

  // A configured probe port is where the gateway answers, for its recovery as for its probes.
  sup->th.GatewayProbePort = 2222;
  sup->forcedDead = {"gw-2"};
  dials.clear();
  access(rt).tryRecoverForcedDeadGateways(mgr, {gw2}, {{gw2.PublicKey, clock.now() - 10s}}, clock.now());
  EXPECT_EQ(dials, std::vector<std::string>{"10.100.0.2:2222/0ms"});
  sup->th.GatewayProbePort = 0;

  // Cleared only once the supervisor says the hold is met; the refused-or-accepted answer
  // is what it is told.
  sup->forcedDead = {"gw-2"};
  sup->recoveryAnswers = {false, true};
  std::map<std::string, TimePoint> hs{{gw2.PublicKey, clock.now() - 100s}};
  access(rt).tryRecoverForcedDeadGateways(mgr, {gw2}, hs, clock.now());
  EXPECT_TRUE(sup->forcedDead.contains("gw-2"));
  access(rt).tryRecoverForcedDeadGateways(mgr, {gw2}, hs, clock.now());
  EXPECT_FALSE(sup->forcedDead.contains("gw-2"));
  EXPECT_EQ(linesWith("gateway recovered on direct endpoint gateway_id=gw-2 stable_for=30s"), 1u);
}

TEST_F(FailoverTickTest, ARelayedPeerIsProbedWhereItIsAndLeftThere) {
  ASSERT_TRUE(mgr->UpdatePeerEndpoint(gw2.PublicKey, "198.51.100.9:3478"));
  sup->forcedDead = {"gw-2"};
  sup->recoveryAnswers = {true};
  std::map<std::string, TimePoint> hs{{gw2.PublicKey, clock.now() - 10s}};
  access(rt).tryRecoverForcedDeadGateways(mgr, {gw2}, hs, clock.now());
  EXPECT_FALSE(sup->forcedDead.contains("gw-2"));
  auto peers = mgr->GetPeers();
  ASSERT_TRUE(peers);
  auto it = std::ranges::find_if(*peers, [&](const wg::Peer& p) { return p.PublicKey == gw2.PublicKey; });
  ASSERT_NE(it, peers->end());
  EXPECT_EQ(it->Endpoint, "198.51.100.9:3478");
  EXPECT_EQ(linesWith("reset peer to direct endpoint"), 0u);
}

TEST_F(FailoverTickTest, GatewayHealthByHandshakeAge) {
  sup->latency = {{"gw-1", 12}};
  struct Case {
    const char* name;
    Duration age;  // zero: never
    bool listed;
    const char* status;
  } cases[] = {
      {"89 s", 89s, true, "healthy"},      {"90 s", 90s, true, "degraded"},
      {"179 s", 179s, true, "degraded"},   {"180 s", 180s, true, "unreachable"},
      {"never", 0s, true, "unknown"},      {"not listed by WireGuard", 10s, false, "unknown"},
  };
  for (const auto& c : cases) {
    std::vector<wg::Peer> peers = {{keyB64(9), "", {}, clock.now(), 0, 0}};
    const TimePoint at = c.age > 0s ? clock.now() - c.age : TimePoint{};
    if (c.listed) peers.push_back({gw1.PublicKey, "", {}, at, 0, 0});
    loopState state;
    state.peerConfigs = {gw1};
    auto health = access(rt).collectGatewayHealth(peers, state);
    ASSERT_EQ(health.size(), 1u) << c.name;
    EXPECT_EQ(health[0].GatewayID, "gw-1") << c.name;
    EXPECT_EQ(health[0].Status, c.status) << c.name;
    EXPECT_EQ(health[0].LatencyMs, 12) << c.name;
    EXPECT_EQ(health[0].LastHandshake, c.listed && c.age > 0s ? text::formatRFC3339(at) : "") << c.name;
    EXPECT_EQ(health[0].ConsecutiveFail, 0) << c.name;
  }
  EXPECT_TRUE(access(rt).collectGatewayHealth({}, ls).empty()) << "no WireGuard peers, no report";
}

TEST_F(FailoverTickTest, ExecutedFailoversAreReportedInOneHeartbeatOnly) {
  sup->own = {decision("10.30.0.0/16", "gw-3", "gw-1", "stale")};
  const TimePoint at = clock.now();
  tick();
  auto first = access(rt).collectFailoverEvents();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (api::FailoverEventReport{text::formatRFC3339(at), "10.30.0.0/16", "gw-3", "gw-1", "stale",
                                                true}));
  EXPECT_TRUE(first[0].Timestamp.ends_with("Z"));
  EXPECT_TRUE(access(rt).collectFailoverEvents().empty());
}

TEST_F(FailoverTickTest, LivenessProbesUseTheThresholdsAndReportActiveGatewaysOverThem) {
  struct Case {
    const char* name;
    Duration timeout;
    int64_t port;
    std::vector<std::string> want;  // sorted dials
  } cases[] = {
      {"short time-out: active gateways get the floor", 300ms, 0,
       {"10.100.0.1:22/800ms", "10.100.0.2:22/300ms", "10.100.0.3:22/300ms"}},
      {"long time-out: everyone gets it", 2000ms, 2222,
       {"10.100.0.1:2222/2000ms", "10.100.0.2:2222/2000ms", "10.100.0.3:2222/2000ms"}},
      {"defaults", 0ms, 0, {"10.100.0.1:22/800ms", "10.100.0.2:22/500ms", "10.100.0.3:22/500ms"}},
      // A port that is no TCP port would wrap to another one (70000 to 4464).
      {"port above 65535: the default", 0ms, 70000,
       {"10.100.0.1:22/800ms", "10.100.0.2:22/500ms", "10.100.0.3:22/500ms"}},
  };
  sup->active = {"gw-1"};
  for (const auto& c : cases) {
    dials.clear();
    sup->th.GatewayProbeTimeout = c.timeout;
    sup->th.GatewayProbePort = c.port;
    access(rt).probeGatewayLiveness(ls.peerConfigs, clock.now());
    std::ranges::sort(dials);
    EXPECT_EQ(dials, c.want) << c.name;
  }

  // Active gateway 1 and standby gateway 2 fail and are over their threshold; only the
  // active one is returned. Latency is recorded for answers only.
  dials.clear();
  sup->probes.clear();
  sup->latency.clear();
  answering = {"10.100.0.3"};
  sup->overThreshold = {"gw-1", "gw-2"};
  EXPECT_EQ(access(rt).probeGatewayLiveness(ls.peerConfigs, clock.now()), std::vector<std::string>{"gw-1"});
  EXPECT_EQ(sup->probes.size(), 3u);
  EXPECT_EQ(sup->latency, (std::map<std::string, int64_t>{{"gw-3", 7}}));

  // Gateways the supervisor does not want probed now, or without a tunnel address, are not.
  dials.clear();
  sup->probeDue = {"gw-2", "gw-3"};
  auto noTunnel = gw3;
  noTunnel.TunnelAddress.clear();
  noTunnel.AllowedIPs = {"10.30.0.0/16"};
  access(rt).probeGatewayLiveness({gw1, gw2, noTunnel}, clock.now());
  EXPECT_EQ(dials, std::vector<std::string>{"10.100.0.2:22/500ms"});

  // Without tracked routes nothing is probed.
  dials.clear();
  sup->tracksRoutes = false;
  EXPECT_TRUE(access(rt).probeGatewayLiveness(ls.peerConfigs, clock.now()).empty());
  EXPECT_TRUE(dials.empty());
}

// With the real supervisor: a gateway that stops answering its liveness probe is declared
// dead on the second failed tick, and the service range it carried moves in the device to a
// live gateway listed for that range, never to a configured gateway that was not listed.
TEST_F(FailoverTickTest, ADeadGatewaysServiceRangeMovesToALiveListedGateway) {
  constexpr const char* kService = "10.50.0.0/16";
  struct Case {
    const char* name;
    std::set<std::string> silentBefore;  // tunnel addresses silent for 20 s before the carrier's
    const char* wantCarrier;
    bool wantEvent;
  } cases[] = {
      {"the other listed gateway answers", {}, "gw-2", true},
      {"no listed gateway answers: the range stays", {"10.100.0.2"}, "gw-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr const char* kStranded =
        "no live gateway listed for route; route stays on its gateway route=10.50.0.0/16 gateway_id=gw-1";
    const size_t strandedBefore = linesWith(kStranded);
    const auto real = newFailoverSupervisor(failover::DefaultFailoverThresholds(), 30s, logger);
    access(rt).setFailover(real);
    api::ConfigResponse cfg;
    cfg.Peers = {gw1, gw2, gw3};
    api::SmartServiceRoute svc;
    svc.ServiceID = "svc-1";
    svc.CIDR = kService;
    svc.Gateways = {{"gw-1", 1, "healthy", 0}, {"gw-2", 2, "healthy", 0}};
    cfg.ServiceRoutes = {svc};
    auto applied = access(rt).applyConfig(mgr, std::make_shared<api::ConfigResponse>(cfg));
    ASSERT_TRUE(applied) << applied.error().message();
    auto carrier = [&]() -> std::string {
      auto peers = mgr->GetPeers();
      if (!peers) return "unreadable";
      for (const auto& p : *peers) {
        if (std::ranges::find(p.AllowedIPs, kService) != p.AllowedIPs.end()) return ls.peerGatewayMap[p.PublicKey];
      }
      return "";
    };
    ASSERT_EQ(carrier(), "gw-1");

    auto ticks = [&](int n) {
      for (int t = 0; t < n; ++t) {
        for (const auto& p : cfg.Peers) handshake(p, 5s);
        tick();
        clock.advance(1s);
      }
    };
    answering = {"10.100.0.1", "10.100.0.2", "10.100.0.3"};
    for (const auto& ip : c.silentBefore) answering.erase(ip);
    ticks(20);  // a standby gateway is probed every 15 s
    ASSERT_EQ(carrier(), "gw-1");
    answering.erase("10.100.0.1");
    ticks(4);
    EXPECT_TRUE(real->IsGatewayForcedDead("gw-1"));
    EXPECT_EQ(carrier(), c.wantCarrier);
    // What the heartbeat and the status say of the gateways, handshakes all 5 s old.
    auto observed = mgr->GetPeers();
    ASSERT_TRUE(observed);
    std::map<std::string, std::string> reported;
    for (const auto& h : access(rt).collectGatewayHealth(*observed, ls)) reported[h.GatewayID] = h.Status;
    EXPECT_EQ(reported["gw-1"], "unreachable");
    EXPECT_EQ(reported["gw-3"], "healthy");
    auto shown = buildPeerInfoList(ls.peerConfigs, {}, *observed, ls.peerConfiguredAt, clock.now());
    showGatewaysFailingProbes(shown, real.get());
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].Status, "unreachable");
    EXPECT_EQ(shown[2].Status, "connected");
    const auto events = access(rt).collectFailoverEvents();
    std::vector<std::string> moves;
    for (const auto& e : events) {
      if (e.Route == kService) moves.push_back(e.FromGateway + ">" + e.ToGateway + ":" + e.Reason);
    }
    EXPECT_EQ(moves, c.wantEvent ? std::vector<std::string>{"gw-1>gw-2:probe_failed"} : std::vector<std::string>{});
    for (const auto& e : events) EXPECT_NE(e.ToGateway, "gw-3") << e.Route << " went to a gateway not listed for it";
    EXPECT_EQ(linesWith(kStranded) - strandedBefore, c.wantEvent ? 0u : 1u) << lines->text();
  }
}

// With the real supervisor and a configuration without service routes (legacy routing): a
// range that two gateways list is carried by one of them in the device, and when that one
// dies the moves the supervisor reports are the moves the device makes, once each: the shared
// range to the other gateway that lists it, the dead gateway's own range (which nothing
// re-syncs) to the first live configured gateway; its tunnel address stays. Back on the
// network, the dead gateway recovers after the first recovery time, a standby from then on.
TEST_F(FailoverTickTest, ALegacyRangeMovesInTheDeviceOnceAndTheDeadGatewayRecovers) {
  constexpr const char* kShared = "10.50.0.0/16";
  const auto real = failover::newFailoverSupervisorWithThresholds(30s, failover::DefaultFailoverThresholds(), logger);
  access(rt).setFailover(real);
  api::ConfigResponse cfg;
  cfg.Peers = {gw1, gw2, gw3};
  cfg.Peers[0].AllowedIPs.push_back(kShared);
  cfg.Peers[1].AllowedIPs.push_back(kShared);
  ls.peerConfigs = cfg.Peers;
  auto applied = access(rt).applyConfig(mgr, std::make_shared<api::ConfigResponse>(cfg));
  ASSERT_TRUE(applied) << applied.error().message();
  auto carriers = [&](const std::string& range) {
    std::vector<std::string> out;
    auto peers = mgr->GetPeers();
    if (!peers) return std::vector<std::string>{"unreadable"};
    for (const auto& p : *peers) {
      if (std::ranges::find(p.AllowedIPs, range) != p.AllowedIPs.end()) out.push_back(ls.peerGatewayMap[p.PublicKey]);
    }
    return out;
  };
  using ids = std::vector<std::string>;
  ASSERT_EQ(carriers(kShared), ids{"gw-1"}) << "one carrier, the first gateway that lists the range";

  auto moves = [&] {
    ids out;
    for (const auto& e : access(rt).collectFailoverEvents()) {
      out.push_back(e.Route + ":" + e.FromGateway + ">" + e.ToGateway + ":" + e.Reason);
    }
    return out;
  };
  auto ticks = [&](int n) {
    for (int t = 0; t < n; ++t) {
      for (const auto& p : ls.peerConfigs) handshake(p, 5s);
      tick();
      clock.advance(1s);
    }
  };
  answering = {"10.100.0.1", "10.100.0.2", "10.100.0.3"};
  ticks(20);  // a standby gateway is probed every 15 s
  ASSERT_EQ(real->routeHealthOf(kShared)->ActiveGateway, "gw-1");
  ASSERT_EQ(moves(), ids{});

  answering.erase("10.100.0.1");
  ticks(4);
  ASSERT_TRUE(real->IsGatewayForcedDead("gw-1"));
  EXPECT_EQ(moves(), (ids{"10.10.0.0/16:gw-1>gw-2:probe_failed", std::string(kShared) + ":gw-1>gw-2:probe_failed"}));
  EXPECT_EQ(carriers(kShared), ids{"gw-2"}) << "the reported move is made in the device";
  EXPECT_EQ(carriers("10.10.0.0/16"), ids{"gw-2"});
  EXPECT_EQ(carriers("10.100.0.1/32"), ids{"gw-1"});

  // Still off the network for minutes: nothing moves again and nothing comes back.
  ticks(300);
  EXPECT_EQ(moves(), ids{});
  EXPECT_EQ(carriers(kShared), ids{"gw-2"});
  EXPECT_EQ(linesWith("failover triggered"), 2u) << lines->text();

  // Back: it answers its recovery probes for the first recovery time and is live again, a
  // standby; the range stays where it went.
  answering.insert("10.100.0.1");
  ticks(35);
  EXPECT_FALSE(real->IsGatewayForcedDead("gw-1")) << lines->text();
  EXPECT_EQ(linesWith("gateway recovered on direct endpoint gateway_id=gw-1"), 1u) << lines->text();
  ticks(30);
  EXPECT_EQ(moves(), ids{});
  EXPECT_EQ(carriers(kShared), ids{"gw-2"});
}

// One gateway, so its range has nowhere to go: it stays active on it through an outage and
// fails its probe on every tick. Back on the network it is live again after the first
// recovery time, which the recovery line names, and the heartbeat reports it healthy; a
// second outage within the hour continues the streak, and its line names the longer hold.
TEST_F(FailoverTickTest, ALoneGatewayIsLiveAgainAfterOneRecoveryTimePerOutage) {
  const auto real = failover::newFailoverSupervisorWithThresholds(30s, failover::DefaultFailoverThresholds(), logger);
  access(rt).setFailover(real);
  api::ConfigResponse cfg;
  cfg.Peers = {gw1};
  ls.peerConfigs = cfg.Peers;
  auto applied = access(rt).applyConfig(mgr, std::make_shared<api::ConfigResponse>(cfg));
  ASSERT_TRUE(applied) << applied.error().message();
  auto ticks = [&](int n) {
    for (int t = 0; t < n; ++t) {
      handshake(gw1, 5s);
      tick();
      clock.advance(1s);
    }
  };
  auto reported = [&] {
    auto observed = mgr->GetPeers();
    if (!observed) return std::string("unreadable");
    for (const auto& h : access(rt).collectGatewayHealth(*observed, ls)) {
      if (h.GatewayID == "gw-1") return h.Status;
    }
    return std::string("(not reported)");
  };
  // Ticks until gw-1 is live again, at most `limit`.
  auto untilRecovered = [&](int limit) {
    int n = 0;
    for (; n < limit && real->IsGatewayForcedDead("gw-1"); ++n) ticks(1);
    return n;
  };
  struct Outage {
    int seconds;
    int recoveredWithin;  // ticks after its return
    const char* line;
  } outages[] = {
      {45, 32, "gateway recovered on direct endpoint gateway_id=gw-1 stable_for=30s"},
      {20, 122, "gateway recovered on direct endpoint gateway_id=gw-1 stable_for=2m0s"},
  };
  answering = {"10.100.0.1"};
  ticks(20);
  for (const auto& o : outages) {
    SCOPED_TRACE(o.line);
    answering.clear();
    ticks(o.seconds);
    ASSERT_TRUE(real->IsGatewayForcedDead("gw-1"));
    EXPECT_EQ(reported(), "unreachable");
    EXPECT_EQ(real->routeHealthOf("10.10.0.0/16")->ActiveGateway, "gw-1") << "nowhere to move";
    answering = {"10.100.0.1"};
    const int took = untilRecovered(o.recoveredWithin + 1);
    EXPECT_LE(took, o.recoveredWithin) << lines->text();
    EXPECT_FALSE(real->IsGatewayForcedDead("gw-1"));
    EXPECT_EQ(linesWith(o.line), 1u) << lines->text();
    EXPECT_EQ(reported(), "healthy");
  }
}

// A failover asked for by name (here the control plane's command; the pipe's request runs
// the same step on the loop): the named gateway takes the ranges it lists, in the device, in
// the supervisor and in the gateway the status names, the move is logged and reported, and the
// next ticks leave it there. A gateway that is unknown, lists no range, is held dead or does
// not answer a probe now is refused with the reason, and nothing moves.
TEST_F(FailoverTickTest, AFailoverByNameMovesWhatTheGatewayListsOrIsRefused) {
  constexpr const char* kShared = "10.50.0.0/16";
  const auto real = failover::newFailoverSupervisorWithThresholds(30s, failover::DefaultFailoverThresholds(), logger);
  access(rt).setFailover(real);
  api::ConfigResponse cfg;
  cfg.Peers = {gw1, gw2, gw3, gateway("gw-4", 4, "10.100.0.4/32", {})};
  cfg.Peers[0].AllowedIPs.push_back(kShared);
  cfg.Peers[1].AllowedIPs.push_back(kShared);
  ls.peerConfigs = cfg.Peers;
  for (const auto& p : cfg.Peers) {
    ls.peerGatewayMap[p.PublicKey] = p.ID;
    ls.peerConfiguredAt[p.PublicKey] = clock.now();
  }
  auto applied = access(rt).applyConfig(mgr, std::make_shared<api::ConfigResponse>(cfg));
  ASSERT_TRUE(applied) << applied.error().message();
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.engineRunning = true;
  }
  auto carrier = [&](const std::string& range) {
    std::vector<std::string> out;
    auto peers = mgr->GetPeers();
    if (!peers) return std::string("unreadable");
    for (const auto& p : *peers) {
      if (std::ranges::find(p.AllowedIPs, range) != p.AllowedIPs.end()) out.push_back(ls.peerGatewayMap[p.PublicKey]);
    }
    return out.size() == 1 ? out.front() : fmt::format("{} carriers", out.size());
  };
  auto moves = [&] {
    std::vector<std::string> out;
    for (const auto& e : access(rt).collectFailoverEvents()) {
      out.push_back(fmt::format("{}:{}>{}:{}:{}", e.Route, e.FromGateway, e.ToGateway, e.Reason,
                                e.Automatic ? "automatic" : "by name"));
    }
    return out;
  };
  auto ticks = [&](int n) {
    for (int t = 0; t < n; ++t) {
      for (const auto& p : ls.peerConfigs) handshake(p, 5s);
      tick();
      clock.advance(1s);
    }
  };
  auto failoverTo = [&](const std::string& id) {
    config::Config agentCfg;
    state::AgentState agentSt;
    access(rt).handleCommands(Context::background(), {{"failover", "", id, "", 0}}, agentSt, agentCfg, nullptr, mgr,
                              ls);
  };
  answering = {"10.100.0.1", "10.100.0.2", "10.100.0.3", "10.100.0.4"};
  ticks(20);  // a standby gateway is probed every 15 s
  ASSERT_EQ(carrier(kShared), "gw-1");
  ASSERT_EQ(real->activePeerID(), "gw-1");
  ASSERT_EQ(moves(), std::vector<std::string>{});

  // Where the re-apply after the moves fails: in the engine, before anything changed there,
  // or after the engine moved the range (its route cannot be added).
  enum class applyFails { no, inTheEngine, afterTheEngine };
  struct Refusal {
    const char* name;
    const char* target;
    std::set<std::string> silent;  // tunnel addresses that do not answer
    bool heldDead;
    applyFails apply;
    const char* error;
  } refusals[] = {
      {"unknown", "gw-9", {}, false, applyFails::no, "gateway gw-9 not found"},
      {"lists no range", "gw-4", {}, false, applyFails::no, "gateway gw-4 carries none of the routes"},
      {"held dead", "gw-2", {}, true, applyFails::no, "gateway gw-2 is unreachable: it fails its liveness probes"},
      {"silent now", "gw-2", {"10.100.0.2"}, false, applyFails::no,
       "gateway gw-2 is unreachable: it did not answer a probe"},
      {"the engine refuses the re-apply", "gw-2", {}, false, applyFails::inTheEngine,
       "failover to gw-2 failed and was taken back, the routes stay where they were: failover: reapply config: "
       "configure peers: device is gone"},
      {"the re-apply fails after the engine moved the range", "gw-2", {}, false, applyFails::afterTheEngine,
       "failover to gw-2 failed and was taken back, the routes stay where they were: failover: reapply config: add "
       "route 10.50.0.0/16"},
  };
  const std::optional<failover::RouteHealth> tracked = real->routeHealthOf(kShared);
  ASSERT_TRUE(tracked);
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    answering = {"10.100.0.1", "10.100.0.2", "10.100.0.3", "10.100.0.4"};
    for (const auto& ip : c.silent) answering.erase(ip);
    if (c.heldDead) real->forceGatewayUnreachableAt(c.target, clock.now());
    if (c.apply == applyFails::inTheEngine) env.devices[kIface]->failNextSet(Error("device is gone"));
    if (c.apply == applyFails::afterTheEngine) {
      env.net.dropRoutes(kShared);
      env.net.failAddRoute(kShared, Error("no room"));
    }
    const size_t before = linesWith("failover target failed");
    failoverTo(c.target);
    EXPECT_EQ(linesWith("failover target failed"), before + 1) << lines->text();
    EXPECT_EQ(linesWith(std::string("gateway_id=") + c.target + " error=\"" + c.error), 1u) << lines->text();
    EXPECT_EQ(carrier(kShared), "gw-1");
    EXPECT_EQ(real->activePeerID(), "gw-1");
    EXPECT_EQ(moves(), std::vector<std::string>{});
    const std::optional<failover::RouteHealth> after = real->routeHealthOf(kShared);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ActiveGateway, "gw-1");
    EXPECT_EQ(after->LastFailover, tracked->LastFailover) << "a move not made starts no hold";
    EXPECT_EQ(after->FailoverStreak, tracked->FailoverStreak);
    if (c.heldDead) real->clearGatewayForcedDead(c.target);
    env.net.allowAddRoute(kShared);
  }
  EXPECT_EQ(linesWith("failover command applied"), 0u);

  answering = {"10.100.0.1", "10.100.0.2", "10.100.0.3", "10.100.0.4"};
  failoverTo("gw-2");
  EXPECT_EQ(linesWith("failover command applied gateway_id=gw-2"), 1u) << lines->text();
  EXPECT_EQ(linesWith("failover to gateway by name gateway_id=gw-2 requested_by=control_plane routes_moved=1"), 1u)
      << lines->text();
  EXPECT_EQ(carrier(kShared), "gw-2");
  EXPECT_EQ(carrier("10.10.0.0/16"), "gw-1") << "a range gateway 2 does not list stays";
  EXPECT_EQ(real->activePeerID(), "gw-2");
  EXPECT_EQ(rt->Snapshot().GatewayID, "gw-2") << "the status names the gateway that took the traffic";
  EXPECT_EQ(moves(), std::vector<std::string>{std::string(kShared) + ":gw-1>gw-2:manual:by name"});
  ticks(40);
  EXPECT_EQ(carrier(kShared), "gw-2") << "the next ticks keep the gateway asked for";
  EXPECT_EQ(moves(), std::vector<std::string>{});
}

TEST(MergeFailoverDecisions, FirstDecisionPerRouteWins) {
  const auto a1 = decision("r1", "a", "b", "x"), a2 = decision("r2", "a", "b", "x");
  const auto b1 = decision("r1", "c", "d", "y"), b3 = decision("r3", "c", "d", "y");
  struct Case {
    const char* name;
    std::vector<FailoverDecision> primary, extra;
    std::vector<std::string> want;
  } cases[] = {
      {"no primary: extra as it is", {}, {b1, b1, b3}, {"r1:c>d:y", "r1:c>d:y", "r3:c>d:y"}},
      {"no extra: primary as it is", {a1, a1}, {}, {"r1:a>b:x", "r1:a>b:x"}},
      {"both: primary first, one per route", {a1, a2}, {b1, b3}, {"r1:a>b:x", "r2:a>b:x", "r3:c>d:y"}},
      {"both: repeats in primary go too", {a1, a1}, {b3}, {"r1:a>b:x", "r3:c>d:y"}},
      {"none", {}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(routesOf(mergeFailoverDecisions(c.primary, c.extra)), c.want) << c.name;
}

TEST(BuildRoutesByGatewayFromWG, RoutesPerMappedGatewayWithoutTunnelAddresses) {
  std::vector<wg::Peer> peers = {
      {keyB64(1), "", {"10.10.0.0/16", "10.100.0.1/32", "10.11.0.0/16"}, {}, 0, 0},
      {keyB64(2), "", {"10.20.0.0/16"}, {}, 0, 0},
      {keyB64(3), "", {"10.30.0.0/16"}, {}, 0, 0},  // not in the map
      {keyB64(4), "", {"10.40.0.0/16"}, {}, 0, 0},  // mapped to an empty identity
  };
  std::map<std::string, std::string> keys = {{keyB64(1), "gw-1"}, {keyB64(2), "gw-2"}, {keyB64(4), ""}};
  EXPECT_EQ(buildRoutesByGatewayFromWG(peers, keys),
            (RoutesByGateway{{"gw-1", {"10.10.0.0/16", "10.11.0.0/16"}}, {"gw-2", {"10.20.0.0/16"}}}));
  EXPECT_TRUE(buildRoutesByGatewayFromWG(peers, {}).empty());
  EXPECT_TRUE(buildRoutesByGatewayFromWG({}, keys).empty());
}

TEST(TunnelIPFromPeer, FieldThenAllowedIPs) {
  struct Case {
    const char* name;
    const char* tunnel;
    std::vector<std::string> allowed;
    const char* want;
  } cases[] = {
      {"range with /32", "10.100.0.5/32", {}, "10.100.0.5"},
      {"plain address with spaces", " 10.100.0.6 ", {}, "10.100.0.6"},
      {"IPv6", "FD00::1/128", {}, "fd00::1"},
      {"unparsable: from the allowed IPs", "gateway", {"10.9.0.0/16", "10.100.0.7/32"}, "10.100.0.7"},
      {"empty: from the allowed IPs", "", {"10.100.0.8/32"}, "10.100.0.8"},
      {"nothing in the gateway range", "", {"10.9.0.0/16", "192.168.0.1/32"}, ""},
      // Addresses where something other than the gateway answers: the allowed IPs decide.
      {"loopback", "127.0.0.1", {"10.100.0.9/32"}, "10.100.0.9"},
      {"loopback range", "127.0.0.53/8", {}, ""},
      {"unspecified", "0.0.0.0", {"10.100.0.9/32"}, "10.100.0.9"},
      {"IPv6 loopback", "::1", {}, ""},
      {"multicast", "224.0.0.251", {}, ""},
      {"broadcast", "255.255.255.255", {}, ""},
      {"link-local", "169.254.1.1", {}, ""},
      {"IPv6 link-local", "fe80::1/64", {}, ""},
      {"the gateway's public endpoint", "192.0.2.7", {"10.100.0.9/32"}, "10.100.0.9"},
      {"a range's network address", "10.100.0.0/16", {"10.100.0.9/32"}, "10.100.0.9"},
      {"an address inside a range", "10.100.0.4/16", {}, "10.100.0.4"},
  };
  for (const auto& c : cases) {
    api::PeerConfig p;
    p.Endpoint = "192.0.2.7:51820";
    p.TunnelAddress = c.tunnel;
    p.AllowedIPs = c.allowed;
    EXPECT_EQ(tunnelIPFromPeer(p), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvane::daemon
