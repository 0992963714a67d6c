// The heartbeat, the control plane's commands and the configuration reload, against the
// development control plane over TLS on loopback with a real API client, and a WireGuard
// manager over the tunnel layer's in-memory device. Time is the Runtime's fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/pipe_fixture.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/security/transport.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::eventually;

constexpr const char* kIface = "tvn-hb";
constexpr const char* kAgent = "agent-hb";
constexpr const char* kHeartbeatPath = "/v1/agent/heartbeat";
constexpr const char* kConfigPath = "/v1/agent/config";

std::string newPublicKey() { return wg::keyString(*wg::publicKeyOf(*wg::generatePrivateKey())); }

api::PeerConfig gateway(const std::string& id, const std::string& tunnel, const std::string& region) {
  api::PeerConfig p;
  std::tie(p.ID, p.Name, p.Region, p.TunnelAddress) = std::make_tuple(id, id, region, tunnel);
  p.Endpoint = fmt::format("192.0.2.{}:51820", tunnel.substr(tunnel.rfind('.') + 1));
  p.PublicKey = newPublicKey();
  p.AllowedIPs = {tunnel + "/32"};
  p.Keepalive = 25;
  return p;
}

// A gateway entry of a configuration answer, as the control plane writes it.
json::Json gatewayEntry(const api::PeerConfig& p, bool exit = false) {
  json::Json j = {{"id", p.ID},
                  {"name", p.Name},
                  {"public_key", p.PublicKey},
                  {"endpoint", p.Endpoint},
                  {"region", p.Region},
                  {"lat", p.Lat},
                  {"lon", p.Lon},
                  {"tunnel_address", p.TunnelAddress},
                  {"tunnel_ipv6", ""},
                  {"candidates", json::Json::array()},
                  {"exit_capable", exit},
                  {"exit_enabled", exit}};
  if (!exit) {
    j["allowed_ips"] = p.AllowedIPs;
    j["services"] = json::Json::array();
  }
  return j;
}

json::Json configAnswer(const std::string& policyVersion, const std::vector<api::PeerConfig>& gateways,
                        const std::vector<std::string>& stun = {}) {
  json::Json j = {{"policy_version", policyVersion}, {"stun_servers", stun}, {"gateways", json::Json::array()}};
  for (const auto& g : gateways) j["gateways"].push_back(gatewayEntry(g));
  j["allowed_routes"] = json::Json::array();
  j["tunnel_cidr"] = "100.64.0.2/32";
  return j;
}

// Records what the heartbeat and the reload tell the supervisor; keeps its gateways and
// active one as the supervisor does.
class RecordingSupervisor final : public failover::Supervisor {
 public:
  RecordingSupervisor() : Supervisor(std::chrono::seconds(30), failover::DefaultFailoverThresholds()) {}
  std::atomic<int> contacts{0};
  std::mutex mu;
  std::vector<std::string> forced;
  std::vector<FailoverDecision> pending;  // handed out by the next check
  std::vector<std::string> executed;
  std::vector<api::ServiceHealthUpdate> health;
  std::map<std::string, std::string> healthRoutes;
  std::vector<std::string> updatedPeers;

  void noteControlPlaneContact(TimePoint) override { contacts++; }
  Result<api::PeerConfig> forceActivate(const std::string& id, TimePoint now) override {
    {
      std::lock_guard lock(mu);
      forced.push_back(id);
    }
    return failover::Supervisor::forceActivate(id, now);
  }
  Status updatePeers(const std::vector<api::PeerConfig>& gateways, TimePoint now) override {
    {
      std::lock_guard lock(mu);
      updatedPeers.clear();
      for (const auto& g : gateways) updatedPeers.push_back(g.ID);
    }
    return failover::Supervisor::updatePeers(gateways, now);
  }
  void updateServiceHealth(const std::vector<api::ServiceHealthUpdate>& updates,
                           const std::map<std::string, std::string>& routes, TimePoint) override {
    std::lock_guard lock(mu);
    health = updates;
    healthRoutes = routes;
  }
  std::vector<FailoverDecision> checkAndTriggerFailovers(TimePoint) override {
    std::lock_guard lock(mu);
    return std::exchange(pending, {});
  }
  void executeFailover(TimePoint, const FailoverDecision& d) override {
    std::lock_guard lock(mu);
    executed.push_back(d.Route);
  }
};

class RecordingPunch final : public punchManager {
 public:
  std::atomic<int> punches{0};
  std::mutex mu;
  std::vector<std::string> peers;
  std::vector<api::PunchStat> stats;

  void SetManager(std::shared_ptr<wg::Manager>) override {}
  void ResetSession() override {}
  void UpdatePeers(const std::vector<api::PeerConfig>& gateways) override {
    std::lock_guard lock(mu);
    peers.clear();
    for (const auto& g : gateways) peers.push_back(g.ID);
  }
  void PunchAll() override { punches++; }
  void PunchUnreachable(const std::set<std::string>&) override {}
  std::vector<api::PunchStat> CollectAndResetStats() override {
    std::lock_guard lock(mu);
    return std::exchange(stats, {});
  }
};

class HeartbeatTest : public testing::DevcpFixture {
 protected:
  wg::testenv::FakeEnv env;
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<wg::Manager> mgr;
  std::shared_ptr<api::Client> client;
  std::optional<security::HTTPClient> authHTTP;
  std::shared_ptr<RecordingSupervisor> supervisor = std::make_shared<RecordingSupervisor>();
  config::Config cfg;
  state::AgentState st;
  loopState ls;
  Context bg = Context::background();
  std::vector<std::string> probes;  // reasons of the STUN probes launched
  // Latency measurements are recorded, never dialled.
  std::shared_ptr<testing::CallLog> dials = std::make_shared<testing::CallLog>();
  ScopedOverride<tunnelDialResult(const std::string&, int, Duration)> dialHook{
      dialGatewayTunnel, [d = dials](const std::string& ip, int, Duration) {
        d->add(ip);
        return tunnelDialResult{};
      }};

  void SetUp() override {
    DevcpFixture::SetUp();
    startDevcp(devcp::Options{});
    auto loaded = config::Load(cfgPath);
    ASSERT_TRUE(loaded) << loaded.error().message();
    cfg = *loaded;
    st.AgentID = kAgent;
    st.TenantID = "tenant-dev";
    st.AccessToken = server->issueAccessToken(kAgent);
    st.PolicyVersion = "v1";
    st.TunnelCIDR = "100.64.0.2/32";
    writeState(st);

    rt = newRuntime();
    auto built = wg::NewManagerDualStack(kIface, "", "100.64.0.2/32", "", 0, logger);
    ASSERT_TRUE(built) << built.error().message();
    mgr = *built;
    ASSERT_TRUE(mgr->Setup());
    auto c = api::NewClient(cfg.ControlPlane.URL, cfg.Security.TLSPins, true, st.AccessToken, logger);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    auto h = security::NewPinnedHTTPClient(cfg.Security.TLSPins, true, 10s, logger);
    ASSERT_TRUE(h) << h.error().message();
    authHTTP = *h;
    {
      auto l = access(rt).locked();
      l.engineRunning = true;
      l.wgMgr = mgr;
      l.failover = supervisor;
      l.status.TunnelIP = "100.64.0.2";
    }
    ls.stunProbe = [this](const std::string& reason) { probes.push_back(reason); };
  }
  void TearDown() override {
    if (mgr) (void)mgr->Close();
    DevcpFixture::TearDown();
  }

