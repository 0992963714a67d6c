// The session loop on the fake clock, against devcp on loopback and the tunnel layer's
// in-memory device: its timers, its restarts after a failing handler, the status roll-up,
// STUN probes, the events stream, identity checks and the teardown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "internal/daemon/pipe_fixture.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/security/transport.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::ScopedSeam;
using testing::eventually;

constexpr const char* kIface = "tvn-loop";
constexpr const char* kAgentID = "agent-loop";
constexpr const char* kTenantID = "tenant-dev";
constexpr Duration kWaitLimit = 20s;

std::string newPublicKey() {
  auto priv = wg::generatePrivateKey();
  return wg::keyString(*wg::publicKeyOf(*priv));
}

// What the loop told its observer: how often each thing happened, and the last one.
class LoopProbe {
 public:
  void note(std::string_view what) {
    {
      std::lock_guard lock(mu_);
      counts_[std::string(what)]++;
      last_ = what;
    }
    cv_.notify_all();
  }
  size_t count(const std::string& what) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(what);
    return it == counts_.end() ? 0 : it->second;
  }
  // Waits, bounded in real time, until what has happened n times and the loop is waiting.
  bool waitIdleAfter(const std::string& what, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return counts_[what] >= n && last_ == "idle"; });
  }
  bool waitCount(const std::string& what, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return counts_[what] >= n; });
  }
  void reset() {
    std::lock_guard lock(mu_);
    counts_.clear();
    last_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> counts_;
  std::string last_;
};

// A gate a blocking fake waits at until the test opens it (bounded, so a test that forgets
// cannot hang).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A local DNS proxy with counters and a degradation the test sets.
class CountingDNSProxy final : public DNSProxy {
 public:
  std::map<std::string, uint64_t> counters;
  DNSProxyDegradation degradation;
  Status Start() override { return ok(); }
  Status Stop() override { return ok(); }
  void SetPermittedUpstreams(const std::vector<std::string>&) override {}
  void ClearPermittedUpstreams() override {}
  std::string Upstream() override { return ""; }
  void SetUpstreams(const std::vector<std::string>&) override {}
  DNSProxyDegradation Degraded() override { return degradation; }
  std::map<std::string, uint64_t> Counters() override { return counters; }
};

class SessionLoopTest : public testing::DevcpFixture {
 protected:
  wg::testenv::FakeEnv wgEnv;
  // Gateway probes are recorded, never sent, and go unanswered unless a test answers them.
  std::shared_ptr<testing::CallLog> dials = std::make_shared<testing::CallLog>();
  std::mutex dialMu;
  std::function<tunnelDialResult(const std::string& ip)> dialAnswer;
  ScopedOverride<tunnelDialResult(const std::string&, int, Duration)> dialHook{
      dialGatewayTunnel, [this, d = dials](const std::string& ip, int, Duration) {
        d->add(ip);
        std::function<tunnelDialResult(const std::string&)> answer;
        {
          std::lock_guard lock(dialMu);
          answer = dialAnswer;
        }
        return answer ? answer(ip) : tunnelDialResult{};
      }};
  std::optional<ScopedSeam<Result<stunDiscovery>(const std::vector<std::string>&, int, const std::string&)>>
      discovery;

  std::shared_ptr<Runtime> rt;
  std::shared_ptr<api::Client> client;
  std::optional<security::HTTPClient> authHTTP;
  std::shared_ptr<wg::Manager> mgr;
  config::Config cfg;
  state::AgentState st;
  loopState ls;
  std::string gatewayKey = newPublicKey();

  LoopProbe probe;
  Chan<bool> netChanges{1};
  std::mutex subsMu;
  std::vector<Chan<api::Event>> subscriptions;  // one per loop run, in order
  bool realEvents = false;

  std::pair<Context, CancelFunc> engine = withCancel(Context::background());
  std::thread loop;
  std::mutex resultMu;
  std::optional<Status> result;

  virtual std::string extraConfig() { return ""; }

  void SetUp() override {
    DevcpFixture::SetUp();
    startDevcp(devcp::Options{}, extraConfig());
    auto loaded = config::Load(cfgPath);
    ASSERT_TRUE(loaded) << loaded.error().message();
    cfg = *loaded;
    st.AgentID = kAgentID;
    st.TenantID = kTenantID;
    st.AccessToken = server->issueAccessToken(kAgentID);
    writeState(st);
    auto c = api::NewClient(cfg.ControlPlane.URL, cfg.Security.TLSPins, true, st.AccessToken, logger);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    auto h = security::NewPinnedHTTPClient(cfg.Security.TLSPins, true, 10s, logger);
    ASSERT_TRUE(h) << h.error().message();
    authHTTP.emplace(std::move(*h));
    auto m = wg::NewManagerDualStack(kIface, "", "100.64.0.5/32", "", 0, logger);
    ASSERT_TRUE(m) << m.error().message();
    mgr = *m;
    ASSERT_TRUE(mgr->Setup());

    rt = newRuntime();
    {
      testing::RuntimeTestAccess::Locked r(*rt);
      r.engineRunning = true;
      r.wgMgr = mgr;
    }
    access(rt).setSessionLoopSeams([this](const Context&) { return netChanges; },
                                   [this](api::Client& cl, const Context& ctx) {
                                     if (realEvents) return cl.SubscribeEvents(ctx, logger);
                                     Chan<api::Event> ch(8);
                                     std::lock_guard lock(subsMu);
                                     subscriptions.push_back(ch);
                                     return ch;
                                   },
                                   [this](std::string_view what) { probe.note(what); });
  }

  void TearDown() override {
    engine.second();
    if (loop.joinable()) {
      EXPECT_TRUE(eventually([&] { return ended(); }, kWaitLimit)) << "the loop did not end with its context";
      loop.join();
    }
    if (rt) {
      EXPECT_TRUE(access(rt).waitTracked(withTimeout(Context::background(), kWaitLimit).first))
          << "a task of the loop did not end";
    }
    if (mgr) (void)mgr->Close();
    DevcpFixture::TearDown();
  }

