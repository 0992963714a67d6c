// Path resilience end to end in the namespace lab: a gateway whose direct UDP path is
// silently dropped is reached through its relay candidates; a gateway taken off the network
// loses the route both gateways serve to the other, and the host behind them answers again;
// a gateway standing by that goes off the network shows as unreachable from its failing
// probes; a failover is asked for by name over the pipe and by the control plane as a
// command, and one to a gateway off the network is refused; and the heartbeat reports each gateway's health and the failovers; a gateway
// behind the agent's own public address is reached on the agent's network. Root only; skips
// elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/text.hpp"
#include "internal/ipc/methods.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 60s;
// Two dwells of 15 s from the gateway's configuration, then a handshake retry (5 s).
constexpr auto kRotationLimit = 90s;
constexpr auto kFailoverLimit = 30s;
// Heartbeats are periodic and each may first collect the posture, whose checks have 10 s each:
// on a busy machine the next one can take a while.
constexpr auto kHeartbeatLimit = 60s;
// The first recovery time of a dead gateway is 30 s of answering direct probes.
constexpr auto kRecoveryLimit = 90s;
// The second within the hour: 120 s.
constexpr auto kSecondRecoveryLimit = 180s;
// Two suspicious 5 s samples of the exit's traffic and an egress probe, then the switch.
constexpr auto kExitLimit = 60s;

class PathNetns : public ::testing::Test {
 protected:
  void TearDown() override {
    if (lab_) lab_->keepLogsOfTheCase();
  }

  void build(lab::Options o) {
    o.wardendPath = WARDEND_PATH;
    if (o.heartbeatIntervalSec == 0) o.heartbeatIntervalSec = 2;
    auto built = lab::Lab::build(std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
  }

  void startConnected() {
    ASSERT_TRUE(lab_->startAgent());
    auto st = lab::Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                                "wardend to carry a ping to the host behind the gateways", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  // Both gateways serve the route behind them, with fast failover settings; connected, with
  // the route on gateway 1, the first listed.
  void startSharedRoute() {
    lab::Options o;
    o.sharedRoute = true;
    o.failover = lab::kFastFailover;
    ASSERT_NO_FATAL_FAILURE(build(o));
    ASSERT_NO_FATAL_FAILURE(startConnected());
    ASSERT_NO_FATAL_FAILURE(waitForRouteOn(*lab_, lab_->gateway1(), "gateway 1"));
  }

  // The lab's one gateway, with fast failover settings; connected.
  void startLoneGateway() {
    lab::Options o;
    o.failover = lab::kFastFailover;
    ASSERT_NO_FATAL_FAILURE(build(o));
    ASSERT_NO_FATAL_FAILURE(startConnected());
  }

  void waitForLogLine(size_t from, const std::vector<std::string>& parts, Duration limit) {
    auto st = lab_->waitForLogLine(from, parts, limit);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  void waitForRouteOn(const lab::Lab& l, const netns::Gateway& gw, const std::string& name) {
    auto st = lab::Lab::waitFor([&] { return l.keyCarrying(lab::Lab::kBehindNet) == gw.publicKey; }, kFailoverLimit,
                                "the route behind to move to " + name);
    ASSERT_TRUE(st) << st.error().message() << "\n" << *l.agentWg("allowed-ips") << "\n" << l.trail();
  }

  // Waits for a heartbeat, sent after this call, that reports id as the agent's gateway.
  void waitForReportedGateway(const std::string& id) {
    const size_t seen = lab_->devcp()->requestsTo("/v1/agent/heartbeat").size();
    std::string last;
    auto st = lab::Lab::waitFor(
        [&] {
          const auto sent = lab_->devcp()->requestsTo("/v1/agent/heartbeat");
          for (size_t i = seen; i < sent.size(); ++i) {
            auto body = nlohmann::json::parse(sent[i].body, nullptr, false);
            if (body.is_discarded()) continue;
            last = body.value("gateway_id", "");
            if (last == id) return true;
          }
          return false;
        },
        kHeartbeatLimit, "a heartbeat reporting " + id);
    ASSERT_TRUE(st) << st.error().message() << " (last reported: " << last << ")\n" << lab_->trail();
  }

  void waitForBehindAnswers() {
    auto st = lab_->waitFirstPing(kFailoverLimit);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  std::unique_ptr<lab::Lab> lab_;
};

// Gateway 2's own endpoint and its first relay candidate are silently dropped: the rotator
// tries the dropped one, then the working one, and the peer stays there with a handshake and
// carries traffic. Gateway 2's failing probes declared it dead long before the working
// candidate came up, and its range, which no service route manages, went to gateway 1 (in the
// agent's records and in the device): a dead gateway keeps its rotation state on a fresh
// handshake, and the state is cleared only once it has recovered, which takes its recovery
// time after the working relay's first handshake. The clearing itself is covered by the
// rotator's own tests on a fake clock.
TEST_F(PathNetns, RelayRotationFindsTheWorkingCandidate) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.relayCandidates = true;
  ASSERT_NO_FATAL_FAILURE(build(o));
  lab::Lab& l = *lab_;
  ASSERT_TRUE(l.dropUDP(lab::Lab::kGatewayPublicAddr, lab::Lab::kGateway2Port, true));
  ASSERT_TRUE(l.dropUDP(lab::Lab::kDroppedRelay, lab::Lab::kGateway2Port, true));
  ASSERT_NO_FATAL_FAILURE(startConnected());

  const std::string dropped = fmt::format("{}:{}", lab::Lab::kDroppedRelay, lab::Lab::kGateway2Port);
  const std::string working = fmt::format("{}:{}", lab::Lab::kWorkingRelay, lab::Lab::kGateway2Port);
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(0, {"rotating to relay endpoint", "candidate_idx=1", dropped}, kRotationLimit));
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(0, {"rotating to relay endpoint", "candidate_idx=2", working}, kRotationLimit));

  // Through the working relay gateway 2 handshakes and answers at its tunnel address.
  auto answered = lab::Lab::waitFor(
      [&] { return l.agentHandshakes()[l.gateway2().publicKey] != 0 && l.pingOnce(lab::Lab::kGateway2TunnelAddr); },
      kRotationLimit, "gateway 2 to answer through the working relay", 200ms);
  ASSERT_TRUE(answered) << answered.error().message() << "\n" << l.trail();
  auto endpoints = l.agentWg("endpoints");
  ASSERT_TRUE(endpoints);
  EXPECT_NE(endpoints->find(l.gateway2().publicKey + "\t" + working), std::string::npos) << *endpoints;

  const std::string log = l.agentLog();
  EXPECT_LT(log.find("candidate_idx=1"), log.find("candidate_idx=2"));
  EXPECT_FALSE(lab::lastLineWith(log, {"all relay candidates exhausted"})) << l.trail();
  // Declared dead by its probes before the rotation began, so its state stays for now.
  const std::string moved = fmt::format(
      "failover triggered route={} from_gateway=gw-2 to_gateway=gw-1 reason=probe_failed", lab::Lab::kGateway2Net);
  EXPECT_TRUE(lab::lastLineWith(log, {moved})) << l.trail();
  EXPECT_LT(log.find(moved), log.find("candidate_idx=1"));
  EXPECT_FALSE(lab::lastLineWith(log, {"relay endpoint working, clearing rotation state"})) << l.trail();
}

// Without service routes (legacy routing) the range behind is gateway 1's. Gateway 1 goes off
// the network: the range moves to gateway 2 once, in the agent's records and in the device,
// the host behind answers through gateway 2, and the status and heartbeats name gateway 2.
// Back on the network, gateway 1 answers its recovery probes for its first recovery time and
// is live again; the range stays on gateway 2.
TEST_F(PathNetns, ALegacyRangeMovesInTheDeviceOnceAndItsGatewayRecovers) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.secondGateway = true;
  o.failover = lab::kFastFailover;
  ASSERT_NO_FATAL_FAILURE(build(o));
  lab::Lab& l = *lab_;
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway1(), "gateway 1"));

  const size_t from = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, false));
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway2(), "gateway 2"));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      from, {"failover triggered", "route=" + std::string(lab::Lab::kBehindNet), "from_gateway=gw-1", "to_gateway=gw-2",
             "reason=probe_failed"},
      kFailoverLimit));
  ipc::StatusResult seen;
  auto named = l.waitForStatus(
      [](const ipc::StatusResult& s) {
        return s.GatewayID == "gw-2" &&
               std::ranges::any_of(s.Peers, [](const ipc::PeerInfo& p) { return p.ID == "gw-1" && p.Status != "connected"; });
      },
      kHeartbeatLimit, "the status to name gateway 2 with gateway 1 down", &seen);
  ASSERT_TRUE(named) << named.error().message() << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(waitForReportedGateway("gw-2"));

  const size_t back = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, true));
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(back, {"gateway recovered on direct endpoint", "gateway_id=gw-1"}, kRecoveryLimit));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway2().publicKey) << l.trail();
  const std::string log = l.agentLog().substr(from);
  size_t moves = 0;
  for (size_t at = log.find("failover triggered"); at != std::string::npos; at = log.find("failover triggered", at + 1)) {
    const size_t end = log.find('\n', at);
    moves += log.substr(at, end - at).find(fmt::format("route={} ", lab::Lab::kBehindNet)) != std::string::npos;
  }
  EXPECT_EQ(moves, 1u) << "a move is decided once\n" << l.trail();
}

