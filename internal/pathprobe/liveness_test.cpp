#include "internal/pathprobe/liveness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/base/mutex.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::pathprobe {
namespace {

using namespace std::chrono_literals;

api::PeerConfig peer(std::string tunnelAddress, std::vector<std::string> allowed = {},
                     std::string endpoint = "198.51.100.1:51820") {
  api::PeerConfig p;
  p.ID = "gw";
  p.Endpoint = std::move(endpoint);
  p.TunnelAddress = std::move(tunnelAddress);
  p.AllowedIPs = std::move(allowed);
  return p;
}

TEST(TunnelIP, OnlyAnAddressInsideTheTunnel) {
  api::PeerConfig withCandidate = peer("192.0.2.44", {"10.100.0.9/32"});
  withCandidate.Candidates = {{"192.0.2.44", 3478, "udp", "relay"}};
  struct Case {
    const char* name;
    api::PeerConfig p;
    std::string want;
  } cases[] = {
      {"plain address", peer(" 10.100.0.5 "), "10.100.0.5"},
      {"range gives its address, not its network", peer("10.100.3.7/24"), "10.100.3.7"},
      {"outside the range but explicit", peer("100.64.9.1"), "100.64.9.1"},
      {"IPv6", peer("fd00::1/64"), "fd00::1"},
      {"empty falls back to allowed IPs", peer("", {"10.20.0.0/16", "10.100.0.8/32"}), "10.100.0.8"},
      {"unparsable falls back", peer("gateway", {"10.100.0.8/32"}), "10.100.0.8"},
      {"nothing in the range", peer("", {"10.20.0.0/16", "100.64.0.1/32"}), ""},
      // Not the gateway's tunnel address: the computer itself, nobody, groups, the link,
      // or the gateway's own address outside the tunnel.
      {"loopback", peer("127.0.0.1", {"10.100.0.9/32"}), "10.100.0.9"},
      {"loopback without fallback", peer("127.0.0.1/8"), ""},
      {"IPv6 loopback", peer("::1"), ""},
      {"unspecified", peer("0.0.0.0"), ""},
      {"multicast", peer("224.0.0.1"), ""},
      {"broadcast", peer("255.255.255.255"), ""},
      {"link-local", peer("169.254.1.1"), ""},
      {"IPv6 link-local", peer("fe80::1"), ""},
      {"mapped loopback", peer("::ffff:127.0.0.1"), ""},
      {"the gateway's public endpoint", peer("198.51.100.1", {"10.100.0.9/32"}), "10.100.0.9"},
      {"one of its UDP candidates", withCandidate, "10.100.0.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelIPFromPeer(c.p), c.want) << c.name;
}

TEST(ProbeSettings, DefaultsFloorsAndPortRange) {
  struct PortCase {
    int64_t configured;
    int want;
  } ports[] = {{0, 22}, {-3, 22}, {2222, 2222}, {65535, 65535}, {65536, 22}, {65558, 22}, {70000, 22}};
  for (const auto& c : ports) EXPECT_EQ(probePort(c.configured), c.want) << c.configured;

  struct TimeoutCase {
    Duration configured;
    bool active;
    Duration want;
  } timeouts[] = {{0ms, false, 500ms}, {0ms, true, 800ms},   {300ms, false, 300ms},
                  {300ms, true, 800ms}, {2000ms, true, 2000ms}, {2000ms, false, 2000ms}};
  for (const auto& c : timeouts) {
    EXPECT_EQ(probeTimeoutFor(c.active, c.configured), c.want) << c.configured.count() << (c.active ? " active" : "");
  }
}

TEST(DialGatewayTunnel, AcceptAndRefusalBothAnswer) {
  auto listener = platform::TcpListener::listen(*platform::AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  const int open = listener->localAddr()->port;
  EXPECT_TRUE(dialGatewayTunnel("127.0.0.1", open, 2s).alive);

  auto closed = platform::TcpListener::listen(*platform::AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(closed);
  const int refusing = closed->localAddr()->port;
  closed = platform::TcpListener::listen(*platform::AddrPort::parse("127.0.0.1:0"));  // frees the first
  EXPECT_TRUE(dialGatewayTunnel("127.0.0.1", refusing, 2s).alive) << "a refusal is an answer";

  EXPECT_FALSE(dialGatewayTunnel("", 22, 2s).alive);
  EXPECT_FALSE(dialGatewayTunnel("not-an-address", 22, 2s).alive);
}

// The supervisor's side of a pass, with thresholds counted per gateway.
class FakeLedger final : public probeLedger {
 public:
  bool routes = true;
  std::set<std::string> active;
  std::set<std::string> standbyDue;  // standby gateways whose interval has passed
  int threshold = 2;

  bool hasServiceRoutes() override { return routes; }
  std::set<std::string> getActiveGatewayIDs() override { return active; }
  bool shouldProbeGateway(const std::string& id, bool isActive, TimePoint) override {
    return isActive || standbyDue.contains(id);
  }
  bool recordGatewayProbe(const std::string& id, TimePoint now, bool alive) override {
    MutexLock lock(mu_);
    recorded_.push_back(id);
    stamps_.push_back(now);
    failures_[id] = alive ? 0 : failures_[id] + 1;
    return failures_[id] >= threshold;
  }
  void recordLatency(const std::string& id, int64_t ms) override {
    MutexLock lock(mu_);
    latency_[id] = ms;
  }
  std::vector<std::string> recorded() {
    MutexLock lock(mu_);
    return recorded_;
  }
  std::vector<TimePoint> stamps() {
    MutexLock lock(mu_);
    return stamps_;
  }
  std::map<std::string, int64_t> latency() {
    MutexLock lock(mu_);
    return latency_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> recorded_ GUARDED_BY(mu_);
  std::vector<TimePoint> stamps_ GUARDED_BY(mu_);
  std::map<std::string, int> failures_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> latency_ GUARDED_BY(mu_);
};

api::PeerConfig gw(const std::string& id, const std::string& tunnel) {
  api::PeerConfig p = peer(tunnel);
  p.ID = id;
  return p;
}

// Records what each probe was asked and answers from a table by address.
struct FakeDial {
  struct Call {
    std::string ip;
    int port;
    Duration timeout;
  };
  std::map<std::string, dialResult> answers;
  Mutex mu;
  std::vector<Call> calls GUARDED_BY(mu);

  dialFunc fn() {
    return [this](const std::string& ip, int port, Duration timeout) {
      MutexLock lock(mu);
      calls.push_back({ip, port, timeout});
      auto it = answers.find(ip);
      return it == answers.end() ? dialResult{} : it->second;
    };
  }
  std::map<std::string, Call> byIP() {
    MutexLock lock(mu);
    std::map<std::string, Call> out;
    for (const auto& c : calls) out[c.ip] = c;
    return out;
  }
};

TEST(ProbePass, ProbesActiveAndDueStandbyWithTheirTimeouts) {
  WorkerPool workers(4);
  FakeLedger ledger;
  ledger.active = {"gw-1"};
  ledger.standbyDue = {"gw-2"};
  FakeDial dial;
  dial.answers["10.100.0.1"] = {true, 7};
  dial.answers["10.100.1.1"] = {true, 0};
  const std::vector<api::PeerConfig> gws = {gw("gw-1", "10.100.0.1"), gw("gw-2", "10.100.1.1"),
                                            gw("gw-3", "10.100.2.1"), gw("gw-4", "")};
  const TimePoint now = TimePoint{} + 5h;
  EXPECT_TRUE(probeGatewayLiveness(ledger, gws, now, {2222, 300ms}, dial.fn(), workers).empty());
  auto calls = dial.byIP();
  ASSERT_EQ(calls.size(), 2u) << "gw-3 is a standby not due; gw-4 has no tunnel address";
  EXPECT_EQ(calls["10.100.0.1"].port, 2222);
  EXPECT_EQ(calls["10.100.0.1"].timeout, 800ms);
  EXPECT_EQ(calls["10.100.1.1"].timeout, 300ms);
  EXPECT_EQ(ledger.latency(), (std::map<std::string, int64_t>{{"gw-1", 7}})) << "0 ms is no measurement";
  for (TimePoint t : ledger.stamps()) EXPECT_EQ(t, now) << "every result carries the tick's time";
}

TEST(ProbePass, ActiveGatewayReturnedFromItsThresholdOn) {
  WorkerPool workers(4);
  FakeLedger ledger;
  ledger.active = {"gw-1"};
  ledger.standbyDue = {"gw-2"};
  FakeDial dial;  // nobody answers
  const std::vector<api::PeerConfig> gws = {gw("gw-1", "10.100.0.1"), gw("gw-2", "10.100.1.1")};
  const TimePoint t = TimePoint{} + 5h;
  EXPECT_TRUE(probeGatewayLiveness(ledger, gws, t, {}, dial.fn(), workers).empty()) << "first failure";
  const std::vector<std::string> want = {"gw-1"};
  EXPECT_EQ(probeGatewayLiveness(ledger, gws, t + 1s, {}, dial.fn(), workers), want)
      << "second failure; standby never listed";
  EXPECT_EQ(probeGatewayLiveness(ledger, gws, t + 2s, {}, dial.fn(), workers), want) << "and every failing pass after";
}

TEST(ProbePass, NothingWithoutRoutesOrGateways) {
  WorkerPool workers(4);
  FakeLedger ledger;
  ledger.active = {"gw-1"};
  FakeDial dial;
  ledger.routes = false;
  EXPECT_TRUE(probeGatewayLiveness(ledger, {gw("gw-1", "10.100.0.1")}, TimePoint{}, {}, dial.fn(), workers).empty());
  ledger.routes = true;
  EXPECT_TRUE(probeGatewayLiveness(ledger, {}, TimePoint{}, {}, dial.fn(), workers).empty());
  EXPECT_TRUE(dial.byIP().empty());
}

// A pass's probes run side by side on the pool's threads, which stay for the next passes; a
// pool that has stopped leaves them to the pass's own thread.
TEST(ProbePass, SideBySideOnThreadsKeptBetweenPasses) {
  FakeLedger ledger;
  ledger.active = {"gw-1", "gw-2", "gw-3"};
  const std::vector<api::PeerConfig> gws = {gw("gw-1", "10.100.0.1"), gw("gw-2", "10.100.1.1"),
                                            gw("gw-3", "10.100.2.1")};
  // Each dial answers only once all three have started: probed one after another, the first
  // would never see the others.
  std::atomic<int> started{0};
  std::atomic<int> alone{0};
  auto dial = [&](const std::string&, int, Duration) {
    ++started;
    if (!testing::eventually([&] { return started.load() == 3; }, 5s)) ++alone;
    return dialResult{true, 3};
  };
  WorkerPool workers(32);
  constexpr int kPasses = 20;
  for (int pass = 0; pass < kPasses; ++pass) {
    started = 0;
    EXPECT_TRUE(probeGatewayLiveness(ledger, gws, TimePoint{} + 1h, {}, dial, workers).empty());
  }
  EXPECT_EQ(alone.load(), 0) << "probes of a pass ran one after another";
  EXPECT_EQ(ledger.recorded().size(), 3u * kPasses);
  // Two probes go beside the caller's; a job pushed while a thread is between jobs may add
  // one, but never a thread per pass.
  EXPECT_LE(workers.threads(), 6u);

  workers.stop();
  FakeDial plain;
  EXPECT_TRUE(probeGatewayLiveness(ledger, gws, TimePoint{} + 2h, {}, plain.fn(), workers).empty());
  EXPECT_EQ(plain.byIP().size(), 3u) << "a stopped pool's probes are run by the pass itself";
}

}  // namespace
}  // namespace torvane::pathprobe