  // One gateway whose tunnel address the latency probe measures.
  void addGateway() {
    api::PeerConfig gw;
    gw.ID = "gw-1";
    gw.Name = "Frankfurt";
    gw.PublicKey = gatewayKey;
    gw.Endpoint = "192.0.2.10:51820";
    gw.Region = "eu-central";
    gw.AllowedIPs = {"10.10.0.0/16", "10.100.0.7/32"};
    ls.peerConfigs = {gw};
    ls.peerGatewayMap[gatewayKey] = gw.ID;
    ls.peerConfiguredAt[gatewayKey] = clock.now();
    ASSERT_TRUE(mgr->SyncPeers({{gatewayKey, wg::PeerConfig{gatewayKey, gw.Endpoint, gw.AllowedIPs, 25}}}));
  }
  // A second gateway beside the first (addGateway), carrying ranges of its own.
  void addSecondGateway() {
    api::PeerConfig second = ls.peerConfigs.at(0);
    second.ID = "gw-2";
    second.PublicKey = newPublicKey();
    second.AllowedIPs = {"10.20.0.0/16", "10.100.0.8/32"};
    ls.peerConfigs.push_back(second);
    ls.peerGatewayMap[second.PublicKey] = second.ID;
    ls.peerConfiguredAt[second.PublicKey] = clock.now();
    ASSERT_TRUE(mgr->SyncPeers(
        {{gatewayKey, wg::PeerConfig{gatewayKey, ls.peerConfigs[0].Endpoint, ls.peerConfigs[0].AllowedIPs, 25}},
         {second.PublicKey, wg::PeerConfig{second.PublicKey, second.Endpoint, second.AllowedIPs, 25}}}));
  }
  void handshakeAt(TimePoint t) { wgEnv.devices[kIface]->setPeerStats(*wg::parseKey(gatewayKey), t, 100, 200); }
  void handshakeAt(const api::PeerConfig& gw, TimePoint t) {
    wgEnv.devices[kIface]->setPeerStats(*wg::parseKey(gw.PublicKey), t, 100, 200);
  }

