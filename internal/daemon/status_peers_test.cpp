#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/testing.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::RuntimeFixture;
using testing::RuntimeTestAccess;

const TimePoint kNow = TimePoint{} + std::chrono::seconds(1'800'000'000);

std::string keyB64(uint8_t b) {
  wg::Key k{};
  k.fill(b);
  return wg::keyString(k);
}

using torvane::testing::eventually;

TEST(FormatDuration, WholeUnitsNeverRoundedUp) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {500ms, "just now"}, {1900ms, "1s"}, {59s, "59s"},   {60s, "1m"},  {119s, "1m"},
      {3599s, "59m"},      {3600s, "1h"},  {7199s, "1h"}, {180s, "3m"}, {30s, "30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(PeerInfoList, StatusWordsAndHandshakeAges) {
  const std::string key = keyB64(1), other = keyB64(2);
  struct Case {
    const char* name;
    bool listed;         // the device lists this gateway
    bool otherListed;    // the device lists another peer
    Duration handshake;  // age; zero: never
    std::optional<Duration> configured;  // how long ago it was configured
    const char* status;
    const char* lastHandshake;
  } cases[] = {
      {"exactly stale", true, false, 180s, {}, "connection_lost", "3m ago"},
      {"just fresh", true, false, 179s, {}, "connected", "2m ago"},
      {"recent", true, false, 30s, {}, "connected", "30s ago"},
      {"under a second", true, false, 500ms, {}, "connected", "just now"},
      {"listed, no handshake yet", true, false, 0s, 15s, "connecting", ""},
      {"listed, no handshake after grace", true, false, 0s, 16s, "unreachable", ""},
      {"listed, configured time unknown", true, false, 0s, {}, "connecting", ""},
      {"not listed while others are", false, true, 0s, 60s, "ready", ""},
      {"empty device, within grace", false, false, 0s, 10s, "connecting", ""},
      {"empty device, after grace", false, false, 0s, 20s, "unreachable", ""},
  };
  for (const auto& c : cases) {
    std::vector<wg::Peer> observed;
    if (c.listed) {
      wg::Peer p;
      p.PublicKey = key;
      if (c.handshake > 0s) p.LastHandshake = kNow - c.handshake;
      observed.push_back(p);
    }
    if (c.otherListed) observed.push_back(wg::Peer{other, "", {}, kNow, 0, 0});
    std::map<std::string, TimePoint> configuredAt;
    if (c.configured) configuredAt[key] = kNow - *c.configured;
    api::PeerConfig pc;
    pc.ID = "gw-1";
    pc.PublicKey = key;
    auto list = buildPeerInfoList({pc}, {}, observed, configuredAt, kNow);
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_EQ(list[0].Status, c.status) << c.name;
    EXPECT_EQ(list[0].LastHandshake, c.lastHandshake) << c.name;
    EXPECT_EQ(list[0].Latency, "") << c.name;
  }
}

TEST(PeerInfoList, NamesRegionsAndCoordinates) {
  struct Case {
    const char* what;
    api::PeerConfig pc;
    std::optional<peerGeo> geo;
    const char* name;
    const char* region;
    double lat, lon;
  };
  auto peer = [](std::string id, std::string name, std::string region, double lat, double lon) {
    api::PeerConfig p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Region = std::move(region);
    p.Lat = lat;
    p.Lon = lon;
    p.PublicKey = keyB64(7);
    return p;
  };
  const Case cases[] = {
      {"configured name and position", peer("gw-1", "Edge", "eu-central-1", 1.5, 0), peerGeo{9, 9, "Oslo"}, "Edge",
       "eu-central-1", 1.5, 0},
      {"name from a known region", peer("gw-1", "", "eu-central-1", 0, 0), {}, "EU (Frankfurt) Gateway",
       "eu-central-1", 50.11, 8.68},
      {"name from an unknown region", peer("gw-1", "", "frankfurt", 0, 0), {}, "Frankfurt Gateway", "frankfurt", 50.11,
       8.68},
      {"region unknown to the table takes the cached position", peer("gw-1", "", "mars-1", 0, 0),
       peerGeo{12.5, -3.25, "Olympus"}, "Mars-1 Gateway", "mars-1", 12.5, -3.25},
      {"name and region from the geo cache", peer("gw-1", "", "", 0, 0), peerGeo{59.9, 10.7, "Oslo"}, "Oslo Gateway",
       "Oslo", 59.9, 10.7},
      {"long identity", peer("0123456789abc", "", "", 0, 0), {}, "Gateway 01234567", "", 0, 0},
      {"short identity", peer("ab3de", "", "", 0, 0), {}, "Gateway ab3de", "", 0, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, peerGeo> geo;
    if (c.geo) geo[c.pc.PublicKey] = *c.geo;
    auto list = buildPeerInfoList({c.pc}, geo, {}, {}, kNow);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Name, c.name) << c.what;
    EXPECT_EQ(list[0].Region, c.region) << c.what;
    EXPECT_DOUBLE_EQ(list[0].Lat, c.lat) << c.what;
    EXPECT_DOUBLE_EQ(list[0].Lon, c.lon) << c.what;
  }
}

TEST(PeerInfoList, CopiesTheConfiguredFieldsInOrder) {
  api::PeerConfig a, b;
  a.ID = "gw-a";
  a.PublicKey = keyB64(1);
  a.Endpoint = "198.51.100.1:51820";
  a.AllowedIPs = {"10.100.0.1/32", "10.20.0.0/16"};
  a.ExitCapable = true;
  a.ExitEnabled = true;
  b.ID = "gw-b";
  b.PublicKey = keyB64(2);
  b.ExitCapable = true;
  auto list = buildPeerInfoList({a, b}, {}, {}, {}, kNow);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "gw-a");
  EXPECT_EQ(list[0].Type, "exit");
  EXPECT_EQ(list[0].Endpoint, "198.51.100.1:51820");
  EXPECT_EQ(list[0].AllowedIPs, a.AllowedIPs);
  EXPECT_TRUE(list[0].ExitCapable && list[0].ExitEnabled);
  EXPECT_EQ(list[1].ID, "gw-b");
  EXPECT_EQ(list[1].Type, "gateway") << "capable but not enabled is no exit";
}