  bool beat() { return access(rt).handleHeartbeatTick(bg, cfg, st, client, mgr, *authHTTP, ls); }
  bool reload() { return access(rt).handleReloadConfig(bg, st, cfg, client, mgr, ls); }
  size_t heartbeats() const { return server->requestCount(kHeartbeatPath); }
  json::Json lastHeartbeat() const {
    auto seen = server->requestsTo(kHeartbeatPath);
    if (seen.empty()) {
      ADD_FAILURE() << "no heartbeat reached the control plane";
      return json::Json::object();
    }
    return json::Json::parse(seen.back().body);
  }
  // The bearer token the last heartbeat carried.
  std::string lastHeartbeatAuth() const {
    auto seen = server->requestsTo(kHeartbeatPath);
    return seen.empty() ? "<no heartbeat>" : seen.back().header("authorization");
  }
  ipc::StatusResult status() { return rt->Snapshot(); }

  // Puts the gateways on the device and into the loop state, as the connect run leaves them.
  void installGateways(const std::vector<api::PeerConfig>& gws) {
    std::map<std::string, wg::PeerConfig> desired;
    for (const auto& g : gws) {
      desired[g.PublicKey] = wg::PeerConfig{g.PublicKey, g.Endpoint, g.AllowedIPs, 25};
      ls.peerConfigs.push_back(g);
      ls.peerGatewayMap[g.PublicKey] = g.ID;
      ls.peerRegionMap[g.PublicKey] = g.Region;
      ls.peerEndpointMap[g.PublicKey] = g.Endpoint;
      ls.peerConfiguredAt[g.PublicKey] = clock.now();
    }
    ASSERT_TRUE(mgr->SyncPeers(desired));
  }
  // A handshake age of zero: none yet.
  void handshake(const api::PeerConfig& g, Duration age, int64_t rx = 0, int64_t tx = 0) {
    env.devices[kIface]->setPeerStats(*wg::parseKey(g.PublicKey), age == 0s ? TimePoint{} : clock.now() - age, rx, tx);
  }
  std::set<std::string> deviceKeys() {
    std::set<std::string> out;
    auto peers = mgr->GetPeers();
    EXPECT_TRUE(peers);
    if (peers) {
      for (const auto& p : *peers) out.insert(p.PublicKey);
    }
    return out;
  }
  void serveConfig(const json::Json& answer) { server->setConfigJSON(answer.dump()); }
  // Log lines from here on count; the ones before are forgotten.
  void forgetLines() { linesFrom = lines->lines().size(); }
  size_t linesWith(const std::string& needle) const {
    const auto all = lines->lines();
    size_t n = 0;
    for (size_t i = linesFrom; i < all.size(); i++) n += all[i].find(needle) != std::string::npos;
    return n;
  }
  size_t linesFrom = 0;
};

// ---- the request ----