  void start() {
    loop = std::thread([this] {
      Status r = access(rt).mainLoop(engine.first, cfg, st, client, mgr, *authHTTP, ls);
      std::lock_guard lock(resultMu);
      result = r;
    });
    ASSERT_TRUE(probe.waitCount("idle", 1)) << "the loop never waited\n" << lines->text();
  }
  bool ended() {
    std::lock_guard lock(resultMu);
    return result.has_value();
  }
  // The loop's result once it has ended (bounded wait).
  Status outcome() {
    EXPECT_TRUE(eventually([&] { return ended(); }, kWaitLimit)) << "the loop did not end\n" << lines->text();
    if (loop.joinable()) loop.join();
    std::lock_guard lock(resultMu);
    return result.value_or(fail("still running"));
  }
  // One second of fake time: the loop serves whatever came due and waits again.
  void step() {
    const size_t ticks = probe.count("status");
    clock.advance(1s);
    ASSERT_TRUE(probe.waitIdleAfter("status", ticks + 1)) << "the loop did not serve its status tick\n"
                                                          << lines->text();
  }
  void runFor(Duration d) {
    for (Duration t{0}; t < d; t += 1s) {
      step();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Ready for another loop run in the same test.
  void reset() {
    engine = withCancel(Context::background());
    {
      std::lock_guard lock(resultMu);
      result.reset();
    }
    {
      std::lock_guard lock(subsMu);
      subscriptions.clear();
    }
    probe.reset();
    testing::RuntimeTestAccess::Locked r(*rt);
    r.engineRunning = true;
    r.wgMgr = mgr;
  }
  size_t countLines(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  Chan<api::Event> subscription(size_t i) {
    std::lock_guard lock(subsMu);
    return subscriptions.at(i);
  }
  size_t subscriptionCount() {
    std::lock_guard lock(subsMu);
    return subscriptions.size();
  }
  void push(const std::string& type, const std::string& data = "") {
    ASSERT_TRUE(subscription(subscriptionCount() - 1).trySend(api::Event{type, data}));
  }
};

// ---- timers ----

struct PeriodCase {
  std::string name;
  int64_t heartbeatInterval;
  int64_t checkInterval;
  std::map<std::string, size_t> servedIn120s;
};

TEST_F(SessionLoopTest, TimersFireAtTheirPeriods) {
  const std::map<std::string, size_t> fixed = {{"verify", 2},   {"status", 120},      {"punch", 4},
                                               {"kill_switch", 2}, {"dns_drift", 4}, {"dns_resolver", 2}};
  auto with = [&](size_t heartbeats, size_t failovers) {
    auto m = fixed;
    m["heartbeat"] = heartbeats;
    m["failover"] = failovers;
    return m;
  };
  const std::vector<PeriodCase> cases = {
      {"unset intervals: 30 s heartbeat, 1 s failover", 0, 0, with(4, 120)},
      {"negative intervals count as unset", -5, -1, with(4, 120)},
      {"configured intervals", 20, 4, with(6, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.ControlPlane.HeartbeatInterval = c.heartbeatInterval;
    cfg.Failover.CheckIntervalSec = c.checkInterval;
    start();
    runFor(120s);
    for (const auto& [source, n] : c.servedIn120s) EXPECT_EQ(probe.count(source), n) << source;
    EXPECT_EQ(probe.count("start"), 1u);
    engine.second();
    auto r = outcome();
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::is(r.error(), ErrCanceled)) << r.error().message();
    reset();
  }
}

// ---- caught failures ----

TEST_F(SessionLoopTest, AThrowingHandlerRestartsTheLoopAfterGrowingWaitsAndTheSixthEndsIt) {
  cfg.ControlPlane.HeartbeatInterval = 1;
  st.Ephemeral = true;  // ending by caught failures is no shutdown: no deregistration
  rt->SetConfigAppliedHook([](const std::string&, const std::string&, TokenFunc) {
    throw std::runtime_error("hook exploded");
  });
  start();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string warned = fmt::format("attempt={} backoff={}s", attempt, 2 * attempt);
    clock.advance(1s);  // the heartbeat tick, whose hook throws
    ASSERT_TRUE(eventually([&] { return lines->contains(warned); })) << lines->text();
    clock.blockUntilPending(1);  // the backoff wait
    const size_t starts = probe.count("start");
    clock.advance(Duration(std::chrono::seconds(2 * attempt)) - 1ms);
    EXPECT_EQ(probe.count("start"), starts) << "restarted before the backoff passed";
    clock.advance(1ms);
    ASSERT_TRUE(probe.waitIdleAfter("start", starts + 1)) << lines->text();
  }
  clock.advance(1s);
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "main loop panicked 6 times, giving up");
  EXPECT_EQ(probe.count("start"), 6u);
  EXPECT_TRUE(lines->contains("main loop exceeded max panic recovery attempts, exiting attempts=6"));
  EXPECT_TRUE(lines->contains("main loop panic recovered"));
  EXPECT_TRUE(lines->contains("hook exploded"));
  EXPECT_TRUE(lines->contains("mainLoop exiting, cleaning up WireGuard, DNS, and kill switch"));
  EXPECT_EQ(server->requestCount("/v1/agent/deregister"), 0u);
}

// ---- status roll-up ----

TEST(GatewayRollUp, StateFollowsTheGatewayStatusWords) {
  struct Case {
    std::vector<std::string> statuses;
    std::string state;
    int64_t connected;
  };
  const std::vector<Case> cases = {
      {{}, "disconnected", 0},
      {{"ready", "ready"}, "disconnected", 0},
      {{"connected", "connected"}, "connected", 2},
      {{"connected", "ready"}, "connected", 1},
      {{"connected", "unreachable"}, "partial", 1},
      {{"unreachable", "connection_lost"}, "unreachable", 0},
      {{"connecting", "unreachable"}, "connecting", 0},
      {{"connecting"}, "connecting", 0},
      {{"someday", "connecting"}, "connecting", 0},
  };
  for (const auto& c : cases) {
    std::vector<ipc::PeerInfo> peers;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      ipc::PeerInfo p;
      p.ID = "gw-" + std::to_string(i);
      p.Status = c.statuses[i];
      peers.push_back(p);
    }
    const gatewayRollUp r = rollUpGateways(peers);
    EXPECT_EQ(r.state, c.state) << ::testing::PrintToString(c.statuses);
    EXPECT_EQ(r.connected, c.connected) << ::testing::PrintToString(c.statuses);
  }
}

TEST_F(SessionLoopTest, StatusRollUpWritesTheGatewaysAndTheSessionStart) {
  addGateway();
  auto sup = newFailoverSupervisor({}, 0s, logger);
  ASSERT_TRUE(sup->updatePeers(ls.peerConfigs, clock.now()));
  sup->recordLatency("gw-1", 42);
  access(rt).setFailover(sup);

  handshakeAt(clock.now());
  access(rt).updateStatus(*mgr, ls, 2);
  auto s = rt->Snapshot();
  EXPECT_EQ(s.ConnectionState, "connected");
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.GatewaysConnected, 1);
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_EQ(s.Peers[0].ID, "gw-1");
  EXPECT_EQ(s.LatencyMs, 42);
  EXPECT_EQ(s.SessionStartTime, std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  EXPECT_TRUE(lines->contains("session started"));

  clock.advance(75s);
  handshakeAt(clock.now());
  access(rt).updateStatus(*mgr, ls, 3);
  EXPECT_EQ(rt->Snapshot().SessionDuration, "1m");

  // The handshake ages out: the session start is forgotten.
  clock.advance(10min);
  access(rt).updateStatus(*mgr, ls, 4);
  s = rt->Snapshot();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.SessionStartTime, 0);
  EXPECT_EQ(s.SessionDuration, "");
  EXPECT_EQ(ls.sessionStart, TimePoint{});

  // A stopped engine's status is not overwritten.
  handshakeAt(clock.now());
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.engineRunning = false;
    r.status.ConnectionState = "disconnected";
  }
  access(rt).updateStatus(*mgr, ls, 5);
  EXPECT_EQ(rt->Snapshot().ConnectionState, "disconnected");
}

// A gateway its probes declared dead is no connected gateway, however fresh its last
// handshake: the state and the counts say so on the same tick as its row.
TEST_F(SessionLoopTest, AGatewayDeclaredDeadCountsAsUnreachableAtOnce) {
  addGateway();
  ASSERT_NO_FATAL_FAILURE(addSecondGateway());
  auto sup = newFailoverSupervisor({}, 0s, logger);
  ASSERT_TRUE(sup->updatePeers(ls.peerConfigs, clock.now()));
  access(rt).setFailover(sup);
  handshakeAt(clock.now());
  handshakeAt(ls.peerConfigs[1], clock.now());

  access(rt).updateStatus(*mgr, ls, 2);
  ASSERT_EQ(rt->Snapshot().ConnectionState, "connected");
  ASSERT_EQ(rt->Snapshot().GatewaysConnected, 2);

  sup->forceGatewayUnreachableAt("gw-1", clock.now());
  access(rt).updateStatus(*mgr, ls, 3);
  const auto s = rt->Snapshot();
  ASSERT_EQ(s.Peers.size(), 2u);
  EXPECT_EQ(s.Peers[0].Status, "unreachable");
  EXPECT_EQ(s.Peers[1].Status, "connected");
  EXPECT_EQ(s.GatewaysConnected, 1);
  EXPECT_EQ(s.ConnectionState, "partial");
  EXPECT_TRUE(s.Connected);

  sup->forceGatewayUnreachableAt("gw-2", clock.now());
  access(rt).updateStatus(*mgr, ls, 4);
  EXPECT_EQ(rt->Snapshot().ConnectionState, "unreachable");
  EXPECT_EQ(rt->Snapshot().GatewaysConnected, 0);
  EXPECT_FALSE(rt->Snapshot().Connected);
}

