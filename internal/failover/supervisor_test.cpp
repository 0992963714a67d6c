#include "internal/failover/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "internal/base/text.hpp"

namespace torvane::failover {
namespace {

using namespace std::chrono_literals;

api::PeerConfig peer(std::string id, std::vector<std::string> allowed = {}) {
  api::PeerConfig p;
  p.ID = id;
  p.PublicKey = "key-" + id;
  p.AllowedIPs = std::move(allowed);
  return p;
}

api::GatewayChoice choice(std::string id, std::string health = "healthy", int64_t latency = 0) {
  return {std::move(id), 0, std::move(health), latency};
}

api::SmartServiceRoute serviceRoute(std::string cidr, std::vector<api::GatewayChoice> choices) {
  api::SmartServiceRoute r;
  r.ServiceID = "svc-" + cidr;
  r.CIDR = std::move(cidr);
  r.Gateways = std::move(choices);
  return r;
}

GatewayKeys keysOf(const std::vector<std::string>& ids) {
  GatewayKeys k;
  for (const auto& id : ids) k[id] = "key-" + id;
  return k;
}

constexpr const char* kRoute = "10.20.0.0/16";
// kRoute as serveRoute sets it up: a range that a service route manages.
const ServiceRanges managed{kRoute};

// A supervisor on the fake clock's time line: every call gets an explicit time from the clock,
// which the test moves.
class SupervisorTest : public ::testing::Test {
 protected:
  FakeClock clock;
  TimePoint t0 = now();
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, lines);
  std::shared_ptr<Supervisor> sup = newFailoverSupervisorWithThresholds(30s, DefaultFailoverThresholds(), logger);

  TimePoint at(Duration d) {
    clock.set(t0 + d);
    return now();
  }
  TimePoint now() const { return clock.now(); }

  // A new supervisor on a fresh stretch of the time line, for the next case of a table.
  void fresh(const FailoverThresholds& t = DefaultFailoverThresholds()) {
    t0 = now() + 24h;
    clock.set(t0);
    sup = newFailoverSupervisorWithThresholds(30s, t, logger);
  }

  // One service route over the given gateways (all listed, all configured), active on the first.
  void serveRoute(const std::vector<std::string>& ids, std::vector<std::string> configuredToo = {}) {
    std::vector<api::PeerConfig> peers;
    std::vector<api::GatewayChoice> choices;
    for (const auto& id : ids) {
      peers.push_back(peer(id));
      choices.push_back(choice(id));
    }
    for (const auto& id : configuredToo) peers.push_back(peer(id));
    ASSERT_TRUE(sup->updatePeers(peers, now()));
    std::vector<std::string> all = ids;
    all.insert(all.end(), configuredToo.begin(), configuredToo.end());
    sup->syncServiceRoutes({serviceRoute(kRoute, choices)}, keysOf(all));
    sup->assignActiveGatewayForRoute(kRoute, ids.front());
  }

  // Handshakes of the given ages, by gateway ID.
  std::map<std::string, TimePoint> handshakes(const std::map<std::string, Duration>& ages) {
    std::map<std::string, TimePoint> out;
    for (const auto& [id, age] : ages) out["key-" + id] = now() - age;
    return out;
  }

  GatewayRouteInfo entry(const std::string& id, const std::string& route = kRoute) {
    auto rh = sup->routeHealthOf(route);
    if (!rh || !rh->GatewayHealth.contains(id)) return {};
    return rh->GatewayHealth.at(id);
  }
};

// ---- peers ----

TEST(FailoverThresholds, ComeFromTheConfigurationSection) {
  struct Case {
    const char* name;
    config::FailoverConfig section;
    FailoverThresholds want;
  };
  const FailoverThresholds defaults{180s, 90s, 500, 2, 2, 500ms, 22, 15s, 2, 300s};
  const Case cases[] = {
      {"nothing set", {}, defaults},
      {"zero and negative keys take the defaults", {-1, -1, 0, -5, 0, -3, 0, -1, 0, -2}, defaults},
      {"every key set; the last two stay fixed",
       {3, 45, 200, 100, 700, 4, 5, 800, 443, 20},
       {200s, 100s, 700, 4, 5, 800ms, 443, 20s, 2, 300s}},
  };
  auto fields = [](const FailoverThresholds& t) {
    return std::tuple(t.StaleThreshold, t.DegradedThreshold, t.LatencyThresholdMs, t.FailureThreshold,
                      t.GatewayProbeFailThreshold, t.GatewayProbeTimeout, t.GatewayProbePort,
                      t.StandbyGatewayProbeInterval, t.SvcUnhealthyThreshold, t.SvcHealthStaleness);
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields(FailoverThresholdsFrom(c.section)), fields(c.want)) << c.name;
  }
  EXPECT_EQ(fields(DefaultFailoverThresholds()), fields(defaults));
}

TEST_F(SupervisorTest, UpdatePeersKeepsTheCurrentGatewayByIdentity) {
  EXPECT_EQ(sup->activePeerID(), "");
  ASSERT_TRUE(sup->updatePeers({peer("a"), peer("b"), peer("c")}, at(0s)));
  EXPECT_EQ(sup->activePeerID(), "a");
  ASSERT_TRUE(sup->forceActivate("b", at(1s)));
  ASSERT_TRUE(sup->updatePeers({peer("c"), peer("b")}, at(2s)));
  EXPECT_EQ(sup->activePeerID(), "b") << "moved to another position, still current";
  ASSERT_TRUE(sup->updatePeers({peer("c"), peer("a")}, at(3s)));
  EXPECT_EQ(sup->activePeerID(), "c") << "gone: the first gateway becomes current";
  auto empty = sup->updatePeers({}, at(4s));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::is(empty.error(), ErrNoGateways));
  EXPECT_EQ(sup->activePeerID(), "");
}

