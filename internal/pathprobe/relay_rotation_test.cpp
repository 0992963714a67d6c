#include "internal/pathprobe/relay_rotation.hpp"

#include <gtest/gtest.h>

#include "internal/base/clock.hpp"

namespace torvane::pathprobe {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "GATEWAYKEY0123456789";
constexpr const char* kDirect = "198.51.100.1:51821";

api::Candidate udp(const std::string& ip, int64_t port, const std::string& type = "relay") {
  return {ip, port, "udp", type};
}

api::PeerConfig gateway(std::vector<api::Candidate> candidates, std::string key = kKey,
                        std::string endpoint = kDirect) {
  api::PeerConfig p;
  p.ID = "gw-" + key.substr(0, 3);
  p.PublicKey = std::move(key);
  p.Endpoint = std::move(endpoint);
  p.Candidates = std::move(candidates);
  return p;
}

// Drives one rotator at explicit times and records every endpoint it sets.
class RotationTest : public ::testing::Test {
 protected:
  RotationTest() : log_(std::make_shared<log::MemoryWriter>()), rot_(std::make_shared<log::Logger>(log::kDebug, log_)) {}

  void tick(const std::vector<api::PeerConfig>& peers, TimePoint now) {
    rot_.checkAndRotateWith(peers, handshakes_, configuredAt_, updater(), isDead_, now);
  }
  endpointUpdater updater() {
    return [this](const std::string& key, const std::string& ep) -> Status {
      moves_.push_back(key + "=" + ep);
      if (failUpdates_) return fail("engine gone");
      return ok();
    };
  }
  std::vector<std::string> takeMoves() { return std::exchange(moves_, {}); }
  static std::string to(const std::string& ep) { return std::string(kKey) + "=" + ep; }

  const TimePoint t0_ = TimePoint{} + 1000h;
  std::shared_ptr<log::MemoryWriter> log_;
  relayRotator rot_;
  std::map<std::string, TimePoint> handshakes_;
  std::map<std::string, TimePoint> configuredAt_{{kKey, t0_}};
  gatewayDeadQuery isDead_;
  std::vector<std::string> moves_;
  bool failUpdates_ = false;
};

TEST(RelayHelpers, CountsAndPicksOnlyLowerCaseUDP) {
  const std::vector<api::Candidate> mixed = {{"192.0.2.1", 1, "tcp", "host"}, udp("192.0.2.2", 2),
                                             {"192.0.2.3", 3, "UDP", "relay"}, udp("192.0.2.4", 4)};
  EXPECT_EQ(countUDPCandidates(mixed), 2);
  struct Case {
    int from;
    int want;
  } cases[] = {{0, 1}, {1, 3}, {3, -1}, {-1, 1}};
  for (const auto& c : cases) EXPECT_EQ(nextUDPCandidate(mixed, c.from), c.want) << "from " << c.from;
  // Position 0 is the configured endpoint's own and is never chosen.
  EXPECT_EQ(nextUDPCandidate({udp("192.0.2.1", 1)}, 0), -1);
}

TEST(RelayHelpers, BackoffDoublesUpToFiveMinutes) {
  struct Case {
    int retries;
    Duration want;
  } cases[] = {{0, 30s}, {1, 30s}, {2, 60s}, {3, 120s}, {4, 240s}, {5, 300s}, {6, 300s}, {40, 300s}};
  for (const auto& c : cases) EXPECT_EQ(relayRetryBackoff(c.retries), c.want) << c.retries << " retries";
}

TEST_F(RotationTest, OneUDPCandidateIsNeverRotated) {
  const auto gw = gateway({{"192.0.2.9", 9, "tcp", "relay"}, udp("192.0.2.2", 51821)});
  for (auto at : {0s, 15s, 60s, 3600s}) tick({gw}, t0_ + at);
  EXPECT_TRUE(takeMoves().empty());
  EXPECT_FALSE(rot_.stateOf(kKey));
}

// Candidates [A at position 0, B]: only B is tried; each exhaustion puts the configured
// endpoint back, is reported once, and the back-off doubles up to its cap.
TEST_F(RotationTest, ExhaustionBacksOffAndEscalatesOncePerRound) {
  const auto gw = gateway({udp("192.0.2.1", 51821), udp("192.0.2.2", 51821)});
  const TimePoint start = t0_ + 100s;
  tick({gw}, start);
  EXPECT_EQ(takeMoves(), std::vector<std::string>{to("192.0.2.2:51821")});
  EXPECT_TRUE(rot_.escalateExhausted({gw}).empty());

  TimePoint now = start;
  for (Duration backoff : {30s, 60s, 120s, 240s, 300s, 300s}) {
    tick({gw}, now + 14s);
    EXPECT_TRUE(takeMoves().empty()) << "dwell";
    now += 15s;
    tick({gw}, now);
    EXPECT_EQ(takeMoves(), std::vector<std::string>{to(kDirect)}) << "revert at exhaustion";
    auto st = rot_.stateOf(kKey);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exhausted);
    EXPECT_EQ(relayRetryBackoff(st->retryCount), backoff);
    EXPECT_EQ(rot_.escalateExhausted({gw}), std::vector<std::string>{gw.ID});
    EXPECT_TRUE(rot_.escalateExhausted({gw}).empty()) << "reported once";
    tick({gw}, now + backoff - 1s);
    EXPECT_TRUE(takeMoves().empty()) << "back-off " << backoff.count();
    now += backoff;
    tick({gw}, now);
    EXPECT_EQ(takeMoves(), std::vector<std::string>{to("192.0.2.2:51821")}) << "retry after " << backoff.count();
  }
  EXPECT_TRUE(log_->contains("all relay candidates exhausted"));
  EXPECT_TRUE(log_->contains("retry_in=5m0s"));
  EXPECT_TRUE(log_->contains("retrying relay rotation after backoff"));
}