// The latency beside the gateway named is that gateway's own, whichever of the connected
// gateways the rows list first; without a connected gateway there is none.
TEST_F(SessionLoopTest, TheLatencyIsTheCarryingGatewaysOwn) {
  addGateway();
  ASSERT_NO_FATAL_FAILURE(addSecondGateway());
  auto sup = newFailoverSupervisor({}, 0s, logger);
  ASSERT_TRUE(sup->updatePeers(ls.peerConfigs, clock.now()));
  sup->recordLatency("gw-1", 11);
  sup->recordLatency("gw-2", 22);
  access(rt).setFailover(sup);

  struct Case {
    std::string carrier;
    bool fresh;
    std::string wantGateway;
    int64_t wantLatency;
  };
  const std::vector<Case> cases = {
      {"gw-2", true, "gw-2", 22},
      {"gw-1", true, "gw-1", 11},
      {"gw-2", true, "gw-2", 22},
      {"gw-2", false, "gw-2", 0},
  };
  int64_t tick = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carrier + (c.fresh ? " carrying" : " with no gateway connected"));
    ASSERT_TRUE(sup->forceActivate(c.carrier, clock.now()));
    clock.advance(c.fresh ? 1s : 10min);
    if (c.fresh) {
      for (const auto& gw : ls.peerConfigs) handshakeAt(gw, clock.now());
    }
    access(rt).updateStatus(*mgr, ls, tick++);
    const auto s = rt->Snapshot();
    EXPECT_EQ(s.GatewayID, c.wantGateway);
    EXPECT_EQ(s.LatencyMs, c.wantLatency);
    EXPECT_EQ(s.GatewaysConnected, c.fresh ? 2 : 0);
  }
}

// The count of connected gateways, the total and the gateway named come from the same
// configuration: one that adds or removes a gateway changes them all on the next roll-up,
// never "2 of 1", nor a removed gateway named beside the rows of the others, until the next
// heartbeat looks again.
TEST_F(SessionLoopTest, TheCountsAndTheGatewayNamedFollowTheSameConfiguration) {
  addGateway();
  const api::PeerConfig first = ls.peerConfigs[0];
  api::PeerConfig second = first;
  second.ID = "gw-2";
  second.PublicKey = newPublicKey();
  second.AllowedIPs = {"10.20.0.0/16", "10.100.0.8/32"};
  handshakeAt(clock.now());
  access(rt).updateStatus(*mgr, ls, 2);
  {
    // What the last heartbeat counted and named, before the configuration changed.
    testing::RuntimeTestAccess::Locked r(*rt);
    r.status.GatewaysTotal = 1;
    r.status.GatewayID = "gw-1";
    r.status.GatewayRegion = "eu-central";
  }

  ls.peerConfigs.push_back(second);
  ls.peerGatewayMap[second.PublicKey] = second.ID;
  ls.peerConfiguredAt[second.PublicKey] = clock.now();
  ls.peerRegionMap[second.PublicKey] = second.Region;
  ASSERT_TRUE(mgr->SyncPeers({{gatewayKey, wg::PeerConfig{gatewayKey, first.Endpoint, first.AllowedIPs, 25}},
                              {second.PublicKey, wg::PeerConfig{second.PublicKey, second.Endpoint, second.AllowedIPs, 25}}}));
  handshakeAt(clock.now());
  wgEnv.devices[kIface]->setPeerStats(*wg::parseKey(second.PublicKey), clock.now(), 100, 200);
  access(rt).updateStatus(*mgr, ls, 3);
  auto s = rt->Snapshot();
  EXPECT_EQ(s.GatewaysTotal, 2) << "added";
  EXPECT_LE(s.GatewaysConnected, s.GatewaysTotal) << ipc::marshal(s);

  ls.peerConfigs = {second};
  ASSERT_TRUE(mgr->SyncPeers({{second.PublicKey, wg::PeerConfig{second.PublicKey, second.Endpoint, second.AllowedIPs, 25}}}));
  access(rt).updateStatus(*mgr, ls, 4);
  s = rt->Snapshot();
  EXPECT_EQ(s.GatewaysConnected, 1);
  EXPECT_EQ(s.GatewaysTotal, 1) << "removed";
  EXPECT_EQ(s.GatewayID, "gw-2") << "the gateway that carries the traffic now";
  EXPECT_EQ(s.GatewayRegion, "eu-central");
  EXPECT_DOUBLE_EQ(s.GatewayLat, 50.11);
}

