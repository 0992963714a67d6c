// The exit-node handlers through the pipe: the optional exit policy's choice recorded,
// stored, re-applied and kicked, with the kick's datagrams caught before they leave.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/daemon/exit_kick.hpp"
#include "internal/daemon/pipe_fixture.hpp"

namespace torvane::daemon {
namespace {

using torvane::testing::eventually;

api::PeerConfig gateway(std::string id, std::string tunnel, bool capable = false, bool enabled = false) {
  api::PeerConfig p;
  p.ID = std::move(id);
  p.TunnelAddress = std::move(tunnel);
  p.ExitCapable = capable;
  p.ExitEnabled = enabled;
  return p;
}

std::shared_ptr<api::ConfigResponse> offering(std::vector<api::PeerConfig> exits, std::vector<api::PeerConfig> peers = {},
                                              std::string selectionMode = "") {
  auto cfg = std::make_shared<api::ConfigResponse>();
  cfg->Peers = std::move(peers);
  if (!exits.empty() || !selectionMode.empty()) {
    cfg->Exit = std::make_shared<api::ExitConfig>();
    cfg->Exit->Mode = "optional";
    cfg->Exit->SelectionMode = std::move(selectionMode);
    cfg->Exit->Gateways = std::move(exits);
  }
  return cfg;
}

class ExitNodeTest : public testing::PipeDaemonFixture {
 protected:
  std::mutex kickMu;
  std::vector<std::string> kicks;
  ScopedOverride<Status(const std::string&, int)> kickHook{exitKickSendHook, [this](const std::string& ip, int port) {
                                                              std::lock_guard lock(kickMu);
                                                              kicks.push_back(ip + ":" + std::to_string(port));
                                                              return ok();
                                                            }};
  // The probe would reach for the internet: it answers at once here.
  ScopedOverride<bool()> probe{exitProbeFn, [] { return true; }};

  void SetUp() override {
    testing::PipeDaemonFixture::SetUp();
    ASSERT_FALSE(enrol().empty());
    // Without tunnel addresses: no kick task starts.
    offer(offering({gateway("gw-a", ""), gateway("gw-b", "")}));
  }

  void TearDown() override {
    // No kick may outlive the hook that keeps its datagrams in the test.
    auto count = [&](std::string_view needle) {
      size_t n = 0;
      for (const auto& l : lines->lines()) n += l.find(needle) != std::string::npos;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return count("forcing WireGuard handshake") == count("handshake initiation complete"); }));
    testing::PipeDaemonFixture::TearDown();
  }

  // The connected engine run as if it had applied cfg under mode.
  void offer(std::shared_ptr<const api::ConfigResponse> cfg, std::string mode = "optional") {
    testing::RuntimeTestAccess::Locked r(rt());
    r.exitNodeMode = std::move(mode);
    r.lastAPIConfig = std::move(cfg);
    r.engineRunning = true;
    r.selectedExitNodeID.clear();
    r.exitNodeEnabled = false;
    r.exitSelectionAuto = false;
  }
  struct choice {
    bool enabled;
    std::string selected;
    bool autoSelected;
    bool operator==(const choice&) const = default;
  };
  choice inRuntime() {
    testing::RuntimeTestAccess::Locked r(rt());
    return {r.exitNodeEnabled, r.selectedExitNodeID, r.exitSelectionAuto};
  }
  choice inState() {
    state::AgentState st = stored();
    return {st.ExitNodeEnabled, st.SelectedExitNodeID, st.ExitSelectionAuto};
  }
  std::string exitStatus() { return rt().Snapshot().ExitNodeStatus; }
  size_t kickCount() {
    std::lock_guard lock(kickMu);
    return kicks.size();
  }
};

TEST_F(ExitNodeTest, OnlyTheOptionalModeLetsTheUserChoose) {
  for (std::string mode : {"", "require"}) {
    SCOPED_TRACE(mode);
    offer(offering({gateway("gw-a", "10.100.3.7")}), mode);
    auto on = client->SetExitNodeEnabled(bg, true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message(), "exit node toggle only available in optional mode (current: " + mode + ")");
    auto pick = client->SelectExitNode(bg, "gw-a");
    ASSERT_FALSE(pick);
    EXPECT_EQ(pick.error().message(), "exit node selection only available in optional mode (current: " + mode + ")");
    EXPECT_EQ(inRuntime(), (choice{false, "", false}));
    EXPECT_EQ(inState(), (choice{false, "", false}));
  }
}