TEST(TunnelAddresses, RangeTest) {
  struct Case {
    const char* cidr;
    bool want;
  } cases[] = {
      {"10.100.3.4/32", true},  {"::ffff:10.100.3.4/128", true}, {"10.101.0.1/32", false},
      {"10.100.0.0/16", true},  {"not a range", false},          {"10.100.3.4", false},
      {"fd00::1/128", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGatewayTunnelCIDR(c.cidr), c.want) << c.cidr;

  EXPECT_EQ(extractTunnelIP({"junk", "0.0.0.0/0", "10.100.0.7/32", "10.100.0.8/32"}), "10.100.0.7");
  EXPECT_EQ(extractTunnelIP({"::ffff:10.100.9.9/128"}), "10.100.9.9");
  EXPECT_EQ(extractTunnelIP({"10.20.0.0/16"}), "");
}

TEST(TunnelAddresses, HostRoutesOfAGateway) {
  struct Case {
    const char* tunnel;
    const char* tunnel6;
    std::vector<std::string> allowed;
    std::vector<std::string> want;
  } cases[] = {
      {" 10.100.0.5 ", "", {}, {"10.100.0.5/32"}},
      {"10.100.0.5/32", "fd00::5", {}, {"10.100.0.5/32", "fd00::5/128"}},
      {"", "fd00::5/64", {"10.100.0.9/32"}, {"10.100.0.9/32", "fd00::5/64"}},
      {"", "", {"10.1.0.0/16"}, {}},
  };
  for (const auto& c : cases) {
    api::PeerConfig p;
    p.TunnelAddress = c.tunnel;
    p.TunnelIPv6 = c.tunnel6;
    p.AllowedIPs = c.allowed;
    EXPECT_EQ(gatewayTunnelCIDRs(p), c.want) << c.tunnel << "|" << c.tunnel6;
  }
  EXPECT_EQ(tunnelIPv6CIDR("fd00::2", " fd00::2/64 "), "fd00::2/64");
  EXPECT_EQ(tunnelIPv6CIDR(" fd00::2 ", ""), "fd00::2/128");
  EXPECT_EQ(tunnelIPv6CIDR("", ""), "");
}

TEST(RegionTables, CoordinatesAndDisplayNames) {
  struct Case {
    const char* region;
    double lat, lon;
    const char* name;
  } cases[] = {
      {"US-EAST-1", 38.95, -77.45, "US East (Virginia) Gateway"},
      {"eu-central-1", 50.11, 8.68, "EU (Frankfurt) Gateway"},
      {"sa-east-1", -23.55, -46.63, "South America (São Paulo) Gateway"},
      {"uksouth", 51.51, -0.13, "Uksouth Gateway"},
      {"hongkong", 22.27, 114.17, "Hongkong Gateway"},
      {"me-south-1", 26.07, 50.56, "Me-South-1 Gateway"},
      {"unknown-zone", 0, 0, "Unknown-Zone Gateway"},
  };
  for (const auto& c : cases) {
    auto [lat, lon] = regionToCoords(c.region);
    EXPECT_DOUBLE_EQ(lat, c.lat) << c.region;
    EXPECT_DOUBLE_EQ(lon, c.lon) << c.region;
    EXPECT_EQ(formatRegionName(c.region), c.name) << c.region;
  }
}

// One step of a classification sequence: the counters the device reports and what follows.
struct Sample {
  const char* key;
  int64_t tx, rx;
  bool probeUp;
  const char* want;  // "" for no change
  int strikes;
  bool probed;
};

TEST(ClassifyExitHealth, Sequences) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  } cases[] = {
      {"a black hole is probed on the second suspicious sample",
       {{"A", 0, 0, false, "", 0, false},
        {"A", MiB, 0, false, "connected", 1, false},
        {"A", 2 * MiB, 0, false, "blackholed", 2, true},
        {"A", 3 * MiB, 0, false, "blackholed", 3, true}}},
      {"a successful probe clears the strikes",
       {{"A", 0, 0, true, "", 0, false},
        {"A", MiB, 0, true, "connected", 1, false},
        {"A", 2 * MiB, 0, true, "connected", 0, true}}},
      {"ratio 163 is healthy, 218 suspicious",
       {{"A", 0, 0, false, "", 0, false},
        {"A", 65536, 400, false, "connected", 0, false},
        {"A", 2 * 65536, 700, false, "connected", 1, false}}},
      {"less than 64 KiB sent is never suspicious",
       {{"A", 0, 0, false, "", 0, false}, {"A", 65535, 0, false, "connected", 0, false}}},
      {"a new exit peer resets the strikes and changes nothing",
       {{"A", 0, 0, false, "", 0, false},
        {"A", MiB, 0, false, "connected", 1, false},
        {"B", 5 * MiB, 0, false, "", 0, false},
        {"B", 6 * MiB, 0, false, "connected", 1, false}}},
  };
  for (const auto& c : cases) {
    exitHealthState st;
    std::string current = "connected";
    for (size_t i = 0; i < c.samples.size(); i++) {
      const Sample& s = c.samples[i];
      bool probed = false;
      auto v = classifyExitHealth(
          st, s.key, s.tx, s.rx, kNow - 5s,
          [&] {
            probed = true;
            return s.probeUp;
          },
          current, kNow);
      EXPECT_EQ(v.status, s.want) << c.name << " #" << i;
      EXPECT_EQ(st.strikes, s.strikes) << c.name << " #" << i;
      EXPECT_EQ(probed, s.probed) << c.name << " #" << i;
      if (!v.status.empty()) current = v.status;
    }
  }
}