// A failover asked for over the pipe is served by the running session and answered with its
// outcome; a refusal is logged with its reason.
TEST_F(SessionLoopTest, AFailoverByNameOverThePipeIsAnsweredByTheSession) {
  addGateway();
  auto sup = newFailoverSupervisor({}, 0s, logger);
  ASSERT_TRUE(sup->updatePeers(ls.peerConfigs, clock.now()));
  handshakeAt(clock.now());
  sup->updateRouteHealth({{gatewayKey, clock.now()}}, clock.now());
  access(rt).setFailover(sup);
  ASSERT_NO_FATAL_FAILURE(start());

  struct Case {
    const char* gatewayID;
    const char* error;
  } cases[] = {
      {"gw-9", "gateway gw-9 not found"},
      // The fixture's probes are never answered.
      {"gw-1", "gateway gw-1 is unreachable: it did not answer a probe within 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gatewayID);
    auto answer = rt->FailoverToGateway(c.gatewayID);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
    EXPECT_EQ(countLines(std::string("failover refused gateway_id=") + c.gatewayID), 1u) << lines->text();
  }
}

// The pipe's failover by name is answered with what the session did. A request the loop has
// not taken within the limit is never carried out, even by a loop that gets to it later. One
// it has taken is carried out and answered with the outcome, however long past the limit the
// step runs (here its probe of the gateway is answered only after the limit).
TEST_F(SessionLoopTest, AFailoverByNameIsAnsweredWithWhatTheSessionDid) {
  constexpr const char* kShared = "10.50.0.0/16";
  constexpr Duration kTakeLimit = 1s;
  addGateway();
  api::PeerConfig second = ls.peerConfigs[0];
  second.ID = "gw-2";
  second.PublicKey = newPublicKey();
  second.AllowedIPs = {kShared, "10.100.0.8/32"};
  ls.peerConfigs[0].AllowedIPs.push_back(kShared);
  ls.peerConfigs.push_back(second);
  ls.peerGatewayMap[second.PublicKey] = second.ID;
  ls.peerConfiguredAt[second.PublicKey] = clock.now();
  auto sup = newFailoverSupervisor({}, 0s, logger);
  ASSERT_TRUE(sup->updatePeers(ls.peerConfigs, clock.now()));
  access(rt).setFailover(sup);
  api::ConfigResponse config;
  config.Peers = ls.peerConfigs;
  auto applied = access(rt).applyConfig(mgr, std::make_shared<api::ConfigResponse>(config));
  ASSERT_TRUE(applied) << applied.error().message();
  handshakeAt(clock.now());
  wgEnv.devices[kIface]->setPeerStats(*wg::parseKey(second.PublicKey), clock.now(), 100, 200);
  // Tracks the shared range on gateway 1, the first that lists it, with gateway 2 beside it.
  for (int i = 0; i < 2; ++i) {
    sup->updateRouteHealth({{gatewayKey, clock.now()}, {second.PublicKey, clock.now()}}, clock.now());
  }
  access(rt).setFailoverByNameLimits(kTakeLimit, kWaitLimit);
  auto carrier = [&] {
    auto peers = mgr->GetPeers();
    if (!peers) return std::string("unreadable");
    for (const auto& p : *peers) {
      if (std::ranges::find(p.AllowedIPs, kShared) != p.AllowedIPs.end()) return ls.peerGatewayMap[p.PublicKey];
    }
    return std::string("none");
  };
  ASSERT_EQ(carrier(), "gw-1");

  // Not taken: no loop runs yet.
  auto given = rt->FailoverToGateway("gw-2");
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().message(), "failover: the connection engine did not answer in time");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(probe.waitIdleAfter("failover_by_name", 1)) << lines->text();
  EXPECT_EQ(carrier(), "gw-1") << "a request given up was carried out";
  EXPECT_FALSE(lines->contains("failover to gateway by name")) << lines->text();
  EXPECT_FALSE(lines->contains("failover refused")) << lines->text();

  // Taken at once; its probe is answered once the limit has passed.
  Gate pastTheLimit;
  std::atomic<bool> probing = false;
  {
    std::lock_guard lock(dialMu);
    dialAnswer = [&](const std::string& ip) {
      if (ip != "10.100.0.8") return tunnelDialResult{true, 3};
      probing = true;
      pastTheLimit.pass();
      return tunnelDialResult{true, 3};
    };
  }
  const auto asked = std::chrono::steady_clock::now();
  std::optional<Status> answer;
  std::thread caller([&] { answer = rt->FailoverToGateway("gw-2"); });
  EXPECT_TRUE(eventually([&] { return probing.load(); }, kWaitLimit)) << "the loop never probed gateway 2";
  std::this_thread::sleep_until(asked + kTakeLimit + 200ms);
  pastTheLimit.open();
  caller.join();
  ASSERT_TRUE(probe.waitIdleAfter("failover_by_name", 2)) << lines->text();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer) << answer->error().message();
  EXPECT_EQ(carrier(), *answer ? "gw-2" : "gw-1") << "the answer and what the session did differ";
  EXPECT_EQ(countLines("failover to gateway by name gateway_id=gw-2 requested_by=pipe routes_moved=1"), 1u)
      << lines->text();
  std::lock_guard lock(dialMu);
  dialAnswer = nullptr;
}

TEST_F(SessionLoopTest, GatewaysArePingedOnTheFirstAndEveryFifthTickAfter) {
  addGateway();
  struct Measured {
    std::mutex mu;
    std::set<int64_t> ticks;
  };
  auto measured = std::make_shared<Measured>();
  for (int64_t tick = 1; tick <= 12; ++tick) {
    // A probe task takes the dial function when it starts, so each tick's probes say theirs.
    ScopedOverride<tunnelDialResult(const std::string&, int, Duration)> byTick{
        dialGatewayTunnel, [measured, tick](const std::string&, int, Duration) {
          std::lock_guard lock(measured->mu);
          measured->ticks.insert(tick);
          return tunnelDialResult{};
        }};
    access(rt).updateStatus(*mgr, ls, tick);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(measured->mu);
    return measured->ticks.size() >= 3;
  }));
  std::lock_guard lock(measured->mu);
  EXPECT_EQ(measured->ticks, (std::set<int64_t>{1, 6, 11}));
}