// The lab itself: with the route listed on gateway 2 first when the agent connects, the
// route starts on gateway 2 and the host behind answers through it (the router sends answers
// back the way their requests came), and keeps answering while gateway 1 is off the network.
// A reconfiguration alone does not move a route whose gateway is alive: the first listed
// choice only decides where a route starts.
TEST_F(PathNetns, LabAnswersThroughTheGatewayThatCarriesTheRoute) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.sharedRoute = true;
  o.failover = lab::kFastFailover;
  ASSERT_NO_FATAL_FAILURE(build(o));
  lab::Lab& l = *lab_;
  auto config = nlohmann::json::parse(l.configJSON(l.initialLayout()));
  auto& choices = config["service_routes"][0]["gateways"];
  std::swap(choices[0]["gateway_id"], choices[1]["gateway_id"]);
  config["policy_version"] = "lab-gw2-first";
  l.devcp()->setConfigJSON(config.dump());
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway2(), "gateway 2 (listed first)"));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  // Gateway 2 answers its probes on its tunnel address, so it keeps the route.
  auto probed = lab::Lab::waitFor([&] { return l.probeConnections(2) >= 3; }, kFailoverLimit,
                                  "gateway 2 to answer three probes");
  ASSERT_TRUE(probed) << probed.error().message() << "\n" << l.trail();
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway2().publicKey) << l.trail();
  EXPECT_FALSE(lab::lastLineWith(l.agentLog(), {"failover triggered"})) << l.trail();

  ASSERT_TRUE(l.setGatewayLink(1, false));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  ASSERT_TRUE(l.setGatewayLink(1, true));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway2().publicKey) << l.trail();
}