TEST_F(RotationTest, WalksUDPCandidatesInOrderAndFreshHandshakeClearsState) {
  const auto gw = gateway({{"192.0.2.9", 9, "tcp", "relay"}, udp("192.0.2.1", 51821), udp("192.0.2.2", 51822, "srflx")});
  tick({gw}, t0_ + 15s);
  EXPECT_EQ(takeMoves(), std::vector<std::string>{to("192.0.2.1:51821")});
  tick({gw}, t0_ + 30s);
  EXPECT_EQ(takeMoves(), std::vector<std::string>{to("192.0.2.2:51822")});
  EXPECT_EQ(rot_.stateOf(kKey)->candidateIdx, 2);

  handshakes_[kKey] = t0_ + 31s;
  tick({gw}, t0_ + 32s);
  EXPECT_TRUE(takeMoves().empty()) << "the working endpoint stays";
  EXPECT_FALSE(rot_.stateOf(kKey));
  EXPECT_TRUE(log_->contains("relay endpoint working, clearing rotation state"));
  EXPECT_TRUE(log_->contains("peer=GATEWAYK..."));

  // A later stale period starts over from the first candidate.
  tick({gw}, t0_ + 31s + 180s);
  EXPECT_EQ(takeMoves(), std::vector<std::string>{to("192.0.2.1:51821")});
  EXPECT_EQ(rot_.stateOf(kKey)->retryCount, 0);
}

TEST_F(RotationTest, StartsOnlyFifteenSecondsAfterConfiguration) {
  const auto gw = gateway({udp("192.0.2.1", 1), udp("192.0.2.2", 2)});
  struct Case {
    const char* name;
    std::optional<Duration> configuredAgo;
    std::optional<Duration> handshakeAgo;  // none: never
    bool rotates;
  } cases[] = {
      {"configured 14 s ago", 14s, std::nullopt, false},
      {"configured 15 s ago", 15s, std::nullopt, true},
      {"no configured-at time", std::nullopt, std::nullopt, false},
      {"handshake 179 s old", 60s, 179s, false},
      {"handshake exactly 180 s old", 60s, 180s, true},
  };
  for (const auto& c : cases) {
    relayRotator rot(log::Discard());
    const TimePoint now = t0_ + 1h;
    std::map<std::string, TimePoint> configured, hs;
    if (c.configuredAgo) configured[kKey] = now - *c.configuredAgo;
    if (c.handshakeAgo) hs[kKey] = now - *c.handshakeAgo;
    moves_.clear();
    rot.checkAndRotateWith({gw}, hs, configured, updater(), nullptr, now);
    EXPECT_EQ(!moves_.empty(), c.rotates) << c.name;
  }
}

TEST_F(RotationTest, DeadGatewayWithFreshHandshakeKeepsItsState) {
  const auto gw = gateway({udp("192.0.2.1", 1), udp("192.0.2.2", 2)});
  tick({gw}, t0_ + 15s);
  const auto before = rot_.stateOf(kKey);
  ASSERT_TRUE(before);
  isDead_ = [&](const std::string& id) { return id == gw.ID; };
  handshakes_[kKey] = t0_ + 20s;
  tick({gw}, t0_ + 21s);
  EXPECT_EQ(rot_.stateOf(kKey), before);
  // Stale again while dead: rotated like any other.
  handshakes_[kKey] = TimePoint{};
  tick({gw}, t0_ + 30s);
  EXPECT_TRUE(rot_.stateOf(kKey)->exhausted);
}