TEST_F(HeartbeatTest, RequestCarriesEveryFieldFromItsSource) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2", "us-east");
  installGateways({gw1, gw2});
  handshake(gw1, 5s, 1000, 2000);
  handshake(gw2, 0s, 30, 40);
  ls.agentLat = 52.5;
  ls.agentLon = 13.4;
  ls.endpointDamp->observe("198.51.100.7:40000", clock.now());
  ls.publicCandidate = {"198.51.100.7", 40000, "udp", "srflx"};
  ls.natType = "cone";
  supervisor->recordLatency("gw-1", 42);

  access(rt).setDNSFailureMode("strict");
  {
    auto l = access(rt).locked();
    l.dnsVerification.State = "drift";
    l.dnsVerification.Reason = "resolver points elsewhere";
    l.dnsVerificationCheckedAt = "2026-10-12T22:00:00Z";
    l.dnsLeakGuardState = "unhealthy";
  }
  access(rt).setTrustState("active", "ab12cd", 3, "pending root not installed");
  rt->SetFarwayStatusProvider([] { return FarwayPlacement{"eu-west", true, true}; });
  auto punch = std::make_shared<RecordingPunch>();
  punch->stats = {{gw1.PublicKey, 2, 1, {}}};
  access(rt).setPunchManager(punch);
  {
    std::lock_guard lock(posture->mu);
    posture->next->Checks = {{"firewall", true, "on", "", "", false, clock.now(), "", "", "high"}};
    posture->next->TrustScore = 90;
  }

  EXPECT_FALSE(beat());
  json::Json hb = lastHeartbeat();
  EXPECT_EQ(hb["agent_id"], kAgent);
  EXPECT_EQ(hb["tenant_id"], "tenant-dev");
  EXPECT_EQ(hb["rx_bytes"], 1030);
  EXPECT_EQ(hb["tx_bytes"], 2040);
  // Counted as the status counts them: gw-2 never completed a handshake.
  EXPECT_EQ(hb["connected_gateways"], 1);
  for (const char* key : {"cpu", "mem"}) {
    ASSERT_TRUE(hb["system_load"][key].is_number()) << key;
    EXPECT_GE(hb["system_load"][key].get<double>(), 0) << key;
    EXPECT_LE(hb["system_load"][key].get<double>(), 100) << key;
  }
  EXPECT_EQ(hb["candidates"], json::Json::parse(R"([{"ip":"198.51.100.7","port":40000,"proto":"udp","type":"srflx"}])"));
  EXPECT_EQ(hb["nat_type"], "cone");
  EXPECT_EQ(hb["punch_stats"][0]["peer_public_key"], gw1.PublicKey);
  EXPECT_EQ(hb["punch_stats"][0]["successes"], 2);
  EXPECT_EQ(hb["gateway_id"], "gw-1");
  EXPECT_EQ(hb["tunnel_ip"], "100.64.0.2");
  EXPECT_EQ(hb["connected"], true);
  EXPECT_EQ(hb["os"], "windows");
  EXPECT_EQ(hb["version"], buildinfo::Version);
  EXPECT_EQ(hb["policy_version"], "v1");
  EXPECT_FALSE(hb.contains("allowed_routes"));
  EXPECT_EQ(hb["posture"]["trust_score"], 90);
  EXPECT_EQ(hb["posture"]["checks"][0]["type"], "firewall");
  EXPECT_EQ(hb["dns_failure_mode"], "strict");
  EXPECT_EQ(hb["dns_resolver_state"], "drift");
  EXPECT_EQ(hb["dns_resolver_reason"], "resolver points elsewhere");
  EXPECT_EQ(hb["dns_resolver_checked_at"], "2026-10-12T22:00:00Z");
  EXPECT_EQ(hb["dns_strict_guard_active"], false);
  EXPECT_EQ(hb["dns_strict_guard_apply_error"], "strict DNS leak guard is not protected");
  EXPECT_EQ(hb["tls_inspection_trust_state"], "active");
  EXPECT_EQ(hb["tls_inspection_trust_fingerprint"], "ab12cd");
  EXPECT_EQ(hb["tls_inspection_trust_generation"], 3);
  EXPECT_EQ(hb["tls_inspection_active_trust_fingerprint"], "ab12cd");
  EXPECT_EQ(hb["tls_inspection_active_trust_generation"], 3);
  EXPECT_EQ(hb["tls_inspection_pending_trust_fingerprint"], "ab12cd-next");
  EXPECT_EQ(hb["tls_inspection_pending_trust_generation"], 4);
  EXPECT_EQ(hb["tls_inspection_trust_error"], "pending root not installed");
  EXPECT_EQ(hb["farway_region"], "eu-west");
  EXPECT_EQ(hb["farway_rule_pinned"], true);
  EXPECT_EQ(lastHeartbeatAuth(), "Bearer " + st.AccessToken);

  // The same figures go into the status, which the heartbeat rolls up.
  const auto s = status();
  EXPECT_EQ(s.AgentStatus, "online");
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.ConnectionState, "partial");
  EXPECT_EQ(s.GatewaysTotal, 2);
  EXPECT_EQ(s.GatewaysConnected, 1);
  EXPECT_EQ(s.GatewayID, "gw-1");
  EXPECT_EQ(s.GatewayRegion, "eu-central");
  EXPECT_EQ(std::pair(s.GatewayLat, s.GatewayLon), regionToCoords("eu-central"));
  EXPECT_EQ(std::pair(s.AgentLat, s.AgentLon), std::pair(52.5, 13.4));
  EXPECT_EQ(s.RXBytes, 1030u);
  EXPECT_EQ(s.TXBytes, 2040u);
  EXPECT_EQ(s.LatencyMs, 42);
  EXPECT_EQ(s.Peers.size(), 2u);
  // The gateway list carries the same measurement as latency_ms, and none for a gateway
  // that was never measured.
  if (s.Peers.size() == 2u) {
    EXPECT_EQ(s.Peers[0].Latency, "42ms");
    EXPECT_EQ(s.Peers[1].Latency, "");
  }
  EXPECT_EQ(s.SessionDuration, "just now");
  EXPECT_EQ(s.SessionStartTime, std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  EXPECT_EQ(ls.sessionStart, clock.now());
  EXPECT_EQ(supervisor->contacts.load(), 1);
  EXPECT_TRUE(eventually([&] { return dials->count("10.100.0.1") == 1 && dials->count("10.100.0.2") == 1; }))
      << "the gateways' latency was not measured";
}

TEST_F(HeartbeatTest, GatewayIdentityComesFromTheFreshestSource) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2", "us-east");
  gw2.Lat = 1.5;
  gw2.Lon = 2.5;
  installGateways({gw1, gw2});
  ls.peerGeoCache[gw2.PublicKey] = peerGeo{1.5, 2.5, "us-east"};
  ls.peerRegionMap[gw2.PublicKey] = "";  // only the position cache knows gw-2's place
  auto observed = mgr->GetPeers();
  ASSERT_TRUE(observed && observed->size() == 2);
  const std::string firstObserved = ls.peerGatewayMap[observed->front().PublicKey];

  struct Case {
    const char* name;
    Duration age1, age2;  // 0: no handshake
    const char* supervisorGateway;  // "": the supervisor names none
    std::string wantGateway;
    bool wantConnected;
  };
  const Case cases[] = {
      {"a fresh handshake beats the supervisor", 200s, 10s, "gw-1", "gw-2", true},
      {"stale handshakes keep the supervisor's gateway", 200s, 181s, "gw-2", "gw-2", false},
      {"without either, the first observed peer", 0s, 300s, "", firstObserved, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sup = std::make_shared<RecordingSupervisor>();
    if (*c.supervisorGateway) {
      ASSERT_TRUE(sup->updatePeers({gw1, gw2}, clock.now()));
      ASSERT_TRUE(sup->forceActivate(c.supervisorGateway, clock.now()));
    }
    access(rt).setFailover(sup);
    handshake(gw1, c.age1);
    handshake(gw2, c.age2);
    ls.sessionStart = clock.now() - 1h;

    EXPECT_FALSE(beat());
    json::Json hb = lastHeartbeat();
    EXPECT_EQ(hb.value("gateway_id", ""), c.wantGateway);
    EXPECT_EQ(hb["connected"], c.wantConnected);
    const auto s = status();
    EXPECT_EQ(s.GatewayID, c.wantGateway);
    EXPECT_EQ(s.Connected, c.wantConnected);
    if (c.wantConnected) {
      EXPECT_EQ(ls.sessionStart, clock.now() - 1h) << "a running session keeps its start";
      EXPECT_EQ(s.SessionDuration, "1h");
    } else {
      EXPECT_EQ(ls.sessionStart, TimePoint{});
      EXPECT_EQ(s.SessionDuration, "");
      EXPECT_EQ(s.SessionStartTime, 0);
    }
    if (c.wantGateway == "gw-2" && *c.supervisorGateway == 0) {
      EXPECT_EQ(s.GatewayRegion, "us-east") << "the position cache supplies the region";
    }
    if (c.wantGateway == "gw-2" && c.wantConnected) {
      EXPECT_EQ(std::pair(s.GatewayLat, s.GatewayLon), std::pair(1.5, 2.5));
      EXPECT_EQ(s.GatewayRegion, "us-east");
    }
    if (!c.wantConnected && *c.supervisorGateway) {
      // Without a fresh handshake the supervisor's gateway still shows where it is.
      EXPECT_EQ(s.GatewayRegion, "us-east");
      EXPECT_EQ(std::pair(s.GatewayLat, s.GatewayLon), std::pair(1.5, 2.5));
    }
  }
}