TEST_F(SessionLoopTest, ProxyFiguresOnlyWhileTheComputerUsesTheLocalProxy) {
  auto proxy = std::make_shared<CountingDNSProxy>();
  proxy->counters = {{"queries", 10}, {"answered", 9}, {"latency_gt_2500ms", 1}, {"unknown", 5}};
  proxy->degradation = {true, 90500ms};
  struct Case {
    std::string name;
    std::shared_ptr<DNSProxy> proxy;
    std::string applied;
    bool figures;
  };
  const std::vector<Case> cases = {
      {"proxy in front of the computer", proxy, "127.0.0.1", true},
      {"proxy while another server is applied", proxy, "10.100.0.7", false},
      {"no proxy", nullptr, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testing::RuntimeTestAccess::Locked r(*rt);
      r.dnsProxy = c.proxy;
      r.appliedDNSServer = c.applied;
    }
    auto stats = access(rt).dnsProxyStats();
    EXPECT_EQ(stats.has_value(), c.figures);
    EXPECT_EQ(access(rt).dnsDegradedSeconds(), c.figures ? 90 : 0);
    if (stats) {
      EXPECT_EQ(stats->Queries, 10u);
      EXPECT_EQ(stats->Answered, 9u);
      EXPECT_EQ(stats->LatencyGT2500ms, 1u);
      EXPECT_EQ(stats->UpstreamAttempts, 0u);
    }
  }
}

// ---- STUN ----

TEST_F(SessionLoopTest, STUNIsProbedEveryThreeHundredTicksOnlyWithServers) {
  for (bool withServers : {false, true}) {
    SCOPED_TRACE(withServers ? "with servers" : "without servers");
    auto probes = std::make_shared<std::atomic<int>>(0);  // shared with the probe tasks
    discovery.emplace(seams->discoverPublicEndpoint,
                      [probes](const std::vector<std::string>&, int, const std::string&) -> Result<stunDiscovery> {
                        ++*probes;
                        return stunDiscovery{"203.0.113.5:4500", 4500, false};
                      });
    ls = loopState{};
    if (withServers) ls.stunServers = {"127.0.0.1:3478"};
    start();
    runFor(299s);
    EXPECT_EQ(probes->load(), 0);
    step();
    if (withServers) {
      ASSERT_TRUE(probe.waitCount("stun", 1));
      EXPECT_EQ(probes->load(), 1);
      ASSERT_TRUE(eventually([&] { return lines->contains("public endpoint changed, notifying control plane"); }));
      runFor(300s);
      ASSERT_TRUE(probe.waitCount("stun", 2));
      EXPECT_EQ(probes->load(), 2);
    } else {
      EXPECT_EQ(probes->load(), 0);
    }
    engine.second();
    (void)outcome();
    if (withServers) {
      EXPECT_EQ(ls.publicEndpoint(), "203.0.113.5:4500");
      EXPECT_EQ(ls.publicCandidate.IP, "203.0.113.5");
      EXPECT_EQ(ls.publicCandidate.Port, 4500);
    }
    discovery.reset();
    reset();
  }
}

// A probe that could not leave from the probe port tells nothing about the mapping: the
// endpoint it found is taken, and the NAT type known before stays.
TEST_F(SessionLoopTest, AProbeOffTheProbePortKeepsTheKnownNATType) {
  discovery.emplace(seams->discoverPublicEndpoint,
                    [](const std::vector<std::string>&, int, const std::string&) -> Result<stunDiscovery> {
                      return stunDiscovery{"203.0.113.5:4500", 4500, true};
                    });
  ls.stunServers = {"127.0.0.1:3478"};
  ls.stunLocalPort = 40000;
  ls.natType = "cone";
  start();
  runFor(300s);
  ASSERT_TRUE(probe.waitCount("stun", 1));
  ASSERT_TRUE(eventually([&] { return lines->contains("public endpoint changed, notifying control plane"); }))
      << lines->text();
  engine.second();
  (void)outcome();
  EXPECT_EQ(ls.publicEndpoint(), "203.0.113.5:4500");
  EXPECT_EQ(ls.natType, "cone");
}

TEST_F(SessionLoopTest, AResultFromBeforeANetworkChangeIsDroppedAndProbedAgain) {
  cfg.ControlPlane.HeartbeatInterval = 1;
  ls.stunServers = {"127.0.0.1:3478"};
  // Shared with the probe tasks, which may outlive the test's body.
  struct Probes {
    Gate firstAnswer;
    std::atomic<int> count{0};
  };
  auto probes = std::make_shared<Probes>();
  discovery.emplace(seams->discoverPublicEndpoint,
                    [probes](const std::vector<std::string>&, int, const std::string&) -> Result<stunDiscovery> {
                      if (++probes->count == 1) {
                        probes->firstAnswer.pass();
                        return stunDiscovery{"203.0.113.5:4500", 4500, false};
                      }
                      return fail("no answer");
                    });
  // The hook runs on the loop's task: first it launches a probe, then it plays the network
  // change that outdates the probe.
  auto heartbeats = std::make_shared<int>(0);
  rt->SetConfigAppliedHook([this, heartbeats](const std::string&, const std::string&, TokenFunc) {
    if (++*heartbeats == 1) {
      ls.stunProbe("test");
    } else if (*heartbeats == 2) {
      ++ls.stunGeneration;
    }
  });
  start();
  step();
  ASSERT_TRUE(eventually([&] { return probes->count.load() == 1; }));
  step();
  probes->firstAnswer.open();
  ASSERT_TRUE(eventually([&] { return lines->contains("reason=\"discarded previous network result\""); }))
      << lines->text();
  EXPECT_EQ(probes->count.load(), 2);
  EXPECT_FALSE(lines->contains("public endpoint changed"));
}

// ---- events ----