// Gateway 1 goes off the network: its probes fail, it is declared dead, the route behind
// moves to gateway 2 and the host answers through it. Back on the network, it stays dead until
// it has answered direct probes for its recovery time, and then it is a live standby: the
// route stays on gateway 2, since a route moves only away from a gateway that fails, and goes
// back to gateway 1 once gateway 2 fails in turn.
TEST_F(PathNetns, ARecoveredGatewayIsAStandbyUntilTheOtherFails) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startSharedRoute());
  lab::Lab& l = *lab_;
  // The probe goes to the configured port of the tunnel address, where the gateway listens.
  ASSERT_TRUE(lab::Lab::waitFor([&] { return l.probeConnections(1) > 0; }, kFailoverLimit, "a probe of gateway 1"))
      << l.trail();

  const size_t from = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, false));
  // The probes' verdict shows in one reading: the status that first lists gateway 1 as down
  // counts it as down too, while its last handshake is still fresh.
  ipc::StatusResult seen;
  auto listed = l.waitForStatus(
      [](const ipc::StatusResult& s) {
        return std::ranges::any_of(s.Peers, [](const ipc::PeerInfo& p) { return p.ID == "gw-1" && p.Status != "connected"; });
      },
      kFailoverLimit, "gateway 1 to be listed as down", &seen);
  ASSERT_TRUE(listed) << listed.error().message() << "\n" << l.trail();
  {
    SCOPED_TRACE(ipc::marshal(seen));
    const auto up = std::ranges::count_if(seen.Peers, [](const ipc::PeerInfo& p) { return p.Status == "connected"; });
    EXPECT_EQ(seen.GatewaysConnected, up);
    EXPECT_EQ(seen.Connected, up > 0);
    EXPECT_NE(seen.ConnectionState, "connected");
  }
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway2(), "gateway 2"));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      from, {"failover triggered", "route=" + std::string(lab::Lab::kBehindNet), "from_gateway=gw-1", "to_gateway=gw-2",
             "reason=probe_failed"},
      kFailoverLimit));

  const size_t back = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, true));
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(back, {"gateway recovered on direct endpoint", "gateway_id=gw-1"}, kRecoveryLimit));
  // Probed as a standby from then on (every second here), it answers, and the route stays.
  const size_t probes = l.probeConnections(1);
  auto standby = lab::Lab::waitFor([&] { return l.probeConnections(1) >= probes + 3; }, kFailoverLimit,
                                   "gateway 1 to answer three standby probes");
  ASSERT_TRUE(standby) << standby.error().message() << "\n" << l.trail();
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway2().publicKey) << l.trail();
  EXPECT_FALSE(lab::lastLineWith(l.agentLog().substr(back), {"failover triggered", "to_gateway=gw-1"})) << l.trail();
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());

  const size_t second = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(2, false));
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway1(), "gateway 1"));
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      second, {"failover triggered", "from_gateway=gw-2", "to_gateway=gw-1", "reason=probe_failed"}, kFailoverLimit));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
}

// Gateway 2 stands by (gateway 1 carries the route) and goes off the network. Its last
// handshake stays fresh for minutes and it carries no route to be declared dead for, but its
// standby probes fail: the status that first lists it as down counts it as down too, one of two
// online. Back on the network, its next answered probe shows it connected again.
TEST_F(PathNetns, AStandbyGatewayOffTheNetworkIsUnreachableUntilItAnswers) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startSharedRoute());
  lab::Lab& l = *lab_;
  auto row = [](const ipc::StatusResult& s, const std::string& id) {
    for (const auto& p : s.Peers) {
      if (p.ID == id) return p.Status;
    }
    return std::string("(not listed)");
  };
  auto both = l.waitForStatus(
      [&](const ipc::StatusResult& s) { return s.ConnectionState == "connected" && s.GatewaysConnected == 2; },
      kFailoverLimit, "both gateways connected");
  ASSERT_TRUE(both) << both.error().message() << "\n" << l.trail();

  ASSERT_TRUE(l.setGatewayLink(2, false));
  ipc::StatusResult seen;
  auto listed = l.waitForStatus([&](const ipc::StatusResult& s) { return row(s, "gw-2") != "connected"; },
                                kFailoverLimit, "gateway 2 to be listed as down", &seen);
  ASSERT_TRUE(listed) << listed.error().message() << "\n" << l.trail();
  const long handshake = l.agentHandshakes()[l.gateway2().publicKey];
  {
    SCOPED_TRACE(ipc::marshal(seen));
    EXPECT_EQ(row(seen, "gw-2"), "unreachable");
    EXPECT_EQ(row(seen, "gw-1"), "connected");
    EXPECT_EQ(seen.GatewaysTotal, 2);
    EXPECT_EQ(seen.GatewaysConnected, 1);
    EXPECT_EQ(seen.ConnectionState, "partial");
    EXPECT_TRUE(seen.Connected);
  }
  // What the probes see, not the handshake, which WireGuard still counts as fresh.
  EXPECT_LT(std::time(nullptr) - handshake, 180) << "gateway 2's handshake aged out: the test shows nothing";
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway1().publicKey) << "the route stays on gateway 1";

  ASSERT_TRUE(l.setGatewayLink(2, true));
  ipc::StatusResult back;
  auto answered = l.waitForStatus(
      [&](const ipc::StatusResult& s) {
        return row(s, "gw-2") == "connected" && s.GatewaysConnected == 2 && s.ConnectionState == "connected";
      },
      kFailoverLimit, "gateway 2 connected again", &back);
  ASSERT_TRUE(answered) << answered.error().message() << "\n" << ipc::marshal(back) << "\n" << l.trail();
}