TEST_F(SupervisorTest, ForceActivateChangesOnlyTheReportedGateway) {
  auto none = sup->forceActivate("a", at(0s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no gateways available");
  serveRoute({"a", "b"});
  auto missing = sup->forceActivate("zz", at(1s));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "gateway zz not found");
  EXPECT_EQ(sup->activePeerID(), "a");
  auto got = sup->forceActivate("b", at(2s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "b");
  EXPECT_EQ(sup->activePeerID(), "b");
  EXPECT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, "a") << "no route moves";
  EXPECT_TRUE(sup->drainFailoverEvents().empty()) << "no event for a manual switch";
}

// ---- route health ----

TEST_F(SupervisorTest, RouteHealthFollowsHandshakeAgeAndLatency) {
  struct Case {
    const char* name;
    std::optional<Duration> age;  // none: no handshake
    int64_t latency;
    const char* want;
    int64_t wantFail;  // after two evaluations
  } cases[] = {
      {"no handshake", std::nullopt, 0, "unreachable", 2},
      {"181 s is stale", 181s, 0, "unreachable", 2},
      {"100 s is degraded", 100s, 0, "degraded", 0},
      {"60 s but slow", 60s, 600, "degraded", 0},
      {"60 s and quick", 60s, 100, "healthy", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    serveRoute({"a", "b"});
    sup->recordLatency("a", c.latency);
    std::map<std::string, TimePoint> hs;
    if (c.age) hs = handshakes({{"a", *c.age}});
    sup->updateRouteHealth(hs, now());
    sup->updateRouteHealth(hs, now());
    EXPECT_EQ(entry("a").Status, c.want);
    EXPECT_EQ(entry("a").ConsecutiveFail, c.wantFail);
    EXPECT_EQ(entry("a").LatencyMs, c.latency);
  }
  // A fresh handshake resets the count.
  sup->updateRouteHealth({}, at(5s));
  sup->updateRouteHealth({}, at(5s));
  EXPECT_EQ(entry("a").ConsecutiveFail, 2);
  sup->updateRouteHealth(handshakes({{"a", 1s}}), at(6s));
  EXPECT_EQ(entry("a").ConsecutiveFail, 0);
}

TEST_F(SupervisorTest, ForcedDeadIsUnreachableUnlessSuppressed) {
  serveRoute({"a", "b"});
  sup->forceGatewayUnreachableAt("a", at(0s));
  sup->updateRouteHealth(handshakes({{"a", 1s}}), at(1s));
  EXPECT_EQ(entry("a").Status, "unreachable");
  EXPECT_GE(entry("a").ConsecutiveFail, 2);

  // Suppressed: the handshake decides.
  for (const auto& id : {"a", "b", "c"}) sup->recordGatewayProbe(id, at(2s), true);
  sup->noteControlPlaneContact(at(40s));
  sup->recordGatewayProbe("b", at(41s), false);
  sup->recordGatewayProbe("c", at(41s), false);
  ASSERT_TRUE(sup->evaluateLocalDegradation(at(42s)).suppressed);
  sup->updateRouteHealth(handshakes({{"a", 1s}}), at(42s));
  EXPECT_EQ(entry("a").Status, "healthy");
}

TEST_F(SupervisorTest, AllowedIPRangesAreTrackedFromThePeers) {
  ASSERT_TRUE(sup->updatePeers({peer("a", {"10.30.0.0/16"}), peer("b", {"10.30.0.0/16"})}, at(0s)));
  sup->updateRouteHealth({}, at(0s));
  auto rh = sup->routeHealthOf("10.30.0.0/16");
  ASSERT_TRUE(rh);
  EXPECT_EQ(rh->ActiveGateway, "a") << "the first peer that lists the range carries it";
  EXPECT_EQ(entry("a", "10.30.0.0/16").Status, "unreachable") << "a new range without handshake";
  EXPECT_FALSE(rh->GatewayHealth.contains("b"));
  sup->updateRouteHealth({}, at(1s));
  EXPECT_EQ(entry("b", "10.30.0.0/16").Status, "healthy") << "a gateway joining a range starts healthy";
  EXPECT_EQ(sup->getActiveGatewayIDs(), std::set<std::string>{"a"});
}

TEST_F(SupervisorTest, ServiceRoutesPickTheirFirstGateway) {
  struct Case {
    const char* name;
    std::vector<api::GatewayChoice> choices;
    const char* want;
  } cases[] = {
      {"unknown key skipped, first healthy known",
       {choice("ghost"), choice("a", "degraded"), choice("b", "healthy")},
       "b"},
      {"all unhealthy: the first known", {choice("ghost"), choice("a", "unhealthy"), choice("b", "unhealthy")}, "a"},
      {"no known gateway", {choice("ghost")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    sup->syncServiceRoutes({serviceRoute(kRoute, c.choices)}, keysOf({"a", "b"}));
    ASSERT_TRUE(sup->routeHealthOf(kRoute));
    EXPECT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, c.want);
    EXPECT_FALSE(sup->routeHealthOf(kRoute)->GatewayHealth.contains("ghost"));
  }
  sup->syncServiceRoutes({serviceRoute(kRoute, {choice("a", "unknown")})}, keysOf({"a"}));
  EXPECT_EQ(entry("a").Status, "degraded") << "unknown enters as degraded";
  sup->syncServiceRoutes({}, keysOf({"a"}));
  EXPECT_EQ(sup->routeHealthCount(), 0);
  EXPECT_FALSE(sup->hasServiceRoutes());
}

TEST_F(SupervisorTest, ServiceRoutesDropGatewaysNoLongerOffered) {
  serveRoute({"a", "b"});
  sup->updateRouteHealth({}, at(0s));
  sup->syncServiceRoutes({serviceRoute(kRoute, {choice("b"), choice("c")})}, keysOf({"a", "b", "c"}));
  auto rh = sup->routeHealthOf(kRoute);
  ASSERT_TRUE(rh);
  EXPECT_FALSE(rh->GatewayHealth.contains("a"));
  EXPECT_EQ(rh->GatewayHealth.at("b").ConsecutiveFail, 1) << "an existing entry keeps its counters";
  EXPECT_EQ(rh->ActiveGateway, "b") << "the active gateway was dropped: the first healthy choice";
}

TEST_F(SupervisorTest, ServiceHealthCountsUnhealthyReportsInARow) {
  serveRoute({"a", "b"});
  const std::map<std::string, std::string> services{{"svc", kRoute}};
  auto report = [&](const char* status, TimePoint checked) {
    sup->updateServiceHealth({{"svc", "a", status, 0, text::formatRFC3339(checked)}}, services, now());
  };
  report("unhealthy", at(0s));
  report("unhealthy", at(1s));
  report("unhealthy", at(2s));
  EXPECT_EQ(entry("a").SvcUnhealthyCount, 3);
  report("healthy", at(3s));
  EXPECT_EQ(entry("a").SvcUnhealthyCount, 0);
  report("unhealthy", at(4s));
  EXPECT_EQ(entry("a").SvcUnhealthyCount, 1);

  // Ignored: too old, unparsable, unknown service or gateway.
  sup->updateServiceHealth({{"svc", "a", "unhealthy", 0, text::formatRFC3339(t0)}}, services, at(305s));
  sup->updateServiceHealth({{"svc", "a", "unhealthy", 0, "yesterday"}}, services, now());
  sup->updateServiceHealth({{"other", "a", "unhealthy", 0, text::formatRFC3339(now())}}, services, now());
  sup->updateServiceHealth({{"svc", "zz", "unhealthy", 0, text::formatRFC3339(now())}}, services, now());
  EXPECT_EQ(entry("a").SvcUnhealthyCount, 1);
  EXPECT_EQ(entry("a").ServiceStatus, "unhealthy");
}

TEST_F(SupervisorTest, LocalStatusIsTheWorstOverAllRoutes) {
  ASSERT_TRUE(sup->updatePeers({peer("a"), peer("b")}, at(0s)));
  sup->syncServiceRoutes({serviceRoute("10.1.0.0/16", {choice("a", "degraded")}),
                          serviceRoute("10.2.0.0/16", {choice("a", "unhealthy"), choice("b")})},
                         keysOf({"a", "b"}));
  EXPECT_EQ(sup->localGatewayStatus("a"), "unreachable");
  EXPECT_EQ(sup->localGatewayStatus("b"), "healthy");
  EXPECT_EQ(sup->localGatewayStatus("nowhere"), "healthy");
  sup->forceGatewayUnreachableAt("nowhere", at(1s));
  EXPECT_EQ(sup->localGatewayStatus("nowhere"), "unreachable");
}

// ---- decisions ----

// Executes n failovers of the route, the last at `last`, each 1 s after the one before.
void streakOf(Supervisor& sup, int n, TimePoint last) {
  for (int i = n - 1; i >= 0; --i) {
    sup.executeFailover(last - std::chrono::seconds(i), {kRoute, "a", "a", "timeout", true});
  }
}

TEST_F(SupervisorTest, RouteHoldGrowsWithTheStreak) {
  struct Case {
    int streak;
    Duration since;
    bool held;
  } cases[] = {
      {1, 20s, true},   {1, 40s, false},  // min hold 30 s over the 10 s route hold
      {2, 29s, true},   {2, 31s, false},  //
      {3, 89s, true},   {3, 90s, false},  //
      {4, 269s, true},  {4, 270s, false}, //
      {6, 299s, true},  {6, 300s, false}, // capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "streak " << c.streak << " after " << c.since.count() / 1'000'000'000 << "s");
    fresh();
    serveRoute({"a", "b"});
    streakOf(*sup, c.streak, at(0s));
    ASSERT_EQ(sup->routeHealthOf(kRoute)->FailoverStreak, c.streak);
    sup->updateRouteHealth(handshakes({{"b", 1s}}), at(c.since));
    EXPECT_EQ(sup->checkAndTriggerFailovers(now()).empty(), c.held);
  }
}

TEST_F(SupervisorTest, DeadGatewayDecisionsIgnoreTheMinimumHold) {
  serveRoute({"a", "b"});
  sup->updateRouteHealth(handshakes({{"a", 1s}, {"b", 1s}}), at(0s));
  streakOf(*sup, 1, at(0s));
  sup->forceGatewayUnreachableAt("a", at(9s));
  EXPECT_TRUE(sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, at(9s), true).empty())
      << "inside the 10 s route hold";
  auto d = sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, at(15s), true);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ToGateway, "b");
  EXPECT_EQ(d[0].Reason, "probe_failed");
  EXPECT_TRUE(d[0].Automatic);
}