TEST_F(SessionLoopTest, EventsAreHandledByTheirType) {
  // Shared with the hook's task.
  struct Routed {
    std::mutex mu;
    std::shared_ptr<api::Client> with;
    int times = 0;
  };
  auto routed = std::make_shared<Routed>();
  rt->SetFarwayRoutingChangedHook([routed](const Context&, std::shared_ptr<api::Client> c) {
    std::lock_guard lock(routed->mu);
    routed->with = std::move(c);
    ++routed->times;
  });
  start();
  // The run's first heartbeat re-evaluates the egress region once of its own.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(routed->mu);
    return routed->times == 1;
  }));
  struct Case {
    std::string type;
    std::string data;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"shutdown", "", "INFO agent: control plane requested shutdown via SSE"},
      {"auth_expired", "", "WARN agent: SSE auth_expired: token needs refresh"},
      {"config_changed", "v9", "INFO agent: SSE config_changed event received data=v9"},
      {"farway_routing_changed", "", "SSE farway_routing_changed event received, re-evaluating egress region"},
      {"Revoked", "", ""},  // types are compared exactly: ignored
      {"message", "hello", ""},
  };
  size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    push(c.type, c.data);
    ASSERT_TRUE(probe.waitIdleAfter("events", ++served));
    if (!c.logged.empty()) {
      EXPECT_TRUE(lines->contains(c.logged)) << lines->text();
    }
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(routed->mu);
    return routed->times == 2;
  }));
  {
    std::lock_guard lock(routed->mu);
    EXPECT_EQ(routed->with, client);
  }
  EXPECT_FALSE(ended());
  EXPECT_TRUE(rt->Snapshot().LastError.empty());
}

TEST_F(SessionLoopTest, AClosedEventsQueueIsSubscribedAgainThirtySecondsLater) {
  start();
  ASSERT_EQ(subscriptionCount(), 1u);
  subscription(0).close();
  ASSERT_TRUE(probe.waitIdleAfter("events", 1));
  EXPECT_TRUE(lines->contains("SSE event channel closed, will re-subscribe in 30s"));
  runFor(29s);
  EXPECT_EQ(subscriptionCount(), 1u);
  step();
  EXPECT_EQ(subscriptionCount(), 2u);
  EXPECT_TRUE(lines->contains("re-subscribing to SSE events"));
  // The new queue is served.
  push("shutdown");
  ASSERT_TRUE(probe.waitIdleAfter("events", 2));
  EXPECT_TRUE(lines->contains("control plane requested shutdown via SSE"));
  runFor(60s);
  EXPECT_EQ(subscriptionCount(), 2u);
}

TEST_F(SessionLoopTest, ARevocationEventEndsTheSessionWithTheStateSignedOut) {
  realEvents = true;
  st.RefreshToken = "rt-keep";
  start();
  ASSERT_TRUE(server->waitEventConnections(1, kWaitLimit));
  server->pushEvents("event: revoked\ndata: {}\n\n");
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrAgentRevoked)) << r.error().message();
  EXPECT_TRUE(lines->contains("agent revoked via SSE, stopping"));
  auto saved = state::LoadStateForAccount(stateDir, kAgentID);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->AgentID, "");
  EXPECT_EQ(saved->AccessToken, "");
  EXPECT_EQ(saved->RefreshToken, "");
  EXPECT_EQ(saved->TenantID, kTenantID);
  auto s = rt->Snapshot();
  EXPECT_EQ(s.LastError, "revoked");
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(rt->AuthOK());
}

// ---- identity check ----

TEST_F(SessionLoopTest, IdentityCheckOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool offline;  // the control plane cannot be reached at all
    std::string refreshToken;
    bool ends;
    std::string lastError;
    bool authOK;
    bool tokensKept;
  };
  const std::string unauthorized = R"({"error":"unauthorized"})";
  const std::vector<Case> cases = {
      {"identity confirmed", [] {}, false, "", false, "earlier", true, true},
      {"network error changes nothing", [] {}, true, "rt-x", false, "earlier", false, true},
      {"unauthorized, refreshed", [&] { server->setOverride("GET", "/v1/agent/identity", {401, unauthorized}); },
       false, "devcp", false, "earlier", true, true},
      {"unauthorized, refresh fails transiently",
       [&] {
         server->setOverride("GET", "/v1/agent/identity", {401, unauthorized});
         server->setOverride("POST", "/v1/agent/auth/refresh", {503, "busy"});
       },
       false, "rt-x", false, "unauthorized", false, true},
      {"unauthorized, refresh rejected", [&] { server->setOverride("GET", "/v1/agent/identity", {401, unauthorized}); },
       false, "rt-unknown", true, "login_required", false, false},
      {"unauthorized without a refresh token",
       [&] { server->setOverride("GET", "/v1/agent/identity", {401, unauthorized}); }, false, "", true,
       "login_required", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearOverrides();
    c.arrange();
    state::AgentState s = st;
    s.RefreshToken = c.refreshToken == "devcp" ? server->issueRefreshToken() : c.refreshToken;
    writeState(s);
    auto cl = api::NewClient(c.offline ? "https://127.0.0.1:1" : cfg.ControlPlane.URL, cfg.Security.TLSPins, true,
                             s.AccessToken, logger);
    ASSERT_TRUE(cl);
    access(rt).setAuthOK(false);
    {
      testing::RuntimeTestAccess::Locked r(*rt);
      r.status.LastError = "earlier";
      r.status.Connected = true;
    }
    const std::string tokenBefore = s.AccessToken;
    EXPECT_EQ(access(rt).handleVerifyTick(engine.first, **cl, s, cfg, *authHTTP), c.ends);
    auto snap = rt->Snapshot();
    EXPECT_EQ(snap.LastError, c.lastError);
    EXPECT_EQ(rt->AuthOK(), c.authOK);
    EXPECT_EQ(snap.Connected, !c.ends);
    EXPECT_EQ(!s.AccessToken.empty(), c.tokensKept);
    auto saved = state::LoadStateForAccount(stateDir, kAgentID);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->AccessToken.empty(), !c.tokensKept);
    if (c.refreshToken == "devcp") {
      EXPECT_NE(s.AccessToken, tokenBefore) << "the refreshed token is taken";
      EXPECT_EQ(saved->AccessToken, s.AccessToken);
      EXPECT_TRUE(lines->contains("token refreshed after auth error on verify tick"));
    }
  }
}