// Gateway 2 goes off the network and comes back while gateway 1 carries the route; then
// gateway 1 goes off it. The router still answers the agent through gateway 2, so only gateway
// 1 fails its probes: no local network trouble is suspected, and the route moves to gateway 2.
TEST_F(PathNetns, AGatewayBackOnTheNetworkTakesOverLater) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startSharedRoute());
  lab::Lab& l = *lab_;
  ASSERT_TRUE(l.setGatewayLink(2, false));
  ASSERT_TRUE(l.setGatewayLink(2, true));
  const size_t probes = l.probeConnections(2);
  auto answering = lab::Lab::waitFor([&] { return l.probeConnections(2) >= probes + 3; }, kFailoverLimit,
                                     "gateway 2 to answer three probes after its return");
  ASSERT_TRUE(answering) << answering.error().message() << "\n" << l.trail();

  const size_t from = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, false));
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway2(), "gateway 2"));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  EXPECT_FALSE(lab::lastLineWith(l.agentLog().substr(from), {"local network degradation detected"})) << l.trail();
}

// Gateway 1 sits behind the agent's own public address (what STUN tells the agent is its
// "srflx" candidate) and offers a "host" candidate on the agent's network: the agent reaches it
// there, and the host behind it answers through that path.
TEST_F(PathNetns, AGatewayBehindOurPublicAddressIsReachedOnTheLAN) {
  TORVANE_NETNS_REQUIRE();
  if (!std::filesystem::exists("/usr/bin/turnserver") || !std::filesystem::exists("/usr/bin/turnutils_stunclient")) {
    GTEST_SKIP() << "coturn is not installed";
  }
  lab::Options o;
  o.lanGateway = true;
  ASSERT_NO_FATAL_FAILURE(build(o));
  lab::Lab& l = *lab_;
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::string lan = fmt::format("{}:{}", lab::Lab::kRouterAddr, lab::Lab::kGateway1Port);
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      0, {"gateway shares our public IP, using LAN endpoint", "gateway_id=gw-1", "lan_endpoint=" + lan,
          fmt::format("self_public_ip={}", lab::Lab::kGatewayPublicAddr)},
      kConnectLimit));
  auto onLAN = lab::Lab::waitFor(
      [&] {
        auto endpoints = l.agentWg("endpoints");
        return endpoints && endpoints->find(l.gateway1().publicKey + "\t" + lan) != std::string::npos;
      },
      kConnectLimit, "gateway 1's peer on its LAN endpoint");
  ASSERT_TRUE(onLAN) << onLAN.error().message() << "\n" << *l.agentWg("endpoints") << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
}

// A failover by name, with kelvoctl over the pipe and by the control plane as a command,
// moves the route both gateways serve onto the named gateway before it answers: the host
// behind answers through it, and the status and the heartbeat name it. A gateway taken off
// the network is refused: kelvoctl says why and exits non-zero, and the route stays.
TEST_F(PathNetns, AFailoverByNameMovesTheRouteOrIsRefused) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startSharedRoute());
  lab::Lab& l = *lab_;
  constexpr auto kKelvoctlLimit = 30s;
  auto statusNames = [&](const std::string& id) {
    auto st = lab::Lab::waitFor(
        [&] {
          auto s = l.agentStatus();
          return s && s->GatewayID == id;
        },
        kFailoverLimit, "the status to name " + id);
    ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  };

  auto run = l.runKelvoctl(KELVOCTL_PATH, {"failover", "gw-2"}, kKelvoctlLimit);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("Failing over to gw-2"), std::string::npos) << run->out << run->err;
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway2().publicKey)
      << "the route moved before the answer\n" << *l.agentWg("allowed-ips") << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  ASSERT_NO_FATAL_FAILURE(statusNames("gw-2"));
  ASSERT_NO_FATAL_FAILURE(
      waitForLogLine(0, {"failover to gateway by name", "gateway_id=gw-2", "requested_by=pipe"}, kFailoverLimit));
  ASSERT_NO_FATAL_FAILURE(waitForReportedGateway("gw-2"));

  l.devcp()->queueCommand(R"({"type":"failover","gateway_id":"gw-1"})");
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(0, {"failover command applied", "gateway_id=gw-1"}, kHeartbeatLimit));
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway1().publicKey);
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  ASSERT_NO_FATAL_FAILURE(statusNames("gw-1"));
  ASSERT_NO_FATAL_FAILURE(waitForReportedGateway("gw-1"));

  ASSERT_TRUE(l.setGatewayLink(2, false));
  auto refused = l.runKelvoctl(KELVOCTL_PATH, {"failover", "gw-2"}, kKelvoctlLimit);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_NE(refused->exitCode, 0) << refused->out << refused->err;
  EXPECT_NE(refused->err.find("gateway gw-2 is unreachable"), std::string::npos) << refused->out << refused->err;
  EXPECT_EQ(refused->out.find("Failing over"), std::string::npos) << refused->out;
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway1().publicKey) << "the route stays";
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  auto now = l.agentStatus();
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->GatewayID, "gw-1");
}