// The heartbeat and the status name the gateway that carries the traffic: one that carries
// ranges in the device, with a fresh handshake, whose probes do not fail; not the first peer
// with a fresh handshake in the engine's listing, whose order says nothing. The heartbeat
// counts the gateways the probes see, and says the same from one heartbeat to the next.
TEST_F(HeartbeatTest, TheNamedGatewayIsTheOneCarryingTheTraffic) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2", "us-east");
  installGateways({gw1, gw2});
  auto listed = mgr->GetPeers();
  ASSERT_TRUE(listed && listed->size() == 2);
  const std::string first = ls.peerGatewayMap[listed->front().PublicKey];
  const std::string second = first == "gw-1" ? "gw-2" : "gw-1";
  const std::map<std::string, std::string> ranges{{"gw-1", "10.10.0.0/16"}, {"gw-2", "10.20.0.0/16"}};

  struct Case {
    std::string name;
    std::set<std::string> carrying;  // gateways with a range of their own in the device
    std::set<std::string> failing;   // gateways whose last probes failed
    std::string want;
    int connected;
  };
  const Case cases[] = {
      {"the gateway carrying the range, not the first listed", {second}, {}, second, 2},
      {"a gateway failing its probes is not named", {first, second}, {first}, second, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, wg::PeerConfig> desired;
    for (const auto& g : {gw1, gw2}) {
      std::vector<std::string> allowed = g.AllowedIPs;
      if (c.carrying.contains(g.ID)) allowed.push_back(ranges.at(g.ID));
      desired[g.PublicKey] = wg::PeerConfig{g.PublicKey, g.Endpoint, allowed, 25};
    }
    ASSERT_TRUE(mgr->SyncPeers(desired));
    auto sup = std::make_shared<RecordingSupervisor>();
    ASSERT_TRUE(sup->updatePeers({gw1, gw2}, clock.now()));
    for (const auto& id : c.failing) {
      for (int i = 0; i < 2; ++i) (void)sup->recordGatewayProbe(id, clock.now(), false);
    }
    access(rt).setFailover(sup);
    for (int beatNo = 0; beatNo < 2; ++beatNo) {
      handshake(gw1, 5s);
      handshake(gw2, 5s);
      EXPECT_FALSE(beat());
      const json::Json hb = lastHeartbeat();
      EXPECT_EQ(hb.value("gateway_id", ""), c.want);
      EXPECT_EQ(hb["connected_gateways"], c.connected);
      const auto s = status();
      EXPECT_EQ(s.GatewayID, c.want);
      EXPECT_EQ(s.GatewayRegion, c.want == "gw-1" ? "eu-central" : "us-east");
      EXPECT_EQ(s.GatewaysConnected, c.connected);
    }
  }
}

// A standby gateway whose probes stopped being answered keeps a fresh handshake (WireGuard
// has nothing to tell yet) and is never declared dead, as it carries no route. The heartbeat
// and the 1 s roll-up both show it unreachable from the probe that reaches its threshold, count
// it so, and report it so to the control plane; its next answered probe makes it connected.
TEST_F(HeartbeatTest, AStandbyFailingItsProbesIsUnreachableUntilOneIsAnswered) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2", "us-east");
  installGateways({gw1, gw2});
  ASSERT_TRUE(supervisor->updatePeers({gw1, gw2}, clock.now()));
  struct Publisher {
    const char* name;
    std::function<void()> publish;
  };
  int ticks = 1;
  const std::vector<Publisher> publishers = {
      {"heartbeat", [&] { EXPECT_FALSE(beat()); }},
      {"roll-up", [&] { access(rt).updateStatus(*mgr, ls, ++ticks); }},
  };
  const auto rows = [&] {
    std::map<std::string, std::string> out;
    for (const auto& p : status().Peers) out[p.ID] = p.Status;
    return out;
  };
  for (const auto& pub : publishers) {
    SCOPED_TRACE(pub.name);
    handshake(gw1, 5s);
    handshake(gw2, 5s);
    (void)supervisor->recordGatewayProbe("gw-2", clock.now(), true);
    pub.publish();
    ASSERT_EQ(status().ConnectionState, "connected");
    ASSERT_EQ(status().GatewaysConnected, 2);

    for (int i = 0; i < 2; ++i) (void)supervisor->recordGatewayProbe("gw-2", clock.now(), false);
    ASSERT_FALSE(supervisor->IsGatewayForcedDead("gw-2"));
    handshake(gw2, 1s);
    pub.publish();
    auto s = status();
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"gw-1", "connected"}, {"gw-2", "unreachable"}}));
    EXPECT_EQ(s.GatewaysConnected, 1);
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.ConnectionState, "partial");
    if (std::string(pub.name) == "heartbeat") {
      std::map<std::string, std::string> reported;
      const json::Json hb = lastHeartbeat();
      ASSERT_TRUE(hb.contains("gateway_health")) << hb.dump();
      for (const auto& h : hb["gateway_health"]) reported[h.value("gateway_id", "")] = h.value("status", "");
      EXPECT_EQ(reported, (std::map<std::string, std::string>{{"gw-1", "healthy"}, {"gw-2", "unreachable"}}));
    }

    (void)supervisor->recordGatewayProbe("gw-2", clock.now(), true);
    pub.publish();
    s = status();
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"gw-1", "connected"}, {"gw-2", "connected"}}));
    EXPECT_EQ(s.GatewaysConnected, 2);
    EXPECT_EQ(s.ConnectionState, "connected");
  }
}

TEST_F(HeartbeatTest, AStoppedEngineKeepsItsStatusButStillReports) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  installGateways({gw1});
  handshake(gw1, 5s, 10, 20);
  {
    auto l = access(rt).locked();
    l.engineRunning = false;
    l.status.ConnectionState = "disconnected";
  }
  EXPECT_FALSE(beat());
  EXPECT_EQ(lastHeartbeat()["connected"], true);
  EXPECT_EQ(lastHeartbeat()["tunnel_ip"], "100.64.0.2");
  const auto s = status();
  EXPECT_EQ(s.ConnectionState, "disconnected");
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.GatewayID, "");
}

// ---- token, Farway ----