TEST_F(SessionLoopTest, AnIdentityCheckThatRequiresSigningInEndsTheSession) {
  server->setOverride("GET", "/v1/agent/identity", {401, R"({"error":"unauthorized"})"});
  start();
  runFor(59s);
  EXPECT_FALSE(ended());
  clock.advance(1s);
  auto r = outcome();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r.error(), ErrAgentRevoked));
  EXPECT_TRUE(lines->contains("identity unauthorized (periodic); login required"));
  EXPECT_EQ(rt->Snapshot().LastError, "login_required");
}

// ---- teardown ----

TEST_F(SessionLoopTest, EphemeralAgentsDeregisterOnlyWhenTheEngineStopped) {
  struct Case {
    std::string name;
    bool ephemeral;
    bool byRevocation;
    size_t deregistrations;
  };
  const std::vector<Case> cases = {
      {"ephemeral, engine stopped", true, false, 1},
      {"ephemeral, revoked", true, true, 0},
      {"persistent, engine stopped", false, false, 0},
  };
  size_t deregistered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearRequests();
    st.AgentID = kAgentID;
    st.AccessToken = server->issueAccessToken(kAgentID);
    client->UpdateAccessToken(st.AccessToken);
    st.Ephemeral = c.ephemeral;
    start();
    if (c.byRevocation) {
      push("revoked");
    } else {
      engine.second();
    }
    (void)outcome();
    EXPECT_EQ(server->requestCount("/v1/agent/deregister"), c.deregistrations);
    EXPECT_EQ(countLines("ephemeral agent deregistered successfully"), deregistered += c.deregistrations);
    reset();
  }
}

TEST_F(SessionLoopTest, TeardownLowersTheKillSwitchUnlessThePolicyEnforcesIt) {
  for (bool enforced : {true, false}) {
    SCOPED_TRACE(enforced ? "enforced" : "not enforced");
    killSwitch->enabled = true;
    {
      testing::RuntimeTestAccess::Locked r(*rt);
      r.devicePolicy = std::make_shared<api::DevicePolicy>();
      r.devicePolicy->KillSwitch = enforced ? "enforce_on" : "";
    }
    start();
    engine.second();
    (void)outcome();
    EXPECT_EQ(killSwitch->enabled.load(), enforced);
    EXPECT_EQ(countLines("disabling kill switch on mainLoop exit"), enforced ? 0u : 1u);
    {
      testing::RuntimeTestAccess::Locked r(*rt);
      EXPECT_EQ(r.wgMgr, nullptr) << "the closed manager is forgotten";
    }
    reset();
  }
}

// ---- the Farway route restore ----

TEST_F(SessionLoopTest, ABusyFarwayRestoreNeitherHoldsTheLoopNorRunsTwice) {
  cfg.ControlPlane.HeartbeatInterval = 5;
  // Shared with the restore tasks, which may outlive the test's body.
  struct Restores {
    Gate release;
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
  };
  auto r = std::make_shared<Restores>();
  rt->SetFarwayRestoreHook([r] {
    const int atOnce = ++r->running;
    int most = r->mostAtOnce.load();
    while (atOnce > most && !r->mostAtOnce.compare_exchange_weak(most, atOnce)) {
    }
    if (++r->started == 1) r->release.pass();  // a controller busy with a long bring-up
    --r->running;
  });
  start();
  step();
  ASSERT_TRUE(eventually([&] { return r->running.load() == 1; })) << "the first tick starts a restore";
  runFor(20s);
  EXPECT_EQ(probe.count("status"), 21u) << "status ticks went on";
  EXPECT_EQ(probe.count("heartbeat"), 4u) << "heartbeat ticks went on";
  EXPECT_EQ(r->started.load(), 1) << "no second restore while the first runs";
  r->release.open();
  // Once the busy restore is done, a later tick restores again.
  ASSERT_TRUE(eventually([&] {
    if (r->started.load() < 2) step();
    return r->started.load() >= 2;
  }));
  EXPECT_EQ(r->mostAtOnce.load(), 1);
}

TEST_F(SessionLoopTest, NoFarwayRestoreTaskWhileNothingNeedsRestoring) {
  std::atomic<bool> wanted{false};
  auto restores = std::make_shared<std::atomic<int>>(0);
  rt->SetFarwayRestoreHook([restores] { ++*restores; });
  rt->SetFarwayRestoreWanted([&wanted] { return wanted.load(); });
  start();
  step();
  runFor(5s);
  EXPECT_GE(probe.count("status"), 5u);
  // A restore task started by a tick would have run within this bound.
  EXPECT_FALSE(eventually([&] { return restores->load() > 0; }, 300ms))
      << "no tunnel holds routes: no restore task per tick";
  wanted = true;
  ASSERT_TRUE(eventually([&] {
    if (restores->load() == 0) step();
    return restores->load() > 0;
  }));
}

// ---- network changes ----

TEST_F(SessionLoopTest, NetworkChangesAndAChangeWhileStoppedReachTheLoop) {
  access(rt).noteNetworkChangeWhileStopped();
  start();
  EXPECT_FALSE(access(rt).consumeNetworkChangeWhileStopped()) << "the loop's start takes the noted change";
  for (bool slept : {false, true}) {
    const size_t before = probe.count("network");
    ASSERT_TRUE(netChanges.trySend(slept));
    ASSERT_TRUE(probe.waitIdleAfter("network", before + 1));
  }
  EXPECT_EQ(probe.count("network"), 2u);
}

}  // namespace
}  // namespace torvane::daemon