// The heartbeat carries each gateway's health and the failovers that happened.
TEST_F(PathNetns, HeartbeatReportsGatewayHealthAndFailovers) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startSharedRoute());
  lab::Lab& l = *lab_;
  ASSERT_TRUE(l.setGatewayLink(1, false));
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway2(), "gateway 2"));

  nlohmann::json health, events;
  auto st = lab::Lab::waitFor(
      [&] {
        for (const auto& r : l.devcp()->requestsTo("/v1/agent/heartbeat")) {
          auto body = nlohmann::json::parse(r.body, nullptr, false);
          if (body.is_discarded()) continue;
          if (body.contains("gateway_health")) health = body["gateway_health"];
          if (body.contains("failover_events") && !body["failover_events"].empty()) events = body["failover_events"];
        }
        return !events.empty() && health.size() == 2;
      },
      kFailoverLimit, "a heartbeat with both gateways' health and the failover");
  ASSERT_TRUE(st) << st.error().message() << "\nhealth " << health.dump() << "\n" << l.trail();
  bool movedOff1 = false;
  for (const auto& e : events) {
    movedOff1 |= e.value("from_gateway", "") == "gw-1" && e.value("to_gateway", "") == "gw-2" &&
                 e.value("route", "") == lab::Lab::kBehindNet;
  }
  EXPECT_TRUE(movedOff1) << events.dump();
  std::map<std::string, std::string> byGateway;
  for (const auto& h : health) byGateway[h.value("gateway_id", "")] = h.value("status", "");
  EXPECT_EQ(byGateway.size(), 2u) << health.dump();
  EXPECT_EQ(byGateway["gw-2"], "healthy") << health.dump();

  // The status over the pipe lists both gateways with a health each.
  auto status = l.agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(status->Peers.size(), 2u);
  for (const auto& p : status->Peers) EXPECT_FALSE(p.Status.empty()) << p.ID;
}

