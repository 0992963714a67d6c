#include "internal/daemon/status_board.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "internal/base/clock.hpp"

namespace torvane::daemon {
namespace {

struct BoardFixture {
  FakeClock clock;
  ExitState exits;
  EngineRunRefs runRefs;
  DNSState dnsState;
  WebProxySteering webProxy{{.clock = clock, .logger = nullptr, .proxies = nullptr, .trust = nullptr, .probe = {},
                             .handshakes = {}, .runRefs = runRefs}};
  PostureState posture;
  VerificationState verification;
  DevicePolicyStatus policyStatus;
  StatusBoard board{clock, exits, runRefs, dnsState, webProxy, posture, verification, policyStatus};
};

StatusBoard::gatewayFigures someGateways() {
  ipc::PeerInfo peer;
  peer.ID = "gw-1";
  return {1, "gw-1", "eu-west", 53.3, -6.2, 48.8, 2.3, {peer}};
}

// Every writer of live figures runs after reading the device without the board's lock: a stop
// that came in between must keep the stopped engine's empty figures.
TEST(StatusBoardTest, StoppedEngineKeepsItsFigures) {
  struct Case {
    std::string name;
    std::function<void(StatusBoard&)> publish;
  };
  const std::vector<Case> cases = {
      {"initial gateways", [](StatusBoard& b) { (void)b.showConnecting(someGateways()); }},
      {"heartbeat",
       [](StatusBoard& b) {
         StatusBoard::heartbeatFigures f;
         f.gateways = someGateways();
         f.connectionState = "connected";
         f.connected = 1;
         f.isConnected = true;
         f.rxBytes = 10;
         f.txBytes = 20;
         f.latencyMs = 5;
         f.sessionDuration = "42s";
         f.sessionStartTime = 1700000000;
         (void)b.publishHeartbeat(std::move(f));
       }},
      {"roll-up",
       [](StatusBoard& b) {
         b.publishRollUp({"connected", 1, someGateways().peers, "42s", 1700000000, 5, 3, std::nullopt, "gw-1",
                          "eu-west", 53.3, -6.2});
       }},
      {"sampler", [](StatusBoard& b) { b.setTrafficCounters(10, 20); }},
  };
  for (const auto& c : cases) {
    BoardFixture f;
    f.board.markEngineStarted();
    (void)f.board.markEngineStopped();
    c.publish(f.board);
    const ipc::StatusResult s = f.board.snapshot().status;
    EXPECT_EQ(s.ConnectionState, "disconnected") << c.name;
    EXPECT_FALSE(s.Connected) << c.name;
    EXPECT_TRUE(s.Peers.empty()) << c.name;
    EXPECT_EQ(s.GatewayID, "") << c.name;
    EXPECT_EQ(s.RXBytes, 0u) << c.name;
    EXPECT_EQ(s.LatencyMs, 0) << c.name;
    EXPECT_EQ(s.SessionDuration, "") << c.name;
  }
}

// The last error is one slot several overlays share: each may only replace or clear what it owns.
TEST(StatusBoardTest, LastErrorOverlaysLeaveOthersAlone) {
  struct Case {
    std::string name;
    std::string before;
    std::function<void(StatusBoard&)> op;
    std::string want;
  };
  const auto unreachable = [](StatusBoard& b) {
    b.noteControlPlaneUnreachable("control plane unreachable (last heartbeat: none answered yet)");
  };
  const auto established = [](StatusBoard& b) { b.noteSessionEstablished(); };
  const std::vector<Case> cases = {
      {"sign-in clears a revocation", "revoked", [](StatusBoard& b) { b.setAuthOK(true); }, ""},
      {"sign-in keeps an upgrade demand", "upgrade required", [](StatusBoard& b) { b.setAuthOK(true); },
       "upgrade required"},
      {"a failed identity check keeps the error", "revoked", [](StatusBoard& b) { b.setAuthOK(false); }, "revoked"},
      {"a permanent stop keeps a session code", "key_mismatch",
       [](StatusBoard& b) { b.markStoppedByError("agent revoked"); }, "key_mismatch"},
      {"a permanent stop replaces a retry note", "reconnecting (attempt 2)",
       [](StatusBoard& b) { b.markStoppedByError("agent revoked"); }, "agent revoked"},
      {"unreachable fills an empty slot", "", unreachable,
       "control plane unreachable (last heartbeat: none answered yet)"},
      {"unreachable keeps another error", "tls_pins_required", unreachable, "tls_pins_required"},
      {"unreachable keeps an upgrade demand", "upgrade required", unreachable, "upgrade required"},
      {"unreachable replaces a retry note", "reconnecting (attempt 2)", unreachable,
       "control plane unreachable (last heartbeat: none answered yet)"},
      {"unreachable replaces an older text", "load config: open agent.yaml: no such file", unreachable,
       "control plane unreachable (last heartbeat: none answered yet)"},
      {"an established session ends the retry note", "reconnecting (attempt 2)", established, ""},
      {"an established session ends the backoff note", "connection lost, retrying in 4s", established, ""},
      {"an established session keeps a code", "unauthorized", established, "unauthorized"},
      {"a stop ends the backoff note", "connection lost, retrying in 4s",
       [](StatusBoard& b) { (void)b.markEngineStopped(); }, ""},
      {"an ended engine leaves no retry note", "reconnecting (attempt 3)",
       [](StatusBoard& b) { b.markEngineEnded(); }, ""},
      {"a stop keeps a code", "key_mismatch", [](StatusBoard& b) { (void)b.markEngineStopped(); }, "key_mismatch"},
      {"a stop ends the control plane note", "control plane unreachable (last heartbeat: 2026-12-16T10:00:00Z)",
       [](StatusBoard& b) { (void)b.markEngineStopped(); }, ""},
      {"an ended engine ends the control plane note", "control plane unreachable (last heartbeat: none answered yet)",
       [](StatusBoard& b) { b.markEngineEnded(); }, ""},
      {"an ended engine keeps a code", "revoked", [](StatusBoard& b) { b.markEngineEnded(); }, "revoked"},
      {"an established session keeps the control plane note",
       "control plane unreachable (last heartbeat: none answered yet)", established,
       "control plane unreachable (last heartbeat: none answered yet)"},
      {"a reached control plane clears its own note", "control plane unreachable (last heartbeat: none answered yet)",
       [](StatusBoard& b) { b.noteControlPlaneReached("control plane unreachable"); }, ""},
      {"a reached control plane keeps another error", "unauthorized",
       [](StatusBoard& b) { b.noteControlPlaneReached("control plane unreachable"); }, "unauthorized"},
      {"compliant pins clear their own error", "tls_pins_required",
       [](StatusBoard& b) { b.setTrustPolicy(true, true); }, ""},
      {"missing pins keep another error", "revoked", [](StatusBoard& b) { b.setTrustPolicy(true, false); },
       "revoked"},
      {"a user's retry clears a posture violation", "posture_violation",
       [](StatusBoard& b) { b.clearPostureViolation(); }, ""},
      {"a user's retry keeps other errors", "unauthorized", [](StatusBoard& b) { b.clearPostureViolation(); },
       "unauthorized"},
  };
  for (const auto& c : cases) {
    BoardFixture f;
    f.board.setLastError(c.before);
    c.op(f.board);
    EXPECT_EQ(f.board.snapshot().status.LastError, c.want) << c.name;
  }
}

// Every way a tunnel comes down (a run that failed and is retried or given up, a revocation or
// a sign-in required, a stop, the engine ending, a sign-out, another account) takes its
// gateways, their counts, the figures of its session, its address and the verdict on its DNS
// steering out of the status in the same step: none of them may still read as live once the
// tunnel is gone.
TEST(StatusBoardTest, EveryTeardownLeavesNothingOfItsTunnel) {
  struct Case {
    std::string name;
    std::function<void(StatusBoard&)> tearDown;
    std::string state;      // the connection state afterwards; empty: not this step's to set
    std::string lastError;  // afterwards
  };
  const std::vector<Case> cases = {
      {"a retry after a failed run", [](StatusBoard& b) { b.markReconnecting(retryingNote(std::chrono::seconds(2))); },
       "reconnecting", "connection lost, retrying in 2s"},
      {"the retry's next attempt", [](StatusBoard& b) { b.markReconnecting(reconnectingNote(2)); }, "reconnecting",
       "reconnecting (attempt 2)"},
      {"a run that failed for good", [](StatusBoard& b) { b.markStoppedByError("connect blocked"); }, "disconnected",
       "connect blocked"},
      {"a revocation", [](StatusBoard& b) { b.markSignInLost("revoked"); }, "disconnected", "revoked"},
      {"a revocation, then its run ends",
       [](StatusBoard& b) {
         b.markSignInLost("revoked");
         b.markStoppedByError("agent revoked");
       },
       "disconnected", "revoked"},
      {"a sign-in required", [](StatusBoard& b) { b.markSignInLost("login_required"); }, "disconnected",
       "login_required"},
      {"a stop", [](StatusBoard& b) { (void)b.markEngineStopped(); }, "disconnected", ""},
      {"the engine ended", [](StatusBoard& b) { b.markEngineEnded(); }, "disconnected", ""},
      {"a sign-out", [](StatusBoard& b) { b.forgetSignedOutAccount(); }, "", ""},
      {"another account", [](StatusBoard& b) { b.adoptActiveAccount("v9", "100.64.0.9", false, "", "", nullptr); }, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoardFixture f;
    f.board.markEngineStarted();
    StatusBoard::heartbeatFigures live;
    live.gateways = someGateways();
    live.gateways.total = 2;
    ipc::PeerInfo second;
    second.ID = "gw-2";
    live.gateways.peers.push_back(second);
    for (auto& p : live.gateways.peers) p.Status = "connected";
    live.connectionState = "connected";
    live.connected = 2;
    live.isConnected = true;
    live.rxBytes = 10;
    live.txBytes = 20;
    live.latencyMs = 5;
    live.sessionDuration = "1m";
    live.sessionStartTime = 1700000000;
    f.board.noteSignedIn("v1", "100.64.0.2");
    (void)f.board.publishHeartbeat(std::move(live));
    f.exits.markConnected("gw-2", "eu-west", "192.0.2.99");
    f.dnsState.setVerification({"verified", "resolver is the tunnel's", {}}, "2026-12-16T10:00:00Z");
    ASSERT_EQ(f.board.snapshot().status.GatewaysConnected, 2);
    ASSERT_EQ(f.board.snapshot().status.DNSVerificationState, "verified");

    c.tearDown(f.board);
    const ipc::StatusResult s = f.board.snapshot().status;
    SCOPED_TRACE(ipc::marshal(s));
    if (!c.state.empty()) {
      EXPECT_EQ(s.ConnectionState, c.state);
    }
    EXPECT_EQ(s.LastError, c.lastError);
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.GatewaysTotal, 0);
    EXPECT_EQ(s.GatewaysConnected, 0);
    EXPECT_EQ(s.GatewayID, "");
    EXPECT_EQ(s.GatewayRegion, "");
    EXPECT_TRUE(s.Peers.empty());
    EXPECT_EQ(s.ExitNodeID, "");
    EXPECT_EQ(s.ExitNodeStatus, "");
    EXPECT_EQ(s.SessionDuration, "");
    EXPECT_EQ(s.SessionStartTime, 0);
    EXPECT_EQ(s.RXBytes, 0u);
    EXPECT_EQ(s.LatencyMs, 0);
    // Another account brings its own address, which its next connection will use.
    EXPECT_EQ(s.TunnelIP, c.name == "another account" ? "100.64.0.9" : "");
    EXPECT_EQ(s.DNSVerificationState, "");
    EXPECT_EQ(s.DNSVerificationCheckedAt, "");
  }
}

// A verdict speaks of the connection it verified: once that connection's account is signed out
// or another account takes over, no verdict shows until the next one is verified, and that
// one is verified afresh. A kill switch a leak still holds up keeps showing as failed closed.
TEST(StatusBoardTest, AGoneAccountLeavesNoVerdict) {
  struct Case {
    std::string name;
    std::function<void(StatusBoard&)> leave;
  };
  const std::vector<Case> cases = {
      {"sign-out", [](StatusBoard& b) { b.forgetSignedOutAccount(); }},
      {"the last account removed", [](StatusBoard& b) { b.adoptActiveAccount("", "", false, "", "", nullptr); }},
      {"another account", [](StatusBoard& b) { b.adoptActiveAccount("v9", "100.64.0.9", false, "", "", nullptr); }},
  };
  for (const auto& c : cases) {
    for (const bool leaking : {false, true}) {
      SCOPED_TRACE(c.name + (leaking ? ", failed closed" : ""));
      BoardFixture f;
      f.board.markEngineStarted();
      f.board.publishRollUp(
          {"connected", 1, someGateways().peers, "1s", 1700000000, 5, 0, std::nullopt, "gw-1", "eu-west", 53.3, -6.2});
      const std::optional<std::string> key = f.board.claimVerification();
      ASSERT_TRUE(key);
      if (leaking) f.verification.engageFailClosed();
      f.verification.record(!leaking, leaking ? std::vector<std::string>{"route: leak"} : std::vector<std::string>{},
                            leaking, "2026-12-16T10:00:00Z");
      ASSERT_FALSE(f.board.snapshot().status.ComplianceState.empty());

      c.leave(f.board);
      const ipc::StatusResult s = f.board.snapshot().status;
      EXPECT_EQ(s.ComplianceState, "");
      EXPECT_EQ(s.LastVerifiedAt, "");
      EXPECT_TRUE(s.VerificationIssues.empty());
      EXPECT_EQ(s.FailClosed, leaking);
      EXPECT_TRUE(f.verification.verificationPending(*key)) << "the next connection is verified afresh";
    }
  }
}

// Each engine run brings up its own tunnel: a reconnect, a replaced engine or another account
// that reaches the same connected situation is verified again, not taken as verified by the
// run before.
TEST(StatusBoardTest, EveryRunVerifiesItsOwnSituation) {
  BoardFixture f;
  const auto connect = [&f] {
    f.board.markEngineStarted();
    f.board.publishRollUp(
        {"connected", 1, someGateways().peers, "1s", 1700000000, 5, 0, std::nullopt, "gw-1", "eu-west", 53.3, -6.2});
  };
  connect();
  ASSERT_TRUE(f.board.verificationDue());
  const std::optional<std::string> first = f.board.claimVerification();
  ASSERT_TRUE(first);
  EXPECT_FALSE(f.board.verificationDue()) << "the same run verifies a situation once";
  EXPECT_FALSE(f.board.claimVerification());

  f.board.resetForNewRun();
  connect();
  EXPECT_TRUE(f.board.verificationDue()) << "a new run in the same situation";
  EXPECT_EQ(f.board.claimVerification(), first);
}

// The status says what its compliance rests on: the local checks until the control plane's
// first verdict, that verdict from then on (a later collection changes only the checks), and
// nothing again once the account is gone.
TEST(StatusBoardTest, PostureComplianceNamesItsBasis) {
  BoardFixture f;
  const auto status = [&f] { return f.board.snapshot().status; };
  EXPECT_EQ(status().PostureVerdictSource, "");

  f.posture.applyCollection(30, false, {});
  EXPECT_EQ(status().PostureVerdictSource, "local");
  EXPECT_FALSE(status().PostureCompliant);

  f.posture.markVerdictApplied();
  (void)f.board.clearPostureEnforcement(true, false);
  EXPECT_EQ(status().PostureVerdictSource, "control_plane");
  EXPECT_TRUE(status().PostureCompliant);

  f.posture.applyCollection(30, false, {});
  EXPECT_EQ(status().PostureVerdictSource, "control_plane");
  EXPECT_TRUE(status().PostureCompliant);
  EXPECT_EQ(status().PostureScore, 30);

  f.board.forgetSignedOutAccount();
  EXPECT_EQ(status().PostureVerdictSource, "");
  f.posture.applyCollection(100, true, {});
  EXPECT_EQ(status().PostureVerdictSource, "local");
}

TEST(StatusBoardTest, RecoveryRestartsKeepTheirCooldown) {
  BoardFixture f;
  const TimePoint first = f.clock.now();
  EXPECT_FALSE(f.board.claimRecoveryRestart(first, std::chrono::minutes(10)));
  EXPECT_EQ(f.board.claimRecoveryRestart(first + std::chrono::minutes(9), std::chrono::minutes(10)), first);
  EXPECT_FALSE(f.board.claimRecoveryRestart(first + std::chrono::minutes(10), std::chrono::minutes(10)));
}

}  // namespace
}  // namespace torvane::daemon
