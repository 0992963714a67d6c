#include "internal/nat/punch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/clock_testing.hpp"
#include "internal/base/testing.hpp"

namespace torvane::nat {
namespace {

struct MemoryWriter final : log::Writer {
  Status write(std::string_view line) override {
    MutexLock l(mu);
    lines.emplace_back(line);
    return ok();
  }
  size_t count(std::string_view part) {
    MutexLock l(mu);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }
  Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

// Records what it is asked to send; fails sends by a rule the test sets.
struct FakeEngine final : punchEngine {
  Status SendRawUDP(std::span<const uint8_t> payload, const std::string& target) override {
    MutexLock l(mu);
    ++calls;
    if (failWith && failWith(calls, target)) return fail(*failWith(calls, target));
    sent.push_back({std::string(payload.begin(), payload.end()), target});
    return ok();
  }
  int ListenPort() const override { return port; }
  Mutex mu;
  int calls GUARDED_BY(mu) = 0;
  std::vector<std::pair<std::string, std::string>> sent GUARDED_BY(mu);
  std::function<std::optional<Error>(int, const std::string&)> failWith;
  int port = 0;
};

api::PeerConfig gateway(std::string id, std::string key, std::vector<api::Candidate> candidates) {
  api::PeerConfig p;
  p.ID = std::move(id);
  p.PublicKey = std::move(key);
  p.Candidates = std::move(candidates);
  return p;
}

class PunchTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, out);
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  // The pauses between datagrams pass at once.
  FakeClock fakeClock;
  testing::SteppingClock clock{fakeClock};
};

TEST_F(PunchTest, FiveDatagramsToEachUDPCandidateOnly) {
  punchManager m(logger, engine, clock);
  m.UpdatePeers({gateway("gw-1", "K1",
                         {{"198.51.100.1", 51820, "udp", "host"},
                          {"198.51.100.2", 443, "tcp", "host"},
                          {"not-an-ip", 1, "udp", ""},
                          {"2001:db8::7", 51820, "udp", ""}}),
                 gateway("gw-2", "K2", {}), gateway("gw-3", "K3", {{"198.51.100.3", 1, "tcp", ""}})});
  m.PunchAll();
  {
    MutexLock l(engine->mu);
    ASSERT_EQ(engine->sent.size(), 10u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(engine->sent[i], std::make_pair(std::string("PUNCH"), std::string("198.51.100.1:51820")));
    for (size_t i = 5; i < 10; ++i) EXPECT_EQ(engine->sent[i].second, "[2001:db8::7]:51820");
  }
  EXPECT_EQ(clock.waits(), std::vector<Duration>(10, kPunchPause)) << "a pause after every datagram";
  auto stats = m.CollectAndResetStats();
  std::sort(stats.begin(), stats.end(), [](auto& a, auto& b) { return a.PeerPublicKey < b.PeerPublicKey; });
  ASSERT_EQ(stats.size(), 2u) << "no entry for a gateway without candidates";
  EXPECT_EQ(stats[0].Successes, 2);
  EXPECT_EQ(stats[0].Failures, 0);
  ASSERT_EQ(stats[0].Candidates.size(), 2u);
  EXPECT_EQ(stats[0].Candidates[0], (api::CandidateHit{"198.51.100.1", 51820, "udp", 5, true, ""}));
  EXPECT_EQ(stats[1], (api::PunchStat{"K3", 0, 0, {}})) << "all-TCP gateway: an entry with nothing in it";
  EXPECT_EQ(out->count("invalid candidate IP"), 1u);
  EXPECT_EQ(out->count("punch failed"), 1u);
  EXPECT_TRUE(m.CollectAndResetStats().empty()) << "a second collection has nothing";
}

TEST_F(PunchTest, OneFailedSendStillCountsTheCandidate) {
  engine->failWith = [](int call, const std::string&) -> std::optional<Error> {
    if (call == 2) return Error("network is unreachable");
    return std::nullopt;
  };
  PunchSummary partial;
  auto r = PunchHole(logger, [&](auto p, auto& t) { return engine->SendRawUDP(p, t); },
                     {{"198.51.100.1", 1, "udp", ""}}, &partial, clock);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Results.size(), 1u);
  EXPECT_TRUE(r->Results[0].Success);
  EXPECT_EQ(r->Results[0].Attempts, 5);
  EXPECT_EQ(r->Results[0].Error, "network is unreachable");
}

TEST_F(PunchTest, AClosedSocketEndsTheRun) {
  engine->failWith = [](int call, const std::string&) -> std::optional<Error> {
    if (call >= 3) return Error("write udp: use of closed network connection");
    return std::nullopt;
  };
  punchManager m(logger, engine, clock);
  m.UpdatePeers({gateway("gw-1", "K1", {{"198.51.100.1", 1, "udp", ""}, {"198.51.100.2", 1, "udp", ""}}),
                 gateway("gw-2", "K2", {{"198.51.100.3", 1, "udp", ""}})});
  m.PunchAll();
  auto stats = m.CollectAndResetStats();
  ASSERT_EQ(stats.size(), 1u);
  ASSERT_EQ(stats[0].Candidates.size(), 1u);
  EXPECT_EQ(stats[0].Candidates[0].Attempts, 3);
  EXPECT_EQ(out->count("punch run aborted: socket closed"), 1u);

  PunchSummary partial;
  engine->failWith = [](int, const std::string&) -> std::optional<Error> {
    return Error("write udp: use of closed network connection");
  };
  auto r = PunchHole(logger, [&](auto p, auto& t) { return engine->SendRawUDP(p, t); },
                     {{"198.51.100.1", 1, "udp", ""}}, &partial, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "punch socket closed: write udp: use of closed network connection");
  EXPECT_EQ(partial.Results.size(), 1u);
}

TEST_F(PunchTest, UnreachableRunsPunchOnlyThoseAndStatsAccumulate) {
  punchManager m(logger, engine, clock);
  m.UpdatePeers({gateway("gw-1", "K1", {{"198.51.100.1", 1, "udp", ""}}),
                 gateway("gw-2", "K2", {{"198.51.100.2", 1, "udp", ""}})});
  m.PunchUnreachable({"K2"});
  m.PunchUnreachable({"K2"});
  auto stats = m.CollectAndResetStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].PeerPublicKey, "K2");
  EXPECT_EQ(stats[0].Successes, 2);
  EXPECT_EQ(stats[0].Candidates.size(), 2u);
  EXPECT_EQ(out->count("re-punching unreachable gateway"), 2u);
  EXPECT_EQ(out->count("punch packets sent"), 0u);
}