TEST(ClassifyExitHealth, StaleHandshakeIsDegradedAndClearsStrikes) {
  exitHealthState st{"A", 0, 0, 1};
  auto probe = [] { return true; };
  auto v = classifyExitHealth(st, "A", 10 * 65536, 0, kNow - 181s, probe, "connected", kNow);
  EXPECT_EQ(v.status, "degraded");
  EXPECT_EQ(v.txDelta, 10 * 65536);
  EXPECT_EQ(st.strikes, 0);
  v = classifyExitHealth(st, "A", 20 * 65536, 0, TimePoint{}, probe, "degraded", kNow);
  EXPECT_EQ(v.status, "degraded") << "no handshake at all is not stale; one suspicious sample keeps the status";
}

TEST(SettleExitDisable, ProbesAtMostTwiceThenReportsDisabled) {
  for (int failures : {0, 1, 5}) {
    int probes = 0;
    std::vector<std::string> set;
    settleExitDisable([&](const std::string& s) { set.push_back(s); },
                      [&] { return ++probes > failures; });
    EXPECT_EQ(probes, std::min(failures + 1, 2)) << failures;
    EXPECT_EQ(set, std::vector<std::string>{"disabled"}) << failures;
  }
}

TEST(ExitProbeTarget, PublicResolverUnlessTheEnvironmentNamesAnother) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::pair<std::string, uint16_t>> want;  // nullopt: an error
  } cases[] = {
      {"unset", std::nullopt, std::pair{std::string("1.1.1.1"), uint16_t{443}}},
      {"blank counts as unset", " \t", std::pair{std::string("1.1.1.1"), uint16_t{443}}},
      {"an address and a port", "203.0.113.1:443", std::pair{std::string("203.0.113.1"), uint16_t{443}}},
      {"trimmed", " 127.0.0.1:8443\n", std::pair{std::string("127.0.0.1"), uint16_t{8443}}},
      {"IPv6 in brackets", "[2001:db8::1]:443", std::pair{std::string("2001:db8::1"), uint16_t{443}}},
      {"no port", "203.0.113.1", std::nullopt},
      {"port zero", "203.0.113.1:0", std::nullopt},
      {"a host name would need a lookup", "probe.example:443", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = exitProbeTarget(c.env ? c.env->c_str() : nullptr);
    if (!c.want) {
      ASSERT_FALSE(got) << got->first;
      EXPECT_NE(got.error().message().find(kInternetProbeEnv), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

// The probe connects where the variable says: a listener on loopback answers, a closed port
// and an unusable value do not (and the latter never falls back to the public resolver).
// A listening TCP socket on a free loopback port; the descriptor and "127.0.0.1:port".
std::pair<int, std::string> loopbackListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    return {fd, ""};
  }
  return {fd, "127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
}

TEST(ExitProbe, ConnectsToTheTargetTheEnvironmentNames) {
  auto [fd, target] = loopbackListener();
  ASSERT_FALSE(target.empty());
  {
    torvane::testing::ScopedEnv env(kInternetProbeEnv, target);
    EXPECT_TRUE(defaultExitProbe());
  }
  ::close(fd);
  {
    torvane::testing::ScopedEnv env(kInternetProbeEnv, target);
    EXPECT_FALSE(defaultExitProbe()) << "the listener is gone, its port closed";
  }
  torvane::testing::ScopedEnv env(kInternetProbeEnv, "not an address");
  EXPECT_FALSE(defaultExitProbe()) << "an unusable target probes nothing";
}

// A Runtime with a WireGuard manager over the in-memory engine: the exit gateway carries
// the split default route, another gateway a service range.
class ExitHealthTest : public RuntimeFixture {
 protected:
  wg::testenv::FakeEnv env;
  std::shared_ptr<wg::Manager> mgr;
  std::shared_ptr<Runtime> rt;
  std::string exitKey = keyB64(0xe1), svcKey = keyB64(0x51);
  std::atomic<int> probes{0};
  std::atomic<bool> internetUp{false};
  std::function<bool()> probe = [this] {
    probes++;
    return internetUp.load();
  };
  ScopedOverride<bool()> probeHook{exitProbeFn, [this] { return probe(); }};

  void SetUp() override {
    RuntimeFixture::SetUp();
    auto m = wg::NewManagerDualStack("tvn0", "", "10.99.0.2/24", "", 0, env.logger);
    ASSERT_TRUE(m);
    mgr = *m;
    ASSERT_TRUE(mgr->Setup());
    ASSERT_TRUE(mgr->SyncPeers({{exitKey, wg::PeerConfig{exitKey, "198.51.100.1:51820", {"0.0.0.0/1", "128.0.0.0/1"}, 25}},
                                {svcKey, wg::PeerConfig{svcKey, "198.51.100.2:51820", {"10.20.0.0/16"}, 25}}}));
    rt = newRuntime();
    RuntimeTestAccess::Locked r(*rt);
    r.wgMgr = mgr;
    r.engineRunning = true;
    r.exitNodeStatus = "connected";
  }
  void counters(int64_t tx, int64_t rx) {
    wg::Key k = *wg::parseKey(exitKey);
    env.devices["tvn0"]->setPeerStats(k, clock.now() - 10s, rx, tx);
  }
  std::string exitStatus() { return rt->Snapshot().ExitNodeStatus; }
  size_t warnings() {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find("exit node health degraded from measured traffic") != std::string::npos;
    return n;
  }
};

TEST_F(ExitHealthTest, BlackHoleIsReportedOnceWhileTheProbeKeepsFailing) {
  constexpr int64_t MiB = 1 << 20;
  for (int i = 0; i <= 4; i++) {
    counters(i * MiB, 0);
    access(rt).evaluateExitHealth();
    clock.advance(5s);
  }
  EXPECT_EQ(exitStatus(), "blackholed");
  EXPECT_EQ(probes, 3) << "every suspicious sample from the second on probes";
  EXPECT_EQ(warnings(), 1u);
  EXPECT_TRUE(lines->contains("status=blackholed tx_delta=1048576 rx_delta=0 handshake_age=10s"));

  internetUp = true;
  counters(5 * MiB, 1 * MiB);
  access(rt).evaluateExitHealth();
  EXPECT_EQ(exitStatus(), "connected");
  EXPECT_TRUE(lines->contains("exit node recovered status=connected"));
}

TEST_F(ExitHealthTest, NoEvaluationUnlessTheExitIsUp) {
  for (const char* s : {"connecting", "disabled", "disconnecting", ""}) {
    access(rt).locked().exitNodeStatus = s;
    counters(0, 0);
    access(rt).evaluateExitHealth();
    counters(1 << 20, 0);
    access(rt).evaluateExitHealth();
    counters(2 << 20, 0);
    access(rt).evaluateExitHealth();
    EXPECT_EQ(exitStatus(), s);
    EXPECT_EQ(probes, 0) << s;
  }
}

TEST_F(ExitHealthTest, AResetDuringASampleWins) {
  // The probe runs outside the lock; a connect attempt that clears the counters meanwhile
  // must not see the old run's strikes come back.
  counters(0, 0);
  access(rt).evaluateExitHealth();
  counters(1 << 20, 0);
  access(rt).evaluateExitHealth();
  ASSERT_EQ(access(rt).exitHealthStrikes(), 1);
  probe = [this] {
    access(rt).resetExitHealth();
    return false;
  };
  counters(2 << 20, 0);
  access(rt).evaluateExitHealth();
  EXPECT_EQ(access(rt).exitHealthStrikes(), 0);
  EXPECT_EQ(exitStatus(), "connected") << "the interrupted sample changes nothing";
}

TEST_F(ExitHealthTest, ProbesThroughTheTunnel) {
  std::vector<api::PeerConfig> peers(3);
  peers[0].ID = "gw-a";
  peers[0].Name = "Edge";
  peers[0].AllowedIPs = {"10.20.0.0/16", "10.100.0.1/32"};
  peers[1].ID = "gw-b";
  peers[1].AllowedIPs = {"10.30.0.0/16"};
  peers[2].ID = "gw-c";
  peers[2].AllowedIPs = {"10.100.0.3/32"};
  auto sup = newFailoverSupervisor(failover::DefaultFailoverThresholds(), std::chrono::seconds(30), logger);
  access(rt).locked().failover = sup;

  testing::CallLog sent;
  ScopedOverride<Status(const std::string&)> ping{sendGatewayPingHook, [&](const std::string& ip) -> Status {
                                                    sent.add(ip);
                                                    if (ip == "10.100.0.3") return fail("no route");
                                                    return ok();
                                                  }};
  access(rt).pingGatewayTunnelIPs(logger, peers);
  ASSERT_TRUE(eventually([&] { return lines->contains("gateway ping failed gateway=gw-c ip=10.100.0.3"); }));
  ASSERT_TRUE(eventually([&] { return lines->contains("gateway ping sent gateway=gw-a"); }));
  EXPECT_EQ(sent.calls().size(), 2u) << "a gateway without a tunnel address is never probed";

  ScopedOverride<tunnelDialResult(const std::string&, int, Duration)> dial{
      dialGatewayTunnel, [&](const std::string& ip, int port, Duration limit) -> tunnelDialResult {
        EXPECT_EQ(port, 22);
        EXPECT_EQ(limit, 2s);
        if (ip == "10.100.0.1") return {true, 42};
        return {true, 0};  // under 1 ms: nothing recorded
      }};
  access(rt).pingAndMeasureGatewayLatency(logger, peers);
  ASSERT_TRUE(eventually([&] { return sup->getLatency("gw-a") == 42; }));
  ASSERT_TRUE(eventually([&] { return lines->contains("gateway latency measured gateway=gw-a name=Edge latency_ms=42"); }));
  EXPECT_EQ(sup->getLatency("gw-c"), 0);

  // With a probe port configured, latency is measured there.
  auto thresholds = failover::DefaultFailoverThresholds();
  thresholds.GatewayProbePort = 2222;
  auto onPort = newFailoverSupervisor(thresholds, 30s, logger);
  access(rt).locked().failover = onPort;
  ScopedOverride<tunnelDialResult(const std::string&, int, Duration)> dialPort{
      dialGatewayTunnel, [&](const std::string&, int port, Duration) -> tunnelDialResult {
        return {port == 2222, port == 2222 ? 9 : 0};
      }};
  access(rt).pingAndMeasureGatewayLatency(logger, peers);
  ASSERT_TRUE(eventually([&] { return onPort->getLatency("gw-a") == 9; }, 5s)) << "not measured on the configured port";
}

// The probes run as the Runtime's tasks: its Wait at shutdown returns only after each has
// ended, whichever of the two probes it is.
TEST_F(ExitHealthTest, ProbeTasksEndBeforeWaitReturns) {
  std::vector<api::PeerConfig> peers(1);
  peers[0].ID = "gw-a";
  peers[0].AllowedIPs = {"10.100.0.1/32"};
  struct probeTask {
    std::atomic<bool> started{false}, release{false}, finished{false};
    void run() {
      started = true;
      (void)eventually([&] { return release.load(); }, 5s);
      std::this_thread::sleep_for(20ms);  // the task still runs when it is let go
      finished = true;
    }
  };
  const std::vector<std::pair<std::string, std::function<void(probeTask&)>>> cases = {
      {"ping",
       [&](probeTask& t) {
         ScopedOverride<Status(const std::string&)> ping{sendGatewayPingHook, [&](const std::string&) -> Status {
                                                           t.run();
                                                           return ok();
                                                         }};
         access(rt).pingGatewayTunnelIPs(logger, peers);
         ASSERT_TRUE(eventually([&] { return t.started.load(); })) << "the ping task never ran";
       }},
      {"latency",
       [&](probeTask& t) {
         ScopedOverride<tunnelDialResult(const std::string&, int, Duration)> dial{
             dialGatewayTunnel, [&](const std::string&, int, Duration) -> tunnelDialResult {
               t.run();
               return {};
             }};
         access(rt).pingAndMeasureGatewayLatency(logger, peers);
         ASSERT_TRUE(eventually([&] { return t.started.load(); })) << "the latency task never ran";
       }},
  };
  for (const auto& [name, start] : cases) {
    SCOPED_TRACE(name);
    probeTask task;
    start(task);
    task.release = true;
    rt->Wait();
    EXPECT_TRUE(task.finished) << "Wait returned while the probe task still ran";
  }
}

}  // namespace
}  // namespace torvane::daemon