TEST_F(HeartbeatTest, TokenRefreshRidesOnTheHeartbeat) {
  struct Case {
    const char* name;
    const char* issued;
    const char* expires;
    std::string refresh;  // "valid": one devcp accepts
    bool wantRefresh;     // a refresh was asked for
    bool wantNewToken;
  };
  const Case cases[] = {
      {"half the lifetime gone", "2026-10-12T21:11:39Z", "2026-10-12T22:11:39Z", "valid", true, true},
      {"refused refresh keeps the old token", "2026-10-12T21:11:39Z", "2026-10-12T22:11:39Z", "rt-unknown", true,
       false},
      {"no refresh token", "2026-10-12T21:11:39Z", "2026-10-12T22:11:39Z", "", false, false},
      {"most of the lifetime left", "2026-10-12T21:51:39Z", "2026-10-12T22:51:39Z", "valid", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearRequests();
    st.AccessTokenIssuedAt = c.issued;
    st.AccessTokenExpiresAt = c.expires;
    st.RefreshToken = c.refresh == "valid" ? server->issueRefreshToken() : c.refresh;
    const std::string oldToken = st.AccessToken;
    const std::string oldRefresh = st.RefreshToken;

    EXPECT_FALSE(beat());
    EXPECT_EQ(server->requestCount("/v1/agent/auth/refresh"), c.wantRefresh ? 1u : 0u);
    const std::string sent = lastHeartbeatAuth();
    if (c.wantNewToken) {
      EXPECT_NE(st.AccessToken, oldToken);
      EXPECT_NE(st.RefreshToken, oldRefresh);
      EXPECT_EQ(sent, "Bearer " + st.AccessToken) << "the client did not get the new token";
      auto stored = state::LoadStateForAccount(stateDir, kAgent);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->AccessToken, st.AccessToken);
      EXPECT_EQ(stored->RefreshToken, st.RefreshToken);
      EXPECT_FALSE(stored->AccessTokenExpiresAt.empty());
      EXPECT_NE(stored->AccessTokenExpiresAt, c.expires);
    } else {
      EXPECT_EQ(st.AccessToken, oldToken);
      EXPECT_EQ(sent, "Bearer " + oldToken);
    }
    EXPECT_EQ(linesWith("heartbeat token refresh failed") > 0, c.wantRefresh && !c.wantNewToken);
    forgetLines();
  }
  for (const auto& l : lines->lines()) EXPECT_EQ(l.find(st.AccessToken), std::string::npos) << "token logged: " << l;
}

TEST_F(HeartbeatTest, FarwayRoutingIsAskedAtFirstThenEveryFiveMinutes) {
  std::atomic<int> asked{0};
  rt->SetFarwayRoutingChangedHook([&asked](const Context&, std::shared_ptr<api::Client> c) {
    if (c) asked++;
  });
  EXPECT_FALSE(beat());
  EXPECT_TRUE(eventually([&] { return asked.load() == 1; })) << "the first heartbeat did not ask";
  EXPECT_EQ(ls.lastFarwayRegionSync, clock.now());
  const TimePoint first = clock.now();

  clock.advance(299s);
  EXPECT_FALSE(beat());
  EXPECT_EQ(ls.lastFarwayRegionSync, first) << "asked again within 300 s";

  clock.advance(1s);
  EXPECT_FALSE(beat());
  EXPECT_EQ(ls.lastFarwayRegionSync, clock.now());
  EXPECT_TRUE(eventually([&] { return asked.load() == 2; }));
}

// ---- the answer ----

TEST_F(HeartbeatTest, UpgradeDemandIsRecordedAndNotRetried) {
  server->setOverride("POST", kHeartbeatPath,
                      {426, R"({"min_version":"9.9.9","download_url":"https://downloads.torvane.example/agent-9.9.9.msi",)"
                            R"("message":"please upgrade"})"});
  EXPECT_FALSE(beat());
  EXPECT_EQ(heartbeats(), 1u) << "an upgrade demand must not be retried";
  const auto s = status();
  EXPECT_EQ(s.LastError, "upgrade required");
  EXPECT_TRUE(s.UpgradeRequired);
  EXPECT_EQ(s.MinVersion, "9.9.9");
  EXPECT_EQ(s.DownloadURL, "https://downloads.torvane.example/agent-9.9.9.msi");
  EXPECT_EQ(linesWith("agent version too old — upgrade required"), 1u);
  EXPECT_EQ(linesWith("heartbeat failed, retrying once"), 0u);
  EXPECT_EQ(supervisor->contacts.load(), 0);
}

TEST_F(HeartbeatTest, AStalledSendIsRetriedOnceAfterTenSeconds) {
  auto transport = client->httpClient().transport();
  auto original = transport->dialContext();
  std::atomic<int> dialled{0};
  std::atomic<bool> outlasted{false};
  std::mutex mu;
  std::optional<TimePoint> limit;
  transport->setDialContext([&, original](const Context& c, const std::string& net,
                                          const std::string& addr) -> Result<platform::TcpConn> {
    if (dialled++ == 0) {
      {
        std::lock_guard lock(mu);
        limit = c.deadline();
      }
      // Stalls until the heartbeat's own limit ends the attempt (bounded in real time too).
      if (!c.waitFor(20s)) outlasted = true;
      return fail(c.err().value_or(Error("connection stalled")));
    }
    return original(c, net, addr);
  });
  server->queueCommand(R"({"type":"failover","gateway_id":"gw-2"})");
  ASSERT_TRUE(supervisor->updatePeers({gateway("gw-1", "10.100.0.1", ""), gateway("gw-2", "10.100.0.2", "")},
                                      clock.now()));

  const TimePoint sent = clock.now();
  std::atomic<int> result{-1};
  std::thread t([&] { result = beat() ? 1 : 0; });
  const bool stalled = eventually([&] { return dialled.load() == 1; });
  clock.advance(10s);
  t.join();
  ASSERT_TRUE(stalled) << "the heartbeat never dialled";
  EXPECT_FALSE(outlasted.load()) << "the stalled attempt was not ended by the heartbeat's limit";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(limit, std::optional<TimePoint>(sent + 10s));
  }

  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(linesWith("heartbeat failed, retrying once"), 1u);
  EXPECT_EQ(linesWith("heartbeat retry succeeded"), 1u);
  EXPECT_EQ(linesWith("heartbeat retry failed"), 0u);
  EXPECT_EQ(heartbeats(), 1u);
  // The answer of the retry is acted on: its command is handled (and refused, as gateway 2
  // carries no range).
  EXPECT_EQ(supervisor->contacts.load(), 1);
  EXPECT_EQ(linesWith("failover target failed gateway_id=gw-2"), 1u) << lines->text();
}

TEST_F(HeartbeatTest, ASecondFailureWaitsForTheNextTick) {
  server->setOverride("POST", kHeartbeatPath, {503, "unavailable"});
  EXPECT_FALSE(beat());
  EXPECT_EQ(heartbeats(), 2u);
  EXPECT_EQ(linesWith("heartbeat failed, retrying once"), 1u);
  EXPECT_EQ(linesWith("heartbeat retry failed"), 1u);
  EXPECT_EQ(supervisor->contacts.load(), 0);
  EXPECT_EQ(status().LastError, "control plane unreachable (last heartbeat: none answered yet)");
}