// Both gateways offered as exit nodes under an optional policy, the exit picked by the agent.
// The exit in use goes off the network while traffic flows to the internet through it: the
// sampler finds it blackholed, the exit moves to the other gateway at once (a first switch
// has no hold) and the internet answers again through it. Back on the network and chosen by
// the user, the same gateway failing again stays the exit, and the user is told once.
TEST_F(PathNetns, ADeadExitNodeMovesToTheOtherExit) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.secondGateway = true;
  ASSERT_NO_FATAL_FAILURE(build(o));
  lab::Lab& l = *lab_;
  ASSERT_TRUE(l.setLayout(lab::Layout::optionalExits()));
  ASSERT_NO_FATAL_FAILURE(startConnected());
  // Both exits answer at their tunnel addresses, where the agent's liveness probes go: the
  // one not in use must be alive to take over, whichever of the two the agent picks first.
  for (const char* addr : {lab::Lab::kGateway1TunnelAddr, lab::Lab::kGateway2TunnelAddr}) {
    auto answered = lab::Lab::waitFor([&] { return l.pingOnce(addr); }, kExitLimit,
                                      std::string("an answer from the tunnel address ") + addr, 200ms);
    ASSERT_TRUE(answered) << answered.error().message() << "\n" << l.trail();
  }
  auto c = l.dialAgent();
  ASSERT_TRUE(c) << c.error().message();
  auto [ctx, cancel] = withTimeout(Context::background(), kExitLimit);
  CancelGuard guard(cancel);

  auto offered = l.waitForStatus(
      [](const ipc::StatusResult& s) { return s.ConnectionState == "connected" && s.ExitNodeMode == "optional"; },
      kExitLimit, "the optional exit policy in the status");
  ASSERT_TRUE(offered) << offered.error().message() << "\n" << l.trail();
  auto enabled = (*c)->SetExitNodeEnabled(ctx, true);
  ASSERT_TRUE(enabled) << enabled.error().message();
  ipc::StatusResult on;
  auto st = l.waitForStatus([](const ipc::StatusResult& s) { return s.ExitNodeStatus == "connected"; }, kExitLimit,
                            "an exit node connected", &on);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  ASSERT_TRUE(on.ExitSelectionAuto);
  const bool firstIs1 = on.ExitNodeID == "gw-1";
  const std::string first = on.ExitNodeID;
  const std::string other = firstIs1 ? "gw-2" : "gw-1";
  const std::string otherHost = firstIs1 ? lab::Lab::kInternetVia2 : lab::Lab::kInternetVia1;

  // Echoes of 1400 bytes, 60 at a time: well above what the sampler counts as traffic, and
  // none answered while the exit is dead.
  auto flood = [&] {
    return l.inAgent("ping", {"-n", "-q", "-c", "60", "-i", "0.01", "-s", "1400", "-W", "1", otherHost}).has_value();
  };
  const size_t from = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(firstIs1 ? 1 : 2, false));
  st = lab::Lab::waitFor(flood, kExitLimit, "the internet to answer through " + other, 100ms);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(
      waitForLogLine(from, {"exit node failover", "from=" + first, "to=" + other, "reason=blackholed", "streak=1"},
                     kExitLimit));
  ipc::StatusResult moved;
  st = l.waitForStatus(
      [&](const ipc::StatusResult& s) { return s.ExitNodeStatus == "connected" && s.ExitNodeID == other; },
      kExitLimit, "the other exit node connected", &moved);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  EXPECT_EQ(moved.SelectedExitNodeID, other);
  EXPECT_TRUE(moved.ExitSelectionAuto);
  EXPECT_EQ(moved.ExitSwitchNotice, "Exit node switched automatically (" + first + " was blackholed).");

  // The user pins the other exit; it fails in turn and only the notice says so.
  auto selected = (*c)->SelectExitNode(ctx, other);
  ASSERT_TRUE(selected) << selected.error().message();
  st = l.waitForStatus([&](const ipc::StatusResult& s) { return s.ExitNodeStatus == "connected" && !s.ExitSelectionAuto; },
                       kExitLimit, "the user's exit node connected");
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  const size_t pinnedFrom = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(firstIs1 ? 2 : 1, false));
  ipc::StatusResult told;
  st = l.waitForStatus(
      [&](const ipc::StatusResult& s) {
        (void)flood();
        return !s.ExitSwitchNotice.empty() && s.ExitSwitchNotice.find("unreachable") != std::string::npos;
      },
      kExitLimit, "the pinned exit's notice", &told);
  ASSERT_TRUE(st) << st.error().message() << "\n" << l.trail();
  EXPECT_EQ(told.ExitSwitchNotice,
            "Exit node " + other + " is unreachable. Pick another exit node or disable the exit.");
  (void)flood();
  const ipc::StatusResult after = *l.agentStatus();
  EXPECT_EQ(after.SelectedExitNodeID, other) << "the user's choice stays";
  EXPECT_FALSE(after.ExitSelectionAuto);
  const std::string log = l.agentLog().substr(pinnedFrom);
  size_t warnings = 0;
  for (size_t at = log.find("pinned exit node is dead"); at != std::string::npos;
       at = log.find("pinned exit node is dead", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << lab::tailLines(log, 40);
  EXPECT_EQ(log.find("exit node failover"), std::string::npos) << lab::tailLines(log, 40);
}

// The lab's one gateway goes off the network for a while: its range has nowhere to go, so it
// stays on it and fails its probe on every tick (one per second here). That is one outage:
// back on the network it answers its recovery probes for the first recovery time and is live
// again, which the recovery line, the status and the heartbeat say, and the stale-connection
// check stops acting on it.
TEST_F(PathNetns, ALoneGatewayBackOnTheNetworkIsLiveAfterItsFirstRecoveryTime) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startLoneGateway());
  lab::Lab& l = *lab_;
  auto row = [](const ipc::StatusResult& s, const std::string& id) {
    for (const auto& p : s.Peers) {
      if (p.ID == id) return p.Status;
    }
    return std::string("(not listed)");
  };
  auto up = l.waitForStatus([&](const ipc::StatusResult& s) { return row(s, "gw-1") == "connected"; }, kFailoverLimit,
                            "gateway 1 connected");
  ASSERT_TRUE(up) << up.error().message() << "\n" << l.trail();

  ASSERT_TRUE(l.setGatewayLink(1, false));
  auto down = l.waitForStatus([&](const ipc::StatusResult& s) { return row(s, "gw-1") == "unreachable"; },
                              kFailoverLimit, "gateway 1 unreachable");
  ASSERT_TRUE(down) << down.error().message() << "\n" << l.trail();
  // Fifteen more failed ticks: each one a dead verdict on the gateway that keeps the range.
  std::this_thread::sleep_for(15s);

  const size_t back = l.agentLog().size();
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(l.setGatewayLink(1, true));
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      back, {"gateway recovered on direct endpoint", "gateway_id=gw-1", "stable_for=30s"}, kRecoveryLimit));
  // The recovery time counts from the tick of the first answer, which may have begun a moment
  // before the link came up.
  EXPECT_GE(std::chrono::steady_clock::now() - returned, 28s) << "recovered before its recovery time";
  auto live = l.waitForStatus(
      [&](const ipc::StatusResult& s) { return row(s, "gw-1") == "connected" && s.ConnectionState == "connected"; },
      kFailoverLimit, "gateway 1 connected again");
  ASSERT_TRUE(live) << live.error().message() << "\n" << l.trail();
  // The heartbeats from then on report it healthy.
  const size_t seen = l.devcp()->requestsTo("/v1/agent/heartbeat").size();
  std::string lastHealth;
  auto healthy = lab::Lab::waitFor(
      [&] {
        const auto sent = l.devcp()->requestsTo("/v1/agent/heartbeat");
        for (size_t i = seen; i < sent.size(); ++i) {
          auto body = nlohmann::json::parse(sent[i].body, nullptr, false);
          if (body.is_discarded() || !body.contains("gateway_health")) continue;
          lastHealth = body["gateway_health"].dump();
          for (const auto& h : body["gateway_health"]) {
            if (h.value("gateway_id", "") == "gw-1" && h.value("status", "") == "healthy") return true;
          }
        }
        return false;
      },
      kHeartbeatLimit, "a heartbeat reporting gateway 1 healthy");
  ASSERT_TRUE(healthy) << healthy.error().message() << " (last: " << lastHealth << ")\n" << l.trail();
  const std::string after = l.agentLog().substr(back);
  EXPECT_FALSE(lab::lastLineWith(after, {"all gateways"})) << l.trail();
  EXPECT_FALSE(lab::lastLineWith(after, {"reloading config"})) << l.trail();
}