TEST_F(SupervisorTest, StreakRestartsAfterTenQuietMinutes) {
  serveRoute({"a", "b"});
  sup->executeFailover(at(0s), {kRoute, "a", "b", "timeout", true});
  sup->executeFailover(at(600s), {kRoute, "b", "a", "timeout", true});
  EXPECT_EQ(sup->routeHealthOf(kRoute)->FailoverStreak, 2) << "600 s continues the streak";
  sup->executeFailover(at(1201s), {kRoute, "a", "b", "timeout", true});
  EXPECT_EQ(sup->routeHealthOf(kRoute)->FailoverStreak, 1) << "601 s starts a new one";
  EXPECT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, "b");
  sup->executeFailover(at(1300s), {"10.99.0.0/16", "a", "b", "timeout", true});
  auto events = sup->drainFailoverEvents();
  ASSERT_EQ(events.size(), 3u) << "an untracked route queues nothing";
  EXPECT_EQ(events[0].Timestamp, t0);
  EXPECT_EQ(events[1].ToGateway, "a");
  EXPECT_EQ(events[2].Timestamp, t0 + 1201s);
  EXPECT_TRUE(sup->drainFailoverEvents().empty()) << "drained once";
}

// Moves the route to `to` as a failover by name does: its own decisions, executed.
void moveByName(Supervisor& sup, const std::string& to, TimePoint now) {
  auto moves = sup.decisionsToFailoverToGateway(to);
  ASSERT_TRUE(moves) << moves.error().message();
  ASSERT_EQ(moves->size(), 1u);
  EXPECT_FALSE(moves->front().Automatic);
  sup.executeFailover(now, moves->front());
}

// The user moves the route away and back, and right after that its gateway dies: both the
// dead-gateway path and the route-health check move it at once, since a move the user asked
// for is no flap. Each manual move is still reported, as not automatic.
TEST_F(SupervisorTest, AMoveTheUserAskedForIsNoFlap) {
  serveRoute({"a", "b"});
  sup->updateRouteHealth(handshakes({{"a", 1s}, {"b", 1s}}), at(0s));
  ASSERT_NO_FATAL_FAILURE(moveByName(*sup, "b", at(1s)));
  ASSERT_NO_FATAL_FAILURE(moveByName(*sup, "a", at(2s)));
  const RouteHealth rh = *sup->routeHealthOf(kRoute);
  EXPECT_EQ(rh.ActiveGateway, "a");
  EXPECT_EQ(rh.FailoverStreak, 0);
  EXPECT_EQ(rh.LastFailover, TimePoint{});

  sup->forceGatewayUnreachableAt("a", at(3s));
  auto dead = sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, now(), true);
  ASSERT_EQ(dead.size(), 1u) << "the route is not held";
  EXPECT_EQ(dead[0].ToGateway, "b");
  auto own = sup->checkAndTriggerFailovers(now());
  ASSERT_EQ(own.size(), 1u) << "the route is not held";
  EXPECT_EQ(own[0].Reason, "failures");

  auto events = sup->drainFailoverEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Reason, "manual");
    EXPECT_FALSE(e.Automatic);
  }
}