// A tunnel that stays up keeps its state, but the status must say that the control plane has
// stopped answering, when it last did, and stop saying so once it answers again.
TEST_F(HeartbeatTest, AnUnansweredHeartbeatShowsInTheStatusUntilOneIsAnswered) {
  EXPECT_FALSE(beat());
  const std::string answeredAt = text::formatRFC3339(clock.now());
  EXPECT_EQ(status().LastError, "");

  clock.advance(30s);
  server->setOverride("POST", kHeartbeatPath, {503, "unavailable"});
  EXPECT_FALSE(beat());
  EXPECT_EQ(status().LastError, "control plane unreachable (last heartbeat: " + answeredAt + ")");

  // An error that another part recorded keeps the slot.
  access(rt).locked().status.LastError = "posture_violation";
  clock.advance(30s);
  EXPECT_FALSE(beat());
  EXPECT_EQ(status().LastError, "posture_violation");

  access(rt).locked().status.LastError = "";
  EXPECT_FALSE(beat());
  server->clearOverrides();
  clock.advance(30s);
  EXPECT_FALSE(beat());
  EXPECT_EQ(status().LastError, "");
  EXPECT_EQ(ls.lastHeartbeatAt, clock.now());
}

// The note says the control plane cannot be reached: whatever the control plane answers next
// ends it, not only a heartbeat; a request that fails again keeps it.
TEST_F(HeartbeatTest, AnyAnswerOfTheControlPlaneEndsTheUnreachableNote) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  installGateways({gw1});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> exchange;
    bool noteStays;
  };
  const std::vector<Case> cases = {
      {"a heartbeat answered", [] {}, [&] { EXPECT_FALSE(beat()); }, false},
      {"the configuration answered", [&] { serveConfig(configAnswer("v2", {gw1})); }, [&] { EXPECT_TRUE(reload()); },
       false},
      {"the configuration answered unchanged", [&] { serveConfig(configAnswer(st.PolicyVersion, {gw1})); },
       [&] { EXPECT_TRUE(reload()); }, false},
      {"the identity answered", [] {},
       [&] { EXPECT_FALSE(access(rt).handleVerifyTick(bg, *client, st, cfg, *authHTTP)); }, false},
      {"a fetch that fails again", [&] { server->setOverride("*", kConfigPath, {503, "unavailable"}); },
       [&] { EXPECT_FALSE(reload()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearOverrides();
    server->setOverride("POST", kHeartbeatPath, {503, "unavailable"});
    EXPECT_FALSE(beat());
    ASSERT_TRUE(status().LastError.starts_with("control plane unreachable")) << status().LastError;
    server->clearOverrides();
    c.arrange();
    c.exchange();
    EXPECT_EQ(status().LastError.starts_with("control plane unreachable"), c.noteStays) << status().LastError;
  }
}

TEST_F(HeartbeatTest, RevocationClearsTheSignInAndEndsTheSession) {
  st.RefreshToken = "rt-kept-until-revoked";
  writeState(st);
  server->revokeAgent(kAgent);
  access(rt).setAuthOK(true);

  EXPECT_TRUE(beat());
  EXPECT_EQ(st.AccessToken, "");
  EXPECT_EQ(st.RefreshToken, "");
  EXPECT_EQ(st.AgentID, "");
  auto stored = state::LoadStateForAccount(stateDir, kAgent);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AccessToken, "");
  EXPECT_EQ(stored->RefreshToken, "");
  EXPECT_EQ(stored->AgentID, "");
  EXPECT_EQ(stored->TunnelCIDR, "100.64.0.2/32") << "only the sign-in is forgotten";
  const auto s = status();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.LastError, "revoked");
  EXPECT_FALSE(rt->AuthOK());
  EXPECT_EQ(linesWith("agent revoked; stopping"), 1u);
}

TEST_F(HeartbeatTest, ServiceHealthOfTheAnswerReachesTheSupervisor) {
  server->setOverride("POST", kHeartbeatPath,
                      {200, R"({"service_health":[{"service_id":"svc-db","gateway_id":"gw-1","status":"unhealthy",)"
                            R"("latency_ms":0,"checked_at":"2026-10-12T22:00:00Z"}],"posture_compliant":true})"});
  ls.serviceCIDRMap["svc-db"] = "10.20.0.0/16";
  EXPECT_FALSE(beat());
  std::lock_guard lock(supervisor->mu);
  ASSERT_EQ(supervisor->health.size(), 1u);
  EXPECT_EQ(supervisor->health[0].ServiceID, "svc-db");
  EXPECT_EQ(supervisor->healthRoutes, ls.serviceCIDRMap);
}

// ---- commands ----