// Three gateways serve the network behind them. Gateway 1 goes off the network and the range
// moves to gateway 2; a little later gateway 2 goes off too while gateway 3 answers. Gateway 1
// is a known fault by then, not a sign of trouble on the agent's own network: the range moves
// on to gateway 3 at once, and the status and the heartbeat name gateway 3.
TEST_F(PathNetns, ASecondFailoverMovesOnToTheThirdGateway) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.sharedRoute = true;
  o.thirdGateway = true;
  o.failover = lab::kFastFailover;
  ASSERT_NO_FATAL_FAILURE(build(o));
  lab::Lab& l = *lab_;
  ASSERT_NO_FATAL_FAILURE(startConnected());
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway1(), "gateway 1"));
  auto all = l.waitForStatus(
      [](const ipc::StatusResult& s) { return s.GatewaysTotal == 3 && s.GatewaysConnected == 3; }, kFailoverLimit,
      "three gateways connected");
  ASSERT_TRUE(all) << all.error().message() << "\n" << l.trail();
  // Each has answered probes before: a gateway that never answered one says nothing about
  // the agent's own network.
  for (int gw : {1, 2, 3}) {
    auto probed = lab::Lab::waitFor([&] { return l.probeConnections(gw) >= 2; }, kFailoverLimit,
                                    fmt::format("gateway {} to answer two probes", gw));
    ASSERT_TRUE(probed) << probed.error().message() << "\n" << l.trail();
  }

  ASSERT_TRUE(l.setGatewayLink(1, false));
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway2(), "gateway 2"));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  // Gateway 1 keeps failing its standby probes (one a second) after answers well within the
  // last minute and a half, while the control plane answers every heartbeat.
  std::this_thread::sleep_for(10s);

  const size_t from = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(2, false));
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway3(), "gateway 3"));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      from, {"failover triggered", "route=" + std::string(lab::Lab::kBehindNet), "from_gateway=gw-2", "to_gateway=gw-3"},
      kFailoverLimit));
  EXPECT_FALSE(lab::lastLineWith(l.agentLog().substr(from), {"local network degradation detected"})) << l.trail();
  auto named = l.waitForStatus([](const ipc::StatusResult& s) { return s.GatewayID == "gw-3"; }, kHeartbeatLimit,
                               "the status to name gateway 3");
  ASSERT_TRUE(named) << named.error().message() << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(waitForReportedGateway("gw-3"));
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway3().publicKey) << l.trail();
}

// The user moves the route both gateways serve to gateway 2 and back with kelvoctl, and then
// gateway 1 goes off the network. Moves the user asked for are no flaps: they leave the route
// no hold (two automatic moves would have held it for 30 s), so it moves to gateway 2 as soon
// as gateway 1 is found dead, and the host behind answers through gateway 2.
TEST_F(PathNetns, ManualMovesDoNotHoldTheNextAutomaticOne) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startSharedRoute());
  lab::Lab& l = *lab_;
  for (const char* gw : {"gw-2", "gw-1"}) {
    auto run = l.runKelvoctl(KELVOCTL_PATH, {"failover", gw}, kFailoverLimit);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->exitCode, 0) << run->out << run->err << "\n" << l.trail();
  }
  const auto movedBack = std::chrono::steady_clock::now();
  ASSERT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway1().publicKey) << l.trail();

  const size_t from = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, false));
  // Well short of the 30 s hold, from the second move on.
  constexpr auto kBeforeTheHold = 25s;
  auto moved = lab::Lab::waitFor(
      [&] { return l.keyCarrying(lab::Lab::kBehindNet) == l.gateway2().publicKey; },
      kBeforeTheHold - (std::chrono::steady_clock::now() - movedBack), "the route behind to move to gateway 2");
  ASSERT_TRUE(moved) << moved.error().message() << "\n" << l.trail();
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      from, {"failover triggered", "route=" + std::string(lab::Lab::kBehindNet), "from_gateway=gw-1", "to_gateway=gw-2",
             "reason=probe_failed", "automatic=true"},
      kFailoverLimit));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
}

// The lab's one gateway has a short outage and recovers; within the hour it goes off the
// network again, for less than the stale-connection check waits, and comes back. It answers at
// once, but a second outage within the hour keeps it dead to the agent for two minutes of
// answers, during which it shows unreachable. All that time the host behind answers through
// it: the stale-connection check, which resets the peers after two minutes of unreachable
// gateways, counts only gateways that fail now, and resets nothing.
TEST_F(PathNetns, ALoneGatewayInItsRecoveryTimeIsNoStaleConnection) {
  TORVANE_NETNS_REQUIRE();
  ASSERT_NO_FATAL_FAILURE(startLoneGateway());
  lab::Lab& l = *lab_;
  auto outage = [&] {
    ASSERT_TRUE(l.setGatewayLink(1, false));
    auto down = l.waitForStatus([](const ipc::StatusResult& s) { return s.ConnectionState == "unreachable"; },
                                kFailoverLimit, "the connection unreachable");
    ASSERT_TRUE(down) << down.error().message() << "\n" << l.trail();
  };

  ASSERT_NO_FATAL_FAILURE(outage());
  size_t back = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, true));
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      back, {"gateway recovered on direct endpoint", "gateway_id=gw-1", "stable_for=30s"}, kRecoveryLimit));

  ASSERT_NO_FATAL_FAILURE(outage());
  // The check sees the connection unreachable at its next run (every 10 s, sparser while the
  // loop waits on the dead gateway's probes) and would act two minutes later: back after two
  // and a half of its periods, the gateway answers through that moment, which its two
  // minutes' hold, counted from its return, always outlasts. Waiting longer shows no more.
  std::this_thread::sleep_for(25s);
  back = l.agentLog().size();
  ASSERT_TRUE(l.setGatewayLink(1, true));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  ASSERT_NO_FATAL_FAILURE(waitForLogLine(
      back, {"gateway recovered on direct endpoint", "gateway_id=gw-1", "stable_for=2m0s"}, kSecondRecoveryLimit));
  ASSERT_NO_FATAL_FAILURE(waitForBehindAnswers());
  const std::string after = l.agentLog().substr(back);
  EXPECT_FALSE(lab::lastLineWith(after, {"all gateways"})) << l.trail();
  EXPECT_FALSE(lab::lastLineWith(after, {"resetting all WireGuard peers"})) << l.trail();
}