TEST_F(PunchTest, WithoutAnEngineNothingIsSent) {
  punchManager m(logger, nullptr, clock);
  m.UpdatePeers({gateway("gw-1", "K1", {{"198.51.100.1", 1, "udp", ""}})});
  m.PunchAll();
  EXPECT_EQ(out->count("punch: no WireGuard manager available"), 1u);
  m.SetManager(engine);
  m.ResetSession();
  m.PunchAll();
  EXPECT_EQ(out->count("punch: no WireGuard manager available"), 2u);
  EXPECT_TRUE(m.CollectAndResetStats().empty());
}

TEST_F(PunchTest, AnEngineWithoutTheFamilyFallsBackToASocketOnItsPort) {
  // A receiver on loopback counts what the fallback socket delivers.
  auto rx = platform::UdpBoundSocket::bind({platform::Addr::v4({127, 0, 0, 1}), 0}, false);
  ASSERT_TRUE(rx);
  const std::string target = rx->localAddr()->str();
  engine->failWith = [](int, const std::string&) -> std::optional<Error> {
    return Error("sendto: Address family not supported by protocol");
  };
  auto probe = platform::UdpBoundSocket::bind({platform::Addr::v4({0, 0, 0, 0}), 0}, false);
  ASSERT_TRUE(probe);
  engine->port = probe->localAddr()->port;
  probe = fail("released");  // free the port for the fallback socket

  punchManager m(logger, engine, clock);
  m.UpdatePeers({gateway("gw-1", "K1", {{"127.0.0.1", rx->localAddr()->port, "udp", ""}})});
  m.PunchAll();
  EXPECT_EQ(m.fallbackPort(), engine->port);
  auto intr = platform::NetInterrupt::make();
  std::vector<uint8_t> buf(64);
  for (int i = 0; i < 5; ++i) {
    platform::AddrPort from;
    auto n = rx->recvFrom(buf, from, platform::NetClock::now() + std::chrono::seconds(5), *intr);
    ASSERT_TRUE(n) << "datagram " << i << ": " << n.error().message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "PUNCH");
    EXPECT_EQ(from.port, engine->port) << "the fallback leaves from the WireGuard port";
  }
  m.SetManager(std::make_shared<FakeEngine>());
  EXPECT_EQ(m.fallbackPort(), 0) << "another engine closes the fallback socket";
  (void)target;
}

TEST_F(PunchTest, OverlappingRunsAndCollectionsAreSafe) {
  punchManager m(logger, engine, clock);
  m.UpdatePeers({gateway("gw-1", "K1", {{"198.51.100.1", 1, "udp", ""}})});
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) runs.emplace_back([&] { m.PunchAll(); });
  int64_t successes = 0;
  for (int i = 0; i < 20; ++i) {
    for (auto& s : m.CollectAndResetStats()) successes += s.Successes;
  }
  for (auto& t : runs) t.join();
  for (auto& s : m.CollectAndResetStats()) successes += s.Successes;
  EXPECT_EQ(successes, 4);
}

}  // namespace
}  // namespace torvane::nat