TEST_F(HeartbeatTest, CommandsRunInOrderAndUnknownOnesAreSkipped) {
  serveConfig(configAnswer("v2", {gateway("gw-1", "10.100.0.1", "eu-central")}));
  server->queueCommand(R"({"type":"reload_config"})");
  server->queueCommand(R"({"type":"factory_reset_now"})");
  server->queueCommand(R"({"type":"disconnect","policy_version":"v9","route":"0.0.0.0/0","duration":30})");

  EXPECT_FALSE(beat());
  EXPECT_EQ(server->requestCount(kConfigPath), 1u);
  EXPECT_EQ(calls->count("engine.stop"), 1u);
  auto at = [&](const std::string& needle) {
    const auto all = lines->lines();
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  const int reloadAt = at("reload_config command received, refreshing config");
  const int reloadedAt = at("config reloaded");
  const int disconnectAt = at("disconnect command received from control plane");
  ASSERT_GE(reloadAt, 0);
  EXPECT_LT(reloadAt, reloadedAt);
  EXPECT_LT(reloadedAt, disconnectAt);
  EXPECT_EQ(linesWith("factory_reset_now"), 0u) << "an unknown command is skipped silently";
  EXPECT_EQ(st.PolicyVersion, "v2");
}

TEST_F(HeartbeatTest, DisconnectWhileStoppedDoesNothing) {
  {
    auto l = access(rt).locked();
    l.engineRunning = false;
  }
  access(rt).handleCommands(bg, {{"disconnect", "", "", "", 0}}, st, cfg, client, mgr, ls);
  EXPECT_EQ(calls->count("engine.stop"), 0u);
  EXPECT_EQ(linesWith("disconnect command received"), 0u);
}

// The control plane's failover command without a gateway is skipped; one that is refused
// (an unknown gateway, one that carries none of the routes) is logged with its reason and
// changes nothing. The moves it makes are covered with the failover tick.
TEST_F(HeartbeatTest, FailoverCommandRefusalsAreLoggedWithTheirReason) {
  ASSERT_TRUE(supervisor->updatePeers({gateway("gw-1", "10.100.0.1", ""), gateway("gw-2", "10.100.0.2", "")},
                                      clock.now()));
  struct Case {
    const char* gatewayID;
    const char* wantLine;
  };
  const Case cases[] = {
      {"", "failover command missing gateway id"},
      {"gw-9", R"(failover target failed gateway_id=gw-9 error="gateway gw-9 not found")"},
      {"gw-2", R"(failover target failed gateway_id=gw-2 error="gateway gw-2 carries none of the routes")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gatewayID);
    forgetLines();
    access(rt).handleCommands(bg, {{"failover", "", c.gatewayID, "", 0}}, st, cfg, client, mgr, ls);
    EXPECT_EQ(linesWith(c.wantLine), 1u) << lines->text();
    EXPECT_EQ(linesWith("failover command applied"), 0u);
    EXPECT_EQ(supervisor->activePeerID(), "gw-1");
  }
}

// ---- configuration reload ----

TEST_F(HeartbeatTest, NotModifiedChangesNothing) {
  serveConfig(configAnswer("v1", {gateway("gw-1", "10.100.0.1", "eu-central")}, {"192.0.2.50:3478"}));
  ls.stunServers = {"192.0.2.60:3478"};
  EXPECT_TRUE(reload());
  EXPECT_EQ(server->requestCount(kConfigPath), 1u);
  EXPECT_EQ(access(rt).lastAPIConfig(), nullptr);
  EXPECT_EQ(rt->GetLastConfig(), nullptr);
  EXPECT_TRUE(deviceKeys().empty());
  EXPECT_TRUE(ls.peerConfigs.empty());
  EXPECT_EQ(ls.stunServers, std::vector<std::string>{"192.0.2.60:3478"});
  EXPECT_TRUE(probes.empty());
  EXPECT_EQ(linesWith("config reloaded"), 0u);
}

TEST_F(HeartbeatTest, AFailedFetchReportsTheControlPlaneUnreachable) {
  server->setOverride("*", kConfigPath, {500, "boom"});
  EXPECT_FALSE(reload());
  EXPECT_EQ(linesWith("fetch config failed"), 1u);
  EXPECT_EQ(access(rt).lastAPIConfig(), nullptr);
}

TEST_F(HeartbeatTest, STUNListChangesLaunchAProbeOnlyWhenNeeded) {
  const std::string a = "192.0.2.50:3478", b = "192.0.2.51:3478", c = "192.0.2.52:3478";
  struct Case {
    const char* name;
    bool endpointKnown;
    std::vector<std::string> before, after;
    bool wantProbe;
    std::vector<std::string> wantList;
  };
  const Case cases[] = {
      {"reordered with an endpoint", true, {a, b}, {b, a}, false, {b, a}},
      {"one replaced", true, {a, b}, {a, c}, true, {a, c}},
      {"reordered without an endpoint", false, {a, b}, {b, a}, true, {b, a}},
      {"repetitions differ", true, {a, a, b}, {a, b, b}, true, {a, b, b}},
      {"none in the record", true, {a}, {}, false, {a}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    forgetLines();
    probes.clear();
    ls.endpointDamp->reset();
    if (tc.endpointKnown) ls.endpointDamp->observe("198.51.100.7:40000", clock.now());
    ls.stunServers = tc.before;
    st.PolicyVersion.clear();
    serveConfig(configAnswer("v2", {gateway("gw-1", "10.100.0.1", "eu-central")}, tc.after));

    EXPECT_TRUE(reload());
    EXPECT_EQ(ls.stunServers, tc.wantList);
    EXPECT_EQ(probes, tc.wantProbe ? std::vector<std::string>{"config-reload"} : std::vector<std::string>{});
    if (!tc.wantProbe && !tc.after.empty()) {
      EXPECT_EQ(linesWith("config reload: STUN server set unchanged, keeping current public endpoint"), 1u);
    }
    if (tc.after.empty()) {
      EXPECT_EQ(linesWith("config carries no STUN servers; keeping last known list"), 1u);
    }
  }
}

TEST_F(HeartbeatTest, ReloadRebuildsThePeersOnceEach) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2", "us-east");
  gw2.Lat = 40.7;
  gw2.Lon = -74.0;
  api::PeerConfig exitSame = gw2;  // the same gateway offered again as an exit
  exitSame.ID = "exit-2";
  api::PeerConfig exitOnly = gateway("exit-9", "10.100.0.9", "eu-west");

  json::Json answer = configAnswer("v7", {gw1, gw2});
  answer["exit"] = {{"mode", "optional"},
                    {"selection_mode", ""},
                    {"gateways", {gatewayEntry(exitSame, true), gatewayEntry(exitOnly, true)}}};
  answer["service_routes"] = json::Json::parse(
      R"([{"service_id":"svc-db","cidr":"10.20.0.0/16","gateways":[{"gateway_id":"gw-1","priority":1,)"
      R"("health_status":"healthy","latency_ms":3}]}])");
  serveConfig(answer);

  const TimePoint earlier = clock.now();
  ls.peerConfiguredAt[gw1.PublicKey] = earlier;
  ls.peerConfiguredAt["gone-key"] = earlier;
  ls.peerTraffic["gone-key"] = {};
  ls.peerStallSince["gone-key"] = earlier;
  auto punch = std::make_shared<RecordingPunch>();
  access(rt).setPunchManager(punch);
  clock.advance(30s);

  EXPECT_TRUE(reload());
  std::vector<std::string> ids;
  for (const auto& p : ls.peerConfigs) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"gw-1", "gw-2", "exit-9"}));
  EXPECT_EQ(ls.peerGatewayMap.at(exitOnly.PublicKey), "exit-9");
  EXPECT_EQ(ls.peerRegionMap.at(gw2.PublicKey), "us-east");
  EXPECT_EQ(ls.peerEndpointMap.at(gw1.PublicKey), gw1.Endpoint);
  EXPECT_EQ(ls.peerGeoCache.size(), 1u);
  EXPECT_EQ(ls.peerGeoCache.at(gw2.PublicKey).lat, 40.7);
  EXPECT_EQ(ls.peerConfiguredAt.size(), 3u);
  EXPECT_EQ(ls.peerConfiguredAt.at(gw1.PublicKey), earlier) << "a known gateway keeps its time";
  EXPECT_EQ(ls.peerConfiguredAt.at(gw2.PublicKey), clock.now());
  EXPECT_TRUE(ls.peerTraffic.empty());
  EXPECT_TRUE(ls.peerStallSince.empty());
  EXPECT_EQ(ls.serviceCIDRMap, (std::map<std::string, std::string>{{"svc-db", "10.20.0.0/16"}}));

  EXPECT_EQ(st.PolicyVersion, "v7");
  auto stored = state::LoadStateForAccount(stateDir, kAgent);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PolicyVersion, "v7");
  const auto s = status();
  EXPECT_EQ(s.PolicyVersion, "v7");
  EXPECT_EQ(s.LastPolicySync, text::formatRFC3339(clock.now()));
  EXPECT_EQ(s.ExitNodeMode, "optional");
  auto exits = access(rt).exitGatewayMap();
  EXPECT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits.count("exit-9"), 1u);
  {
    std::lock_guard lock(supervisor->mu);
    EXPECT_EQ(supervisor->updatedPeers, ids);
  }
  {
    std::lock_guard lock(punch->mu);
    EXPECT_EQ(punch->peers, ids);
  }
  EXPECT_TRUE(eventually([&] { return punch->punches.load() == 1; })) << "no punch run after the reload";
  EXPECT_EQ(linesWith("peer config reloaded"), 3u);
  EXPECT_EQ(linesWith("exit node mode updated from policy"), 1u);
  EXPECT_EQ(linesWith("peers=2"), 1u) << "the reload counts the record's own peers";

  // One record in both stores: the copy the device carries.
  auto cached = access(rt).lastAPIConfig();
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->PolicyVersion, "v7");
  EXPECT_EQ(rt->GetLastConfig(), cached);
  EXPECT_EQ(deviceKeys(), (std::set<std::string>{gw1.PublicKey, gw2.PublicKey}));
}