TEST_F(RotationTest, ChangedEndpointResetsStateInPlace) {
  auto gw = gateway({udp("192.0.2.1", 1), udp("192.0.2.2", 2)});
  tick({gw}, t0_ + 15s);
  tick({gw}, t0_ + 30s);
  ASSERT_TRUE(rot_.stateOf(kKey)->exhausted);
  takeMoves();
  gw.Endpoint = "198.51.100.7:51821";
  tick({gw}, t0_ + 31s);
  EXPECT_EQ(takeMoves(), std::vector<std::string>{to("192.0.2.2:2")}) << "rotates at once from the start";
  auto st = rot_.stateOf(kKey);
  EXPECT_EQ(st->originalEP, "198.51.100.7:51821");
  EXPECT_EQ(st->retryCount, 0);
}

TEST_F(RotationTest, FailedUpdatesStillAdvanceAndGatewaysLeavingLoseState) {
  failUpdates_ = true;
  const auto gw = gateway({udp("192.0.2.1", 1), udp("192.0.2.2", 2), udp("192.0.2.3", 3)});
  tick({gw}, t0_ + 15s);
  tick({gw}, t0_ + 30s);
  EXPECT_EQ(rot_.stateOf(kKey)->candidateIdx, 2);
  EXPECT_TRUE(log_->contains("failed to update peer endpoint"));
  tick({gw}, t0_ + 45s);
  EXPECT_TRUE(log_->contains("failed to revert peer to direct endpoint"));
  EXPECT_TRUE(rot_.stateOf(kKey)->exhausted);
  EXPECT_TRUE(rot_.stateOf(kKey)->activeEP.empty());
  tick({}, t0_ + 46s);
  EXPECT_FALSE(rot_.stateOf(kKey));
}

TEST_F(RotationTest, ResetPutsRotatedPeersBackAndHoldsOffForAnotherDwell) {
  const auto gw = gateway({udp("192.0.2.1", 1), udp("192.0.2.2", 2)});
  const auto other = gateway({udp("192.0.2.1", 1), udp("192.0.2.5", 5)}, "OTHERKEY", "198.51.100.1:51822");
  configuredAt_["OTHERKEY"] = t0_;
  tick({gw, other}, t0_ + 15s);
  takeMoves();
  rot_.resetToDirectEndpoints(updater());
  auto moves = takeMoves();
  std::sort(moves.begin(), moves.end());
  EXPECT_EQ(moves, (std::vector<std::string>{to(kDirect), "OTHERKEY=198.51.100.1:51822"}));
  EXPECT_FALSE(rot_.stateOf(kKey));
  EXPECT_TRUE(log_->contains("reverted peer to direct endpoint after network restore"));
  // The engine then marks every gateway configured now: nothing rotates for 15 s.
  for (auto& [k, at] : configuredAt_) at = t0_ + 20s;
  tick({gw, other}, t0_ + 34s);
  EXPECT_TRUE(takeMoves().empty());
  tick({gw, other}, t0_ + 35s);
  EXPECT_EQ(takeMoves().size(), 2u);
}

TEST_F(RotationTest, EscalationWaitsForSuppressionToEnd) {
  const auto gw = gateway({udp("192.0.2.1", 1), udp("192.0.2.2", 2)});
  tick({gw}, t0_ + 15s);
  tick({gw}, t0_ + 30s);
  // Suppressed ticks do not ask; the first tick after asks and gets it once.
  tick({gw}, t0_ + 40s);
  EXPECT_TRUE(rot_.escalateExhausted({}).empty()) << "a gateway not given is left unmarked";
  EXPECT_EQ(rot_.escalateExhausted({gw}), std::vector<std::string>{gw.ID});
  EXPECT_TRUE(log_->contains("relay exhausted, escalating to gateway failover"));
}

TEST_F(RotationTest, IPv6CandidateGetsBrackets) {
  const auto gw = gateway({udp("2001:db8::1", 1), udp("2001:db8::2", 51821)});
  tick({gw}, t0_ + 15s);
  EXPECT_EQ(takeMoves(), std::vector<std::string>{to("[2001:db8::2]:51821")});
}

}  // namespace
}  // namespace torvane::pathprobe