// A manual move neither adds to a streak that automatic moves began nor wipes it out: the
// route stays held for what those moves earned, and the next automatic move continues the
// streak, measured from the last automatic move.
TEST_F(SupervisorTest, AManualMoveLeavesTheAutomaticStreakAsItWas) {
  serveRoute({"a", "b"});
  sup->updateRouteHealth(handshakes({{"a", 1s}, {"b", 1s}}), at(0s));
  sup->executeFailover(at(0s), {kRoute, "a", "b", "probe_failed", true});
  ASSERT_NO_FATAL_FAILURE(moveByName(*sup, "a", at(2s)));
  ASSERT_NO_FATAL_FAILURE(moveByName(*sup, "b", at(4s)));
  ASSERT_NO_FATAL_FAILURE(moveByName(*sup, "a", at(6s)));
  EXPECT_EQ(sup->routeHealthOf(kRoute)->FailoverStreak, 1);
  EXPECT_EQ(sup->routeHealthOf(kRoute)->LastFailover, t0);

  sup->forceGatewayUnreachableAt("a", at(7s));
  EXPECT_TRUE(sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, now(), true).empty())
      << "inside the 10 s hold of the automatic move";
  auto d = sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, at(10s), true);
  ASSERT_EQ(d.size(), 1u);
  sup->executeFailover(now(), d[0]);
  EXPECT_EQ(sup->routeHealthOf(kRoute)->FailoverStreak, 2);
  EXPECT_EQ(sup->routeHealthOf(kRoute)->LastFailover, t0 + 10s);
}

TEST_F(SupervisorTest, RouteHealthCheckReasonsAndTargets) {
  struct Gw {
    const char* id;
    std::optional<Duration> handshake;
    int64_t latency = 0;
  };
  struct Case {
    const char* name;
    std::vector<Gw> gateways;  // the first is active
    int evaluations;
    const char* wantReason;  // empty: no decision
    const char* wantTarget;
  } cases[] = {
      {"unreachable once: timeout", {{"a", {}}, {"b", 1s}}, 1, "timeout", "b"},
      {"unreachable twice: failures", {{"a", {}}, {"b", 1s}}, 2, "failures", "b"},
      {"healthy beats a quicker degraded", {{"a", {}}, {"b", 100s, 10}, {"c", 1s, 40}}, 1, "timeout", "c"},
      {"equal: the first met", {{"a", {}}, {"b", 1s, 40}, {"c", 1s, 40}}, 1, "timeout", "b"},
      {"lower latency wins", {{"a", {}}, {"b", 1s, 40}, {"c", 1s, 20}}, 1, "timeout", "c"},
      {"no other live gateway", {{"a", {}}, {"b", {}}}, 1, "", ""},
      {"active healthy", {{"a", 1s}, {"b", 1s}}, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::vector<std::string> ids;
    std::map<std::string, Duration> ages;
    for (const auto& g : c.gateways) {
      ids.push_back(g.id);
      if (g.handshake) ages[g.id] = *g.handshake;
      sup->recordLatency(g.id, g.latency);
    }
    serveRoute(ids);
    for (int i = 0; i < c.evaluations; ++i) sup->updateRouteHealth(handshakes(ages), now());
    auto d = sup->checkAndTriggerFailovers(now());
    if (std::string(c.wantReason).empty()) {
      EXPECT_TRUE(d.empty());
      continue;
    }
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Route, kRoute);
    EXPECT_EQ(d[0].FromGateway, "a");
    EXPECT_EQ(d[0].ToGateway, c.wantTarget);
    EXPECT_EQ(d[0].Reason, c.wantReason);
    EXPECT_TRUE(d[0].Automatic);
  }
}

TEST_F(SupervisorTest, ServiceUnhealthyMovesOnlyToAServiceHealthyGateway) {
  struct Case {
    const char* name;
    const char* otherService;
    std::optional<Duration> otherHandshake;
    bool wantMove;
  } cases[] = {
      {"other also service-unhealthy", "unhealthy", 1s, false},
      {"other degraded and service-healthy", "healthy", 100s, true},
      {"other unreachable", "healthy", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    serveRoute({"a", "b"});
    std::map<std::string, Duration> ages{{"a", 1s}};
    if (c.otherHandshake) ages["b"] = *c.otherHandshake;
    sup->updateRouteHealth(handshakes(ages), at(0s));
    const std::map<std::string, std::string> services{{"svc", kRoute}};
    const std::string checked = text::formatRFC3339(now());
    for (int i = 0; i < 2; ++i) {
      sup->updateServiceHealth({{"svc", "a", "unhealthy", 0, checked}, {"svc", "b", c.otherService, 0, checked}}, services,
                               now());
    }
    auto d = sup->checkAndTriggerFailovers(now());
    ASSERT_EQ(d.size(), c.wantMove ? 1u : 0u);
    if (c.wantMove) {
      EXPECT_EQ(d[0].Reason, "service_unhealthy");
      EXPECT_EQ(d[0].ToGateway, "b");
    }
  }
}

TEST_F(SupervisorTest, AnyTargetStillPrefersHealthy) {
  for (const auto& order : {std::vector<std::string>{"dead", "x", "y"}, std::vector<std::string>{"dead", "y", "x"}}) {
    fresh();
    serveRoute(order);
    sup->updateRouteHealth(handshakes({{"dead", 1s}, {"y", 1s}}), at(0s));  // x: no handshake, unreachable
    sup->forceGatewayUnreachableAt("dead", now());
    auto d = sup->decisionsToFailoverFromGateway("dead", "relay_exhausted", {}, managed, now(), false);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].ToGateway, "y");
  }
}