// A failover by name whose probe of gateway 2 is answered only after the pipe's ten seconds
// (its SYNs are dropped until TCP's retry 11 s after the first, 15 s where the retries double
// from the start): the session took the request at once, carries the move out, and kelvoctl
// reports it; the route is on gateway 2 by then.
TEST_F(PathNetns, AFailoverByNameTakenInTimeIsAnsweredWithItsOutcome) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.sharedRoute = true;
  o.failover = lab::kFastFailover;
  for (auto& [key, value] : o.failover) {
    if (key == "gateway_probe_timeout_ms") value = 20000;
    // Gateway 2's next standby probe, which would hold the loop as long, is far off.
    if (key == "standby_gateway_probe_sec") value = 600;
  }
  ASSERT_NO_FATAL_FAILURE(build(o));
  ASSERT_NO_FATAL_FAILURE(startConnected());
  lab::Lab& l = *lab_;
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway1(), "gateway 1"));
  auto probed = lab::Lab::waitFor([&] { return l.probeConnections(2) >= 1; }, kFailoverLimit, "a probe of gateway 2");
  ASSERT_TRUE(probed) << probed.error().message() << "\n" << l.trail();

  ASSERT_TRUE(l.dropTCP(lab::Lab::kGateway2TunnelAddr, lab::Lab::kProbePort, true));
  std::jthread lift([&] {
    std::this_thread::sleep_for(9s);  // between the retries 7 s and 11 s after the first SYN
    (void)l.dropTCP(lab::Lab::kGateway2TunnelAddr, lab::Lab::kProbePort, false);
  });
  const auto asked = std::chrono::steady_clock::now();
  auto run = l.runKelvoctl(KELVOCTL_PATH, {"failover", "gw-2"}, 60s);
  const auto answered = std::chrono::steady_clock::now();
  lift.join();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_GT(answered - asked, ipc::kFailoverTakeLimit) << "answered within the pipe's limit: the case shows nothing";
  ASSERT_NO_FATAL_FAILURE(
      waitForLogLine(0, {"failover to gateway by name", "gateway_id=gw-2", "requested_by=pipe"}, kFailoverLimit));
  EXPECT_EQ(run->exitCode, 0) << "the move happened, and kelvoctl said:\n" << run->out << run->err;
  EXPECT_NE(run->out.find("Failing over to gw-2"), std::string::npos) << run->out << run->err;
  EXPECT_EQ(l.keyCarrying(lab::Lab::kBehindNet), l.gateway2().publicKey) << *l.agentWg("allowed-ips");
}

// The configuration takes gateway 1, which carries the route, away. From the first status
// that lists only the gateways left, the status names the one that now carries the route,
// never the gateway that went; here a heartbeat, which names it too, comes once a minute.
TEST_F(PathNetns, TheStatusNeverNamesAGatewayTheConfigurationRemoved) {
  TORVANE_NETNS_REQUIRE();
  lab::Options o;
  o.sharedRoute = true;
  o.thirdGateway = true;
  o.failover = lab::kFastFailover;
  o.heartbeatIntervalSec = 60;
  ASSERT_NO_FATAL_FAILURE(build(o));
  ASSERT_NO_FATAL_FAILURE(startConnected());
  lab::Lab& l = *lab_;
  ASSERT_NO_FATAL_FAILURE(waitForRouteOn(l, l.gateway1(), "gateway 1"));
  auto named = l.waitForStatus([](const ipc::StatusResult& s) { return s.GatewayID == "gw-1" && s.GatewaysTotal == 3; },
                               kFailoverLimit, "the status to name gateway 1 of three");
  ASSERT_TRUE(named) << named.error().message() << "\n" << l.trail();

  auto config = nlohmann::json::parse(l.configJSON(l.initialLayout()));
  auto without1 = [](nlohmann::json& list) {
    auto isGateway1 = [](const nlohmann::json& g) { return g.value("id", g.value("gateway_id", "")) == "gw-1"; };
    list.erase(std::remove_if(list.begin(), list.end(), isGateway1), list.end());
  };
  without1(config["gateways"]);
  without1(config["service_routes"][0]["gateways"]);
  config["policy_version"] = "lab-without-gw-1";
  l.devcp()->setConfigJSON(config.dump());
  auto subscribed = lab::Lab::waitFor([&] { return l.devcp()->openEventStreams() > 0; }, kConnectLimit,
                                      "the agent to subscribe to devcp's events", 100ms);
  ASSERT_TRUE(subscribed) << subscribed.error().message() << "\n" << l.trail();
  l.devcp()->pushEvents("event: config_changed\ndata: {}\n\n");

  std::optional<ipc::StatusResult> stale;
  ipc::StatusResult seen;
  auto moved = l.waitForStatus(
      [&](const ipc::StatusResult& s) {
        if (std::ranges::any_of(s.Peers, [](const ipc::PeerInfo& p) { return p.ID == "gw-1"; })) return false;
        if (s.GatewayID == "gw-1" && !stale) stale = s;
        return !s.GatewayID.empty() && s.GatewayID != "gw-1";
      },
      kFailoverLimit, "the status to name a gateway left", &seen);
  EXPECT_FALSE(stale) << "named beside the gateways left: " << ipc::marshal(*stale);
  ASSERT_TRUE(moved) << moved.error().message() << "\n" << l.trail();
  const std::string carrier = l.keyCarrying(lab::Lab::kBehindNet);
  EXPECT_EQ(carrier, seen.GatewayID == "gw-2" ? l.gateway2().publicKey : l.gateway3().publicKey)
      << ipc::marshal(seen) << "\n" << *l.agentWg("allowed-ips");
  EXPECT_EQ(seen.GatewaysTotal, 2);
}

}  // namespace
}  // namespace torvane