TEST_F(HeartbeatTest, TheReloadsPunchPassEndsBeforeShutdownReturns) {
  serveConfig(configAnswer("v7", {gateway("gw-1", "10.100.0.1", "eu-central")}));
  auto punch = std::make_shared<testing::HeldPunch>();
  access(rt).setPunchManager(punch);

  ASSERT_TRUE(reload());
  ASSERT_TRUE(eventually([&] { return punch->started.load(); })) << "no punch pass after the reload";
  EXPECT_TRUE(punch->endedWhenShutdownReturns(*rt)) << "the punch pass outlived the agent's wait for its tasks";
}

TEST_F(HeartbeatTest, ARecordWithoutPolicyVersionIsAppliedAndStaysTheCachedOne) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  api::PeerConfig gw2 = gateway("gw-2", "10.100.0.2", "us-east");
  serveConfig(configAnswer("v1", {gw1}));
  st.PolicyVersion.clear();
  ASSERT_TRUE(reload());
  ASSERT_EQ(deviceKeys(), std::set<std::string>{gw1.PublicKey});
  const auto peerMapBefore = ls.peerGatewayMap;

  json::Json unversioned = configAnswer("", {gw2});
  unversioned["device_policy"] = json::Json::parse(
      R"({"auto_connect":"","launch_on_startup":"","kill_switch":"enforce_on","disable_disconnect":"",)"
      R"("min_agent_version":"","session_timeout_hours":0,"tamper_protection":"","trusted_networks":"",)"
      R"("captive_portal_detection":"","dns_servers":"","log_level_override":"","uninstall_token_hash":""})");
  serveConfig(unversioned);
  forgetLines();
  EXPECT_TRUE(reload());

  EXPECT_EQ(deviceKeys(), std::set<std::string>{gw2.PublicKey}) << "the record is applied";
  EXPECT_EQ(ls.peerGatewayMap, peerMapBefore) << "the peer maps stay";
  EXPECT_EQ(ls.peerConfigs.size(), 1u);
  EXPECT_EQ(ls.peerConfigs[0].ID, "gw-1");
  EXPECT_EQ(access(rt).locked().devicePolicy, nullptr) << "the device policy stays";
  EXPECT_EQ(status().PolicyVersion, "v1");
  EXPECT_EQ(st.PolicyVersion, "v1");
  EXPECT_EQ(linesWith("config reloaded"), 0u);

  // The cached record is the one applied, in both stores, so a re-apply does not go back.
  auto cached = access(rt).lastAPIConfig();
  ASSERT_NE(cached, nullptr);
  ASSERT_EQ(cached->Peers.size(), 1u);
  EXPECT_EQ(cached->Peers[0].ID, "gw-2");
  EXPECT_EQ(rt->GetLastConfig(), cached);
  ASSERT_TRUE(mgr->SyncPeers({{gw1.PublicKey, wg::PeerConfig{gw1.PublicKey, gw1.Endpoint, gw1.AllowedIPs, 25}}}));
  access(rt).reapplyCachedConfig(mgr, "network change");
  EXPECT_EQ(deviceKeys(), std::set<std::string>{gw2.PublicKey}) << "the re-apply restored an older record";
}

TEST_F(HeartbeatTest, DeniedAdmissionStopsTheEngineWithoutApplying) {
  json::Json denied = configAnswer("v2", {gateway("gw-1", "10.100.0.1", "eu-central")});
  denied["admission_denied"] = true;
  denied["admission"] = json::Json::parse(
      R"({"compliant":false,"trust_score":10,"action":"quarantine","violations":[{"check_type":"disk_encryption",)"
      R"("message":"disk not encrypted","severity":"high","required":"on","actual":"off"}]})");
  serveConfig(denied);
  EXPECT_TRUE(reload());
  EXPECT_EQ(calls->count("engine.stop"), 1u);
  EXPECT_EQ(access(rt).lastAPIConfig(), nullptr);
  EXPECT_TRUE(deviceKeys().empty());
  const auto s = status();
  EXPECT_EQ(s.LastError, "posture_quarantine");
  ASSERT_TRUE(s.AccessDenial);
  EXPECT_EQ(s.AccessDenial->Title, "Access quarantined");
}

// ---- service health ----

TEST_F(HeartbeatTest, ServiceHealthFailoverReappliesTheCachedRecord) {
  api::PeerConfig gw1 = gateway("gw-1", "10.100.0.1", "eu-central");
  ls.peerConfigs = {gw1};
  const FailoverDecision decision{"10.20.0.0/16", "gw-1", "gw-2", "service_unhealthy", true};
  const std::vector<api::ServiceHealthUpdate> updates = {{"svc-db", "gw-1", "unhealthy", 0, "2026-10-12T22:00:00Z"}};

  supervisor->pending = {decision};
  access(rt).processServiceHealthUpdates(updates, ls, mgr);
  EXPECT_EQ(linesWith("service health failover: no cached config to reapply"), 1u);

  auto cfgRecord = std::make_shared<api::ConfigResponse>();
  cfgRecord->Peers = {gw1};
  ASSERT_TRUE(access(rt).applyConfig(mgr, cfgRecord));
  supervisor->pending = {decision};
  forgetLines();
  access(rt).processServiceHealthUpdates(updates, ls, mgr);
  EXPECT_EQ(linesWith("service health failover triggered"), 1u);
  EXPECT_EQ(linesWith("failovers_executed=1"), 1u);
  EXPECT_TRUE(eventually([&] { return pings->count("10.100.0.1") >= 1; })) << "the gateways were not pinged";
  std::lock_guard lock(supervisor->mu);
  EXPECT_EQ(supervisor->executed, (std::vector<std::string>{"10.20.0.0/16", "10.20.0.0/16"}));
}

}  // namespace
}  // namespace torvane::daemon