// A range that a service route manages never leaves its own list: a configured gateway that
// the control plane did not offer for it stays out, and with no live listed gateway the range
// stays where it is and says so once.
TEST_F(SupervisorTest, DeadGatewayMovesRoutesOnlyToListedGateways) {
  serveRoute({"a", "b"}, {"stranger"});
  sup->updateRouteHealth(handshakes({{"a", 1s}, {"stranger", 1s}}), at(0s));  // b: no handshake
  ASSERT_EQ(entry("b").Status, "unreachable");

  sup->forceGatewayUnreachableAt("a", at(1s));
  for (bool healthyOnly : {true, false}) {
    auto d = sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, now(), healthyOnly);
    if (healthyOnly) {
      EXPECT_TRUE(d.empty()) << "the only listed alternative is unreachable";
    } else {
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].ToGateway, "b") << "any listed target, never the stranger";
    }
  }
  EXPECT_FALSE(sup->routeHealthOf(kRoute)->GatewayHealth.contains("stranger"));
  EXPECT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, "a");

  sup->forceGatewayUnreachableAt("b", at(2s));
  for (int tick = 0; tick < 3; ++tick) {
    const TimePoint when = at(3s + std::chrono::seconds(tick));
    EXPECT_TRUE(sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, when, false).empty());
  }
  int said = 0;
  for (const auto& l : lines->lines()) said += l.find("no live gateway listed for route") != std::string::npos;
  EXPECT_EQ(said, 1) << lines->text();
  EXPECT_TRUE(lines->contains("route=10.20.0.0/16 gateway_id=a")) << lines->text();

  // A listed gateway back: the route moves to it.
  sup->clearGatewayForcedDead("b");
  sup->updateRouteHealth(handshakes({{"b", 1s}}), at(10s));
  auto d = sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, now(), true);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].ToGateway, "b");
}

// No service-route sync drops a gateway that joins a range that no service route manages: when
// no gateway that lists the range qualifies, it goes to the first configured gateway that does,
// which joins it. A gateway's own tunnel address never moves.
TEST_F(SupervisorTest, DeadGatewayMovesAPlainRangeToAnyLiveConfiguredGateway) {
  constexpr const char* kTunnel = "10.100.0.1/32";
  struct Case {
    const char* name;
    ServiceRanges serviceRanges;
    bool healthyOnly;
    const char* wantTarget;  // empty: no decision
  } cases[] = {
      {"no listed gateway alive: the first live configured one", {}, true, "y"},
      {"any status: the listed gateway still comes first", {}, false, "b"},
      {"a service route manages the range: listed gateways only", {kRoute}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // a and b list the range; x and y do not, and x is dead as well.
    ASSERT_TRUE(sup->updatePeers({peer("a", {kTunnel, kRoute}), peer("b", {kRoute}), peer("x"), peer("y")}, at(0s)));
    // The range's first evaluation tracks it on a, the second lets b join, the third judges b.
    for (int i = 0; i < 3; ++i) sup->updateRouteHealth(handshakes({{"a", 1s}, {"x", 1s}, {"y", 1s}}), now());
    ASSERT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, "a");
    ASSERT_EQ(entry("b").Status, "unreachable");
    sup->forceGatewayUnreachableAt("x", now());
    sup->forceGatewayUnreachableAt("a", now());

    auto d = sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, c.serviceRanges, now(), c.healthyOnly);
    if (std::string_view(c.wantTarget).empty()) {
      EXPECT_TRUE(d.empty()) << d.front().Route << " > " << d.front().ToGateway;
      EXPECT_FALSE(sup->routeHealthOf(kRoute)->GatewayHealth.contains("y"));
      continue;
    }
    ASSERT_EQ(d.size(), 1u) << "the tunnel address stays with its gateway";
    EXPECT_EQ(d[0].Route, kRoute);
    EXPECT_EQ(d[0].FromGateway, "a");
    EXPECT_EQ(d[0].ToGateway, c.wantTarget);
    const GatewayRouteInfo joined = entry(c.wantTarget);
    EXPECT_EQ(joined.GatewayID, c.wantTarget);
    EXPECT_EQ(joined.PublicKey, std::string("key-") + c.wantTarget);
    if (std::string_view(c.wantTarget) == "y") {
      EXPECT_EQ(joined.Status, "healthy");
      EXPECT_EQ(joined.LatencyMs, 0);
      EXPECT_EQ(joined.ConsecutiveFail, 0);
    }
    EXPECT_FALSE(sup->routeHealthOf(kRoute)->GatewayHealth.contains("x")) << "a dead stranger never joins";
    sup->executeFailover(now(), d[0]);
    EXPECT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, c.wantTarget);
  }
}

TEST_F(SupervisorTest, RoutesHomedCountIncludesCarriedRangesButNotTunnelRanges) {
  ASSERT_TRUE(sup->updatePeers({peer("a"), peer("b")}, at(0s)));
  sup->syncServiceRoutes({serviceRoute("10.1.0.0/16", {choice("a"), choice("b")}),
                          serviceRoute("10.2.0.0/16", {choice("b"), choice("a")}),
                          serviceRoute("10.100.0.9/32", {choice("b"), choice("a")})},
                         keysOf({"a", "b"}));
  const RoutesByGateway carried{{"a", {"10.2.0.0/16", "10.100.0.9/32", "10.77.0.0/16"}}};
  EXPECT_EQ(sup->routesHomedOnGatewayCount("a", carried), 2);
  EXPECT_EQ(sup->routesHomedOnGatewayCount("b", carried), 2);
  sup->syncActiveGatewayFromWireGuard(carried);
  EXPECT_EQ(sup->routeHealthOf("10.2.0.0/16")->ActiveGateway, "a");
  EXPECT_EQ(sup->routeHealthOf("10.100.0.9/32")->ActiveGateway, "a");
}

TEST_F(SupervisorTest, SelectGatewayForRouteKeepsALiveActiveGateway) {
  serveRoute({"a", "b"});
  const auto choices = std::vector{choice("a"), choice("b")};
  sup->updateRouteHealth(handshakes({{"a", 1s}, {"b", 1s}}), at(0s));
  sup->recordLatency("b", 5);
  sup->recordLatency("a", 50);
  EXPECT_EQ(sup->selectGatewayForRoute(kRoute, choices, keysOf({"a", "b"})), "a") << "the active one stays";
  sup->forceGatewayUnreachableAt("a", at(1s));
  EXPECT_EQ(sup->selectGatewayForRoute(kRoute, choices, keysOf({"a", "b"})), "b");
  sup->forceGatewayUnreachableAt("b", at(2s));
  EXPECT_EQ(sup->selectGatewayForRoute(kRoute, choices, keysOf({"a", "b"})), "a")
      << "nothing live: the first listed choice with a key";
  EXPECT_EQ(sup->selectGatewayForRoute("10.9.0.0/16", {choice("ghost"), choice("b")}, keysOf({"b"})), "b");
}

// ---- probes, dead gateways, recovery ----