TEST_F(ExitNodeTest, EnablingPicksAnExitGatewayWhenNoneIsSelected) {
  struct Case {
    std::string name;
    std::shared_ptr<api::ConfigResponse> cfg;
    choice want;
    // After "connecting", the re-apply decides: the exit section's gateway is routed, an
    // empty choice is switched off, and without an exit section nothing changes.
    std::string status;
  };
  const std::vector<Case> cases = {
      {"first offered exit gateway", offering({gateway("x", "", true, false), gateway("y", "")}), {true, "y", true},
       "connected"},
      {"exit-enabled peer", offering({}, {gateway("p1", ""), gateway("p2", "", true, true)}), {true, "p2", true},
       "connecting"},
      {"specific selection is the user's", offering({gateway("y", "")}, {}, "specific"), {true, "y", false},
       "connected"},
      {"nothing to pick", offering({gateway("x", "", true, false)}), {true, "", false}, "disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.cfg);
    ASSERT_TRUE(client->SetExitNodeEnabled(bg, true));
    EXPECT_EQ(inRuntime(), c.want);
    EXPECT_EQ(inState(), c.want);
    EXPECT_EQ(exitStatus(), c.status);
  }
  // A selection already made stays, with its flag.
  offer(offering({gateway("y", ""), gateway("z", "")}));
  ASSERT_TRUE(client->SelectExitNode(bg, "z"));
  ASSERT_TRUE(client->SetExitNodeEnabled(bg, true));
  EXPECT_EQ(inRuntime(), (choice{true, "z", false}));
}

TEST_F(ExitNodeTest, DisablingClearsTheChoiceAndSettlesToDisabled) {
  ASSERT_TRUE(client->SelectExitNode(bg, "gw-a"));
  ASSERT_TRUE(client->SetExitNodeEnabled(bg, false));
  EXPECT_EQ(inRuntime(), (choice{false, "", false}));
  EXPECT_EQ(inState(), (choice{false, "", false}));
  EXPECT_TRUE(eventually([&] { return exitStatus() == "disabled"; }));

  // An empty selection clears the choice but keeps the switch.
  ASSERT_TRUE(client->SetExitNodeEnabled(bg, true));
  ASSERT_TRUE(client->SelectExitNode(bg, ""));
  EXPECT_EQ(inRuntime(), (choice{true, "", false}));
  EXPECT_EQ(inState(), (choice{true, "", false}));
  EXPECT_TRUE(eventually([&] { return exitStatus() == "disabled"; }));
}

TEST_F(ExitNodeTest, ASelectionIsStoredAndKicksTheHandshakeThroughTheTunnel) {
  offer(offering({gateway("gw-a", "10.100.3.7/32"), gateway("gw-b", "10.100.3.8")}));
  ASSERT_TRUE(client->SelectExitNode(bg, "gw-a"));
  EXPECT_EQ(inRuntime(), (choice{true, "gw-a", false}));
  EXPECT_EQ(inState(), (choice{true, "gw-a", false}));
  EXPECT_EQ(exitStatus(), "connected");  // the re-apply routed the chosen gateway
  ASSERT_TRUE(eventually([&] { return lines->contains("handshake initiation complete"); }));
  std::lock_guard lock(kickMu);
  EXPECT_EQ(kicks, std::vector<std::string>(kExitKickAttempts, "10.100.3.7:1"));
}

TEST_F(ExitNodeTest, AnIDThePolicyDoesNotOfferIsRefusedAndNothingStored) {
  offer(offering({gateway("gw-a", "10.100.3.7"), gateway("gw-off", "10.100.3.9", true, false)},
                 {gateway("plain-peer", "10.100.3.10")}));
  for (std::string id : {"nope", "gw-off", "plain-peer"}) {
    auto st = client->SelectExitNode(bg, id);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message(), "exit node \"" + id + "\" is not offered by the exit policy");
    EXPECT_EQ(inRuntime(), (choice{false, "", false}));
    EXPECT_EQ(inState(), (choice{false, "", false}));
  }
  EXPECT_EQ(kickCount(), 0u);
}

TEST_F(ExitNodeTest, AFailedReapplyKeepsTheChoiceAndStartsNoTask) {
  {
    testing::RuntimeTestAccess::Locked r(rt());
    r.engineRunning = false;
  }
  auto st = client->SelectExitNode(bg, "gw-b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "engine not running");
  EXPECT_EQ(inRuntime(), (choice{true, "gw-b", false}));
  EXPECT_EQ(inState(), (choice{true, "gw-b", false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kickCount(), 0u);
}

TEST_F(ExitNodeTest, OneExitNodeRequestAtATime) {
  ASSERT_TRUE(acc().tryHoldExitNodeOp());
  auto on = client->SetExitNodeEnabled(bg, true);
  auto pick = client->SelectExitNode(bg, "gw-a");
  acc().releaseExitNodeOp();
  ASSERT_FALSE(on);
  ASSERT_FALSE(pick);
  EXPECT_EQ(on.error().message(), "exit node operation already in progress");
  EXPECT_EQ(pick.error().message(), "exit node operation already in progress");
  EXPECT_EQ(inRuntime(), (choice{false, "", false}));
}

TEST(ExitKick, TargetsAndHandshakeReport) {
  struct Case {
    std::string tunnel;
    std::vector<std::string> allowed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.100.3.7/32", {}, "10.100.3.7"},
      {"", {"0.0.0.0/0", "10.100.3.7/32"}, "10.100.3.7"},
      {"", {"::ffff:10.100.3.7/128"}, "10.100.3.7"},
      {"", {"0.0.0.0/0", "10.101.3.7/32"}, ""},
      {"gw.internal", {}, "gw.internal"},
  };
  for (const auto& c : cases) {
    api::PeerConfig gw;
    gw.TunnelAddress = c.tunnel;
    gw.AllowedIPs = c.allowed;
    EXPECT_EQ(exitTunnelIPOf(gw), c.want) << c.tunnel;
  }

  auto mem = std::make_shared<log::MemoryWriter>();
  auto lg = std::make_shared<log::Logger>(log::kDebug, mem);
  const TimePoint now = systemClock().now();
  std::vector<wg::Peer> peers(3);
  peers[0] = {"AAAAAAAAfresh", "", {"10.100.3.7/32"}, now - std::chrono::seconds(179), 0, 0};
  peers[1] = {"BBBBBBBBstale", "", {"10.100.3.7"}, now - std::chrono::seconds(180), 0, 0};
  peers[2] = {"CCCCCCCCnever", "192.0.2.1:51820", {"10.100.3.7/32"}, TimePoint{}, 0, 0};
  reportExitHandshake(lg, peers, "10.100.3.7", "gw-a", now);
  auto got = mem->lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("peer_pubkey=AAAAAAAA..."), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("handshake_ok=true"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("handshake_ok=false"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("exit node has NO handshake yet"), std::string::npos) << got[2];
}

}  // namespace
}  // namespace torvane::daemon