TEST_F(SupervisorTest, ProbeFailureThresholdIsTwoForActiveGateways) {
  auto t = DefaultFailoverThresholds();
  t.GatewayProbeFailThreshold = 5;
  sup = newFailoverSupervisorWithThresholds(30s, t, logger);
  ASSERT_TRUE(sup->updatePeers({peer("a"), peer("b")}, at(0s)));
  sup->syncServiceRoutes({serviceRoute(kRoute, {choice("a"), choice("b")})}, keysOf({"a", "b"}));
  std::vector<bool> active, standby;
  for (int i = 1; i <= 5; ++i) {
    active.push_back(sup->recordGatewayProbe("a", at(std::chrono::seconds(i)), false));
    standby.push_back(sup->recordGatewayProbe("b", now(), false));
  }
  EXPECT_EQ(active, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(standby, (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(entry("a").Status, "unreachable");
  EXPECT_EQ(entry("b").Status, "unreachable");
  EXPECT_FALSE(sup->recordGatewayProbe("a", at(10s), true));
  EXPECT_FALSE(sup->recordGatewayProbe("a", at(11s), false)) << "an answer resets the count";
}

TEST_F(SupervisorTest, ForcedDeadGatewayKeepsItsCountWhenItAnswers) {
  serveRoute({"a", "b"});
  sup->forceGatewayUnreachableAt("a", at(0s));
  EXPECT_FALSE(sup->recordGatewayProbe("a", at(1s), true));
  EXPECT_TRUE(sup->IsGatewayForcedDead("a"));
  EXPECT_TRUE(sup->recordGatewayProbe("a", at(2s), false)) << "still at its threshold";
  sup->clearGatewayForcedDead("a");
  EXPECT_FALSE(sup->IsGatewayForcedDead("a"));
  EXPECT_FALSE(sup->recordGatewayProbe("a", at(3s), false)) << "count back at 0";
}

// What the status shows of a gateway follows its probes, not its handshake: a standby gateway
// fails at the configured threshold, one that carries a route at two, a dead one stays failing
// through an answer until it has recovered, and an answer or a network that came back ends it.
TEST_F(SupervisorTest, AGatewayFailsItsProbesFromItsThresholdUntilItAnswers) {
  auto t = DefaultFailoverThresholds();
  t.GatewayProbeFailThreshold = 3;
  sup = newFailoverSupervisorWithThresholds(30s, t, logger);
  ASSERT_TRUE(sup->updatePeers({peer("a"), peer("b")}, at(0s)));
  sup->syncServiceRoutes({serviceRoute(kRoute, {choice("a"), choice("b")})}, keysOf({"a", "b"}));
  ASSERT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, "a");
  struct Step {
    const char* what;
    std::function<void()> act;
    bool a, b;  // failing afterwards
  };
  const std::vector<Step> steps = {
      {"nothing probed yet", [] {}, false, false},
      {"one failed probe each",
       [&] {
         sup->recordGatewayProbe("a", at(1s), false);
         sup->recordGatewayProbe("b", now(), false);
       },
       false, false},
      {"the second: the active gateway's threshold",
       [&] {
         sup->recordGatewayProbe("a", at(2s), false);
         sup->recordGatewayProbe("b", now(), false);
       },
       true, false},
      {"the third: the standby's", [&] { sup->recordGatewayProbe("b", at(3s), false); }, true, true},
      {"the standby answers", [&] { sup->recordGatewayProbe("b", at(4s), true); }, true, false},
      {"the active one is declared dead and answers",
       [&] {
         sup->forceGatewayUnreachableAt("a", at(5s));
         sup->recordGatewayProbe("a", at(6s), true);
       },
       true, false},
      {"it recovers", [&] { sup->clearGatewayForcedDead("a"); }, false, false},
      {"both fail again, then the network comes back",
       [&] {
         for (int i = 0; i < 3; ++i) {
           sup->recordGatewayProbe("a", at(std::chrono::seconds(7 + i)), false);
           sup->recordGatewayProbe("b", now(), false);
         }
         ASSERT_TRUE(sup->isGatewayFailingProbes("a") && sup->isGatewayFailingProbes("b"));
         sup->clearTransientGatewayState();
       },
       false, false},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(sup->isGatewayFailingProbes("a"), s.a) << s.what;
    EXPECT_EQ(sup->isGatewayFailingProbes("b"), s.b) << s.what;
  }
  EXPECT_FALSE(sup->isGatewayFailingProbes("never-probed"));
}

// A dead gateway is recovering while its recovery probes answer: from its first answer, until
// a probe fails or a new failure declares it again, and no longer once it is live.
TEST_F(SupervisorTest, ADeadGatewayRecoversWhileItsRecoveryProbesAnswer) {
  serveRoute({"a"});
  struct Step {
    const char* what;
    std::function<void()> act;
    bool recovering;
  };
  const std::vector<Step> steps = {
      {"live", [] {}, false},
      {"declared dead", [&] { sup->forceGatewayUnreachableAt("a", at(0s)); }, false},
      {"its liveness probe answers", [&] { sup->recordGatewayProbe("a", at(1s), true); }, false},
      {"its recovery probe answers", [&] { sup->recordDirectRecoveryProbe("a", true, at(1s)); }, true},
      {"and again", [&] { sup->recordDirectRecoveryProbe("a", true, at(2s)); }, true},
      {"a recovery probe fails", [&] { sup->recordDirectRecoveryProbe("a", false, at(3s)); }, false},
      {"it answers again", [&] { sup->recordDirectRecoveryProbe("a", true, at(4s)); }, true},
      {"a failed liveness probe declares it again",
       [&] {
         if (sup->recordGatewayProbe("a", at(5s), false)) sup->forceGatewayUnreachableAt("a", now());
       },
       false},
      {"it answers after its recovery time",
       [&] {
         sup->recordDirectRecoveryProbe("a", true, at(6s));
         if (sup->recordDirectRecoveryProbe("a", true, at(36s))) sup->clearGatewayForcedDead("a");
         ASSERT_FALSE(sup->IsGatewayForcedDead("a"));
       },
       false},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(sup->isGatewayRecovering("a"), s.recovering) << s.what;
  }
  EXPECT_FALSE(sup->isGatewayRecovering("never-declared"));
}

TEST_F(SupervisorTest, StandbyGatewaysAreProbedOncePerInterval) {
  EXPECT_TRUE(sup->shouldProbeGateway("b", false, at(0s))) << "never probed";
  sup->recordGatewayProbe("b", now(), true);
  EXPECT_FALSE(sup->shouldProbeGateway("b", false, at(14s)));
  EXPECT_TRUE(sup->shouldProbeGateway("b", false, at(15s)));
  EXPECT_TRUE(sup->shouldProbeGateway("b", true, at(15s))) << "active: always";
}

TEST_F(SupervisorTest, RecoveryTimeGrowsWithEachDeclaration) {
  serveRoute({"a", "b"});
  struct Step {
    Duration at;
    const char* what;  // "dead", "alive", "down", "clear"
    bool want = false;
  } steps[] = {
      {0s, "dead"},
      {1s, "alive", false},      // alive since 1 s
      {11s, "alive", false},     //
      {31s, "alive", true},      // 30 s after the first declaration
      {31s, "clear"},            //
      {600s, "dead"},            // second declaration within the hour: 120 s
      {601s, "alive", false},    //
      {700s, "down", false},     // a failed probe restarts the wait
      {710s, "alive", false},    //
      {829s, "alive", false},    //
      {830s, "alive", true},     //
      {830s, "clear"},           //
      {4231s, "dead"},           // 3601 s after the last one: a new streak, 30 s again
      {4232s, "alive", false},   //
      {4262s, "alive", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.what << " at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
    const TimePoint now = at(s.at);
    const std::string what = s.what;
    if (what == "dead") {
      sup->forceGatewayUnreachableAt("a", now);
      EXPECT_TRUE(sup->IsGatewayForcedDead("a"));
    } else if (what == "clear") {
      sup->clearGatewayForcedDead("a");
    } else {
      EXPECT_EQ(sup->recordDirectRecoveryProbe("a", what == "alive", now), s.want);
    }
  }
}

TEST_F(SupervisorTest, RecoveryTimeStopsAtFifteenMinutes) {
  serveRoute({"a", "b"});
  // Five outages within the hour, each over once the gateway has recovered.
  Duration t = 0s;
  for (Duration hold : {30s, 120s, 480s, 900s}) {
    sup->forceGatewayUnreachableAt("a", at(t));
    ASSERT_FALSE(sup->recordDirectRecoveryProbe("a", true, at(t + 1s)));
    ASSERT_TRUE(sup->recordDirectRecoveryProbe("a", true, at(t + 1s + hold)));
    sup->clearGatewayForcedDead("a");
    t += 1s + hold + 1s;
  }
  sup->forceGatewayUnreachableAt("a", at(t));
  EXPECT_FALSE(sup->recordDirectRecoveryProbe("a", true, at(t + 10s)));
  EXPECT_FALSE(sup->recordDirectRecoveryProbe("a", true, at(t + 909s)));
  EXPECT_TRUE(sup->recordDirectRecoveryProbe("a", true, at(t + 910s)));
}

// A gateway with nowhere to move its route stays active on it through an outage: it fails its
// probe on every tick, and the engine asks to declare it dead each time. That is one outage,
// one declaration: back on the network it is live after the first recovery time, not after
// the longest. A failed probe during the outage still restarts the wait.
TEST_F(SupervisorTest, AnOutageIsOneDeclarationHoweverOftenItIsDeclared) {
  serveRoute({"a"});
  for (int s = 0; s <= 45; ++s) {
    const TimePoint now = at(std::chrono::seconds(s));
    if (sup->recordGatewayProbe("a", now, false)) sup->forceGatewayUnreachableAt("a", now);
  }
  ASSERT_TRUE(sup->IsGatewayForcedDead("a"));
  EXPECT_FALSE(sup->recordDirectRecoveryProbe("a", true, at(46s)));
  EXPECT_FALSE(sup->recordDirectRecoveryProbe("a", true, at(60s)));
  // A probe fails in between: declared again, the wait starts over.
  if (sup->recordGatewayProbe("a", at(61s), false)) sup->forceGatewayUnreachableAt("a", now());
  EXPECT_FALSE(sup->recordDirectRecoveryProbe("a", true, at(62s)));
  EXPECT_FALSE(sup->recordDirectRecoveryProbe("a", true, at(91s)));
  EXPECT_TRUE(sup->recordDirectRecoveryProbe("a", true, at(92s))) << "the first recovery time, 30 s";
}

// ---- local degradation ----

TEST_F(SupervisorTest, LocalDegradationNeedsControlPlaneAndFormerlyAnsweringGateways) {
  struct Probe {
    const char* id;
    std::vector<std::pair<Duration, bool>> results;  // at, alive
  };
  struct Case {
    const char* name;
    std::optional<Duration> contact;
    std::vector<Probe> probes;
    std::vector<std::string> wantFailing;  // empty: no suppression
  } cases[] = {
      {"two of three fail", 40s,
       {{"a", {{20s, true}, {95s, false}}}, {"b", {{20s, true}, {95s, false}}}, {"c", {{95s, true}}}},
       {"a", "b"}},
      {"two of four fail", 40s,
       {{"a", {{20s, true}, {95s, false}}},
        {"b", {{20s, true}, {95s, false}}},
        {"c", {{95s, true}}},
        {"d", {{95s, true}}}},
       {}},
      {"control plane 100 s ago", 0s,
       {{"a", {{20s, true}, {95s, false}}}, {"b", {{20s, true}, {95s, false}}}, {"c", {{95s, true}}}},
       {}},
      {"never answered", 40s, {{"a", {{95s, false}}}, {"b", {{95s, false}}}}, {}},
      {"success too old", 40s,
       {{"a", {{1s, true}, {95s, false}}}, {"b", {{1s, true}, {95s, false}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.contact) sup->noteControlPlaneContact(t0 + *c.contact);
    for (const auto& p : c.probes) {
      for (const auto& [when, alive] : p.results) sup->recordGatewayProbe(p.id, t0 + when, alive);
    }
    const LocalDegradation d = sup->evaluateLocalDegradation(t0 + 100s);
    EXPECT_EQ(d.suppressed, !c.wantFailing.empty());
    EXPECT_EQ(d.entered, !c.wantFailing.empty());
    EXPECT_EQ(d.failingGateways, c.wantFailing);
  }
}

// Three gateways on one range. The first goes dead and the range moves to the second; 30 s
// later the second fails too while the third answers. The first is a known fault, not a sign
// of trouble on this computer's network: one of two live gateways fails, nothing is
// suppressed, and the range moves on to the third.
TEST_F(SupervisorTest, ADeadGatewayIsNoSignOfLocalDegradation) {
  serveRoute({"a", "b", "c"});
  auto tick = [&](Duration t, const std::set<std::string>& silent) {
    const TimePoint now = at(t);
    sup->noteControlPlaneContact(now);
    std::vector<std::string> dead;
    for (const auto& id : {"a", "b", "c"}) {
      const bool active = sup->getActiveGatewayIDs().contains(id);
      if (!sup->shouldProbeGateway(id, active, now)) continue;
      if (sup->recordGatewayProbe(id, now, !silent.contains(id)) && active) dead.push_back(id);
    }
    std::vector<FailoverDecision> moves;
    if (!sup->evaluateLocalDegradation(now).suppressed) {
      for (const auto& id : dead) {
        sup->forceGatewayUnreachableAt(id, now);
        for (const auto& d : sup->decisionsToFailoverFromGateway(id, "probe_failed", {}, managed, now, true)) {
          sup->executeFailover(now, d);
          moves.push_back(d);
        }
      }
    }
    return moves;
  };
  for (int s = 0; s < 20; ++s) ASSERT_TRUE(tick(std::chrono::seconds(s), {}).empty());
  Duration t = 20s;
  for (; t < 25s && sup->activeGatewayOfRoute(kRoute) == "a"; t += 1s) (void)tick(t, {"a"});
  ASSERT_EQ(sup->activeGatewayOfRoute(kRoute), "b");
  for (const Duration until = t + 30s; t < until; t += 1s) (void)tick(t, {"a"});
  const Duration bOff = t;
  for (; t < bOff + 10s && sup->activeGatewayOfRoute(kRoute) == "b"; t += 1s) (void)tick(t, {"a", "b"});
  EXPECT_EQ(sup->activeGatewayOfRoute(kRoute), "c");
  EXPECT_LE(t - bOff, 3s) << "moved after its threshold of failed probes";
  EXPECT_FALSE(sup->IsAutoFailoverSuppressed(now()));
}

TEST_F(SupervisorTest, SuppressionLastsThirtySecondsAndStopsDecisions) {
  serveRoute({"a", "b", "c"});
  sup->updateRouteHealth(handshakes({{"b", 1s}}), at(0s));
  sup->noteControlPlaneContact(at(0s));
  for (const auto& id : {"a", "b", "c"}) sup->recordGatewayProbe(id, at(1s), true);
  sup->recordGatewayProbe("a", at(5s), false);
  sup->recordGatewayProbe("c", at(5s), false);
  auto first = sup->evaluateLocalDegradation(at(5s));
  EXPECT_TRUE(first.suppressed && first.entered && !first.exited);
  EXPECT_FALSE(sup->evaluateLocalDegradation(at(6s)).entered) << "entered once";
  sup->forceGatewayUnreachableAt("a", now());
  EXPECT_TRUE(sup->checkAndTriggerFailovers(now()).empty());
  EXPECT_TRUE(sup->decisionsToFailoverFromGateway("a", "probe_failed", {}, managed, now(), false).empty());

  // Not detected again (the failures age out of the 20 s window): over at 6 s + 30 s.
  std::vector<std::tuple<Duration, bool, bool>> want = {{27s, true, false}, {35s, true, false}, {36s, false, true},
                                                        {37s, false, false}};
  for (const auto& [when, suppressed, exited] : want) {
    auto d = sup->evaluateLocalDegradation(at(when));
    EXPECT_EQ(d.suppressed, suppressed);
    EXPECT_EQ(d.exited, exited);
    EXPECT_FALSE(d.entered);
  }
  EXPECT_FALSE(sup->checkAndTriggerFailovers(now()).empty());
}

TEST_F(SupervisorTest, NetworkReturnForgetsEveryTransientMark) {
  serveRoute({"a", "b", "c"});
  sup->noteControlPlaneContact(at(0s));
  for (const auto& id : {"a", "b", "c"}) sup->recordGatewayProbe(id, at(1s), true);
  sup->recordGatewayProbe("b", at(5s), false);
  sup->recordGatewayProbe("c", at(5s), false);
  ASSERT_TRUE(sup->evaluateLocalDegradation(at(5s)).suppressed);
  sup->forceGatewayUnreachableAt("a", now());
  sup->executeFailover(now(), {kRoute, "a", "b", "probe_failed", true});

  sup->clearTransientGatewayState();
  EXPECT_FALSE(sup->IsGatewayForcedDead("a"));
  EXPECT_FALSE(sup->IsAutoFailoverSuppressed(now()));
  EXPECT_TRUE(sup->shouldProbeGateway("b", false, at(6s)));
  EXPECT_EQ(entry("a").ConsecutiveFail, 0);
  EXPECT_FALSE(sup->recordGatewayProbe("a", now(), false)) << "counts start again";
  EXPECT_EQ(sup->routeHealthOf(kRoute)->ActiveGateway, "b") << "routes stay where they went";
  EXPECT_EQ(sup->drainFailoverEvents().size(), 1u) << "the event queue stays";
}

// The engine's loop, the sampler and the pipe's request tasks call the supervisor at once;
// every executed move is reported exactly once however the drains interleave.
TEST_F(SupervisorTest, ConcurrentCallersLoseNoEvent) {
  serveRoute({"a", "b"});
  constexpr int kRounds = 2000;
  std::atomic<int> executed{0};
  std::atomic<size_t> drained{0};
  const TimePoint base = now();
  {
    std::jthread loop([&] {
      for (int i = 0; i < kRounds; ++i) {
        const TimePoint t = base + std::chrono::seconds(i * 20);
        (void)sup->updatePeers({peer("a"), peer("b")}, t);
        sup->syncServiceRoutes({serviceRoute(kRoute, {choice("a"), choice("b")})}, keysOf({"a", "b"}));
        sup->updateRouteHealth({{i % 2 ? "key-a" : "key-b", t}}, t);
        for (const auto& d : sup->checkAndTriggerFailovers(t)) {
          sup->executeFailover(t, d);
          executed++;
        }
      }
    });
    std::jthread pipe([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)sup->forceActivate(i % 2 ? "a" : "b", base);
        (void)sup->activePeerID();
        (void)sup->localGatewayStatus("a");
      }
    });
    std::jthread probes([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)sup->recordGatewayProbe("b", base + std::chrono::seconds(i), i % 3 != 0);
        sup->recordLatency("a", i);
        (void)sup->IsGatewayForcedDead("b");
      }
    });
    std::jthread heartbeat([&] {
      for (int i = 0; i < kRounds; ++i) drained += sup->drainFailoverEvents().size();
    });
  }
  drained += sup->drainFailoverEvents().size();
  EXPECT_GT(executed.load(), 0);
  EXPECT_EQ(drained.load(), static_cast<size_t>(executed.load()));
}

}  // namespace
}  // namespace torvane::failover
