// The engine's life: backoff of failed runs on the fake clock, permanent failures, policy
// refusals, the kill switch across stops and restarts, and the recovery restart's cooldown.
#include <gtest/gtest.h>

#include "internal/auth/exchanges.hpp"
#include "internal/daemon/test_support.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::eventually;
using testing::RuntimeFixture;

class EngineTest : public RuntimeFixture {
 protected:
  std::shared_ptr<testing::FakeSessionLoop> session = std::make_shared<testing::FakeSessionLoop>();
  // No enrolment or OIDC token from the environment.
  ScopedOverride<std::string(const char*)> envHook{auth::getenvHook, [](const char*) { return std::string(); }};
  std::shared_ptr<Runtime> rt;
  std::pair<Context, CancelFunc> daemonCtx = withCancel(Context::background());

  void SetUp() override {
    RuntimeFixture::SetUp();
    Services s = services();
    s.engine = nullptr;  // the Runtime's own engine
    s.session = session;
    writeConfig();
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
    access(rt).setParentContext(daemonCtx.first);
  }
  void TearDown() override {
    daemonCtx.second();
    if (rt) {
      access(rt).stopEngineInternal();
      EXPECT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
      rt->Wait();
    }
  }

  ipc::StatusResult snap() { return rt->Snapshot(); }
  size_t logCount(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  void setPolicy(const std::string& killSwitchValue, const std::string& disableDisconnect = "",
                 const std::string& autoConnect = "") {
    auto p = std::make_shared<api::DevicePolicy>();
    p->KillSwitch = killSwitchValue;
    p->DisableDisconnect = disableDisconnect;
    p->AutoConnect = autoConnect;
    testing::RuntimeTestAccess::Locked r(*rt);
    r.devicePolicy = p;
  }
};

TEST_F(EngineTest, FailedSetupRetriesWithDoublingDelayUpToOneMinute) {
  // An accounts index that cannot be parsed fails every run before anything else is tried.
  ASSERT_TRUE(files::mkdirAll(stateDir).has_value());
  ASSERT_TRUE(files::writeAtomic(files::joinPath(stateDir, "accounts.json"), "{not json").has_value());
  rt->StartEngine();

  const std::vector<std::string> delays = {"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"};
  Duration wait = std::chrono::seconds(2);
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    const std::string retry = "connection lost, retrying in " + delays[i];
    ASSERT_TRUE(eventually([&] { return snap().LastError == retry && clock.pending() > 0; }))
        << "last_error: " << snap().LastError;
    EXPECT_EQ(snap().ConnectionState, "reconnecting");
    EXPECT_EQ(logCount("backoff=" + delays[i] + " "), delays[i] == "1m0s" ? i - 4 : 1);
    // Nothing happens until the whole delay has passed.
    clock.advance(wait - std::chrono::milliseconds(1));
    EXPECT_EQ(logCount("runMain starting"), i + 1);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return logCount("runMain starting") == i + 2; }));
    EXPECT_TRUE(lines->contains("attempt=" + std::to_string(i + 2)));
    wait = std::min(wait * 2, Duration(std::chrono::seconds(60)));
  }
  EXPECT_EQ(logCount("runMain failed with permanent error"), 0u);
}

// A broken agent.yaml is no passing fault: the status names it, and the engine runs again only
// once the file has changed, whatever time passes meanwhile.
TEST_F(EngineTest, ABrokenConfigurationWaitsForTheFileToChange) {
  ASSERT_TRUE(files::writeAtomic(cfgPath, "state_dir: [unclosed\n").has_value());
  rt->StartEngine();
  const auto waitingWith = [&](const std::string& prefix) {
    return eventually([&] {
      const auto s = snap();
      return s.LastError.starts_with(prefix) && s.ConnectionState == "reconnecting" && clock.pending() > 0;
    });
  };
  ASSERT_TRUE(waitingWith("load config: parse config: ")) << "last_error: " << snap().LastError;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));
    clock.advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(logCount("runMain starting"), 1u) << "the same broken file is not loaded again";
  EXPECT_EQ(logCount("will retry"), 0u);

  // Another broken text is a change: it is tried, and waited on in turn.
  ASSERT_TRUE(files::writeAtomic(cfgPath, "wg: tvn0\n").has_value());
  ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));
  clock.advance(kConfigChangePoll);
  ASSERT_TRUE(eventually([&] { return logCount("runMain starting") == 2; }));
  ASSERT_TRUE(waitingWith("load config: parse config: ")) << "last_error: " << snap().LastError;
  EXPECT_NE(snap().LastError.find("wg"), std::string::npos) << snap().LastError;

  // The mended file runs at once; here it finds nobody signed in, which ends the engine.
  writeConfig();
  ASSERT_TRUE(eventually([&] { return clock.pending() > 0; }));
  clock.advance(kConfigChangePoll);
  ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
  EXPECT_EQ(logCount("runMain starting"), 3u);
  EXPECT_EQ(snap().LastError, "login_required");
}

// The user's connect reports a broken agent.yaml itself rather than claiming success for an
// engine that cannot run; the status says the same.
TEST_F(EngineTest, TheUsersConnectReportsABrokenConfiguration) {
  ASSERT_TRUE(files::writeAtomic(cfgPath, "state_dir: [unclosed\n").has_value());
  auto connect = rt->StartEngineUser();
  ASSERT_FALSE(connect);
  EXPECT_TRUE(errors::is(connect.error(), config::ErrConfigParse)) << connect.error().message();
  EXPECT_TRUE(connect.error().message().starts_with("load config: parse config: ")) << connect.error().message();
  EXPECT_EQ(snap().LastError, connect.error().message());
  EXPECT_EQ(logCount("starting engine task"), 0u);

  writeConfig();
  ASSERT_TRUE(rt->StartEngineUser());
  ASSERT_TRUE(eventually([&] { return logCount("runMain starting") == 1; }));
}

TEST_F(EngineTest, NoStoredIdentityEndsTheEngineForGood) {
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return logCount("runMain failed with permanent error, not retrying") == 1; }));
  // Waiting for a sign-in is the normal state of a fresh install, not a fault.
  for (const auto& l : lines->lines()) {
    if (l.find("not retrying") != std::string::npos) {
      EXPECT_NE(l.find(" INFO "), std::string::npos) << l;
    }
  }
  ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
  auto s = snap();
  EXPECT_EQ(s.LastError, "login_required");
  EXPECT_EQ(s.ConnectionState, "disconnected");
  EXPECT_EQ(s.AgentStatus, "offline");
  EXPECT_TRUE(access(rt).engineIdle());
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(logCount("runMain starting"), 1u);
  EXPECT_EQ(session->entered, 0);
}

// The spacing of the stale-connection actions belongs to one engine run: a new attempt may act
// on a stale connection at once.
TEST_F(EngineTest, AFreshAttemptForgetsTheLastStaleConnectionAction) {
  access(rt).setLastStaleReload(clock.now());
  rt->StartEngine();
  EXPECT_EQ(access(rt).lastStaleReload(), TimePoint{});
  ASSERT_TRUE(eventually([&] { return logCount("runMain failed with permanent error, not retrying") == 1; }));
  ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
}

// A stopped tunnel shows none of the figures of the session that ran on it.
TEST_F(EngineTest, AStoppedEngineLeavesNoSessionFigures) {
  {
    auto l = access(rt).locked();
    l.engineRunning = true;
    l.status.ConnectionState = "connected";
    l.status.RXBytes = 1000;
    l.status.TXBytes = 2000;
    l.status.LatencyMs = 1;
    l.status.SessionDuration = "3m";
    l.status.SessionStartTime = 1700000000;
  }
  access(rt).stopEngineInternal();
  const auto s = snap();
  EXPECT_EQ(s.ConnectionState, "disconnected");
  EXPECT_EQ(s.RXBytes, 0u);
  EXPECT_EQ(s.TXBytes, 0u);
  EXPECT_EQ(s.LatencyMs, 0);
  EXPECT_EQ(s.SessionDuration, "");
  EXPECT_EQ(s.SessionStartTime, 0);
}

TEST_F(EngineTest, PermanentErrorsAreRecognisedByTheirText) {
  struct Case {
    std::optional<Error> err;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {Error("not logged in: please complete login before connecting"), true},
      {Error("login required: refresh token rejected: server returned 401: x"), true},
      {wrap("session", ErrAgentRevoked), true},
      {Error("initial config fetch: server returned 403: agent REVOKED"), true},
      {Error("posture_violation"), true},
      {Error("posture_quarantine"), true},
      {Error("status key_mismatch"), true},
      {Error("local public key does not match registered key: run 'kelvoctl login' to re-register"), true},
      {Error("access token expired and no refresh token; run login"), true},
      {Error("access token expired"), false},
      {Error("identity check failed: agent identity endpoint unavailable"), false},
      {Error("wg setup: operation not permitted"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPermanentError(c.err), c.permanent) << (c.err ? c.err->message() : "no error");
  }
}

TEST_F(EngineTest, PolicyRefusesTheUsersConnectAndDisconnect) {
  setPolicy("", "enforce_on", "enforce_off");
  auto connect = rt->StartEngineUser();
  ASSERT_FALSE(connect);
  EXPECT_TRUE(errors::is(connect.error(), ErrConnectBlocked));
  EXPECT_EQ(logCount("runMain starting"), 0u);

  auto disconnect = rt->StopEngine(true);
  ASSERT_FALSE(disconnect);
  EXPECT_TRUE(errors::is(disconnect.error(), ErrDisconnectBlocked));
  EXPECT_FALSE(rt->UserDisconnected());
  EXPECT_TRUE(rt->DisconnectBlockedByPolicy());
  // A sign-out's stop is not the user's and is carried out.
  EXPECT_TRUE(rt->StopEngine(false));
  EXPECT_TRUE(lines->contains("engine stopped, status set to disconnected"));
}

TEST_F(EngineTest, AUsersConnectClearsAPostureBlockThatStopsOtherStarts) {
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.posture.AccessDenied = true;
    r.posture.AccessDenial = ipc::AccessDenialInfo{};
    r.posture.AccessDenial->Reason = "posture_violation";
    r.status.LastError = "posture_violation";
  }
  rt->StartEngine();
  EXPECT_TRUE(lines->contains("engine start blocked by posture enforcement"));
  EXPECT_EQ(logCount("runMain starting"), 0u);

  ASSERT_TRUE(rt->StartEngineUser());
  ASSERT_TRUE(eventually([&] { return logCount("runMain starting") == 1; }));
  auto s = snap();
  EXPECT_FALSE(s.AccessDenied);
  EXPECT_FALSE(s.AccessDenial.has_value());
}

TEST_F(EngineTest, ReloadTakesOverTheActiveAccountAndItsTamperSetting) {
  state::AgentState st;
  st.AgentID = "agent-2";
  st.AccessToken = "token";
  st.PolicyVersion = "v9";
  st.TunnelCIDR = "100.64.0.7/32";
  st.ExitNodeEnabled = true;
  st.SelectedExitNodeID = "gw-exit";
  st.DevicePolicy = state::CachedDevicePolicy{"enforce_on", "", "", "enforce_on", ""};
  writeState(st);
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    r.status.LastError = "revoked";
    r.status.GatewayID = "gw-old";
    r.userDisconnected = true;
  }
  tamper->offer(true);
  ASSERT_TRUE(rt->ReloadFromActiveState());
  auto s = snap();
  EXPECT_EQ(s.PolicyVersion, "v9");
  EXPECT_EQ(s.TunnelIP, "100.64.0.7");
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.GatewayID, "");
  EXPECT_TRUE(s.ExitNodeEnabled);
  EXPECT_EQ(s.SelectedExitNodeID, "gw-exit");
  EXPECT_EQ(s.EnforcedKillSwitch, "enforce_on");
  EXPECT_FALSE(rt->UserDisconnected());
  EXPECT_TRUE(rt->AuthOK());
  // The new account's policy has no tamper protection: the service accepts stops again.
  EXPECT_EQ(tamper->take(), std::optional<bool>(false));
}

TEST_F(EngineTest, KillSwitchStaysRaisedAcrossRestartsWhilePolicyEnforcesIt) {
  struct Case {
    std::string name;
    std::string policy;
    std::function<void(Runtime&)> action;
    bool raisedAfter;
  };
  const std::vector<Case> cases = {
      {"restart, enforced", "enforce_on", [](Runtime& r) { r.RestartEngine(); }, true},
      {"teardown, enforced", "enforce_on", [](Runtime& r) { testing::RuntimeTestAccess(r).stopEngineInternal(); }, true},
      {"sign-out stop, enforced", "enforce_on", [](Runtime& r) { (void)r.StopEngine(false); }, true},
      {"sign-out, enforced", "enforce_on",
       [](Runtime& r) {
         (void)r.StopEngine(false);
         r.ResetForLogout();
       },
       false},
      {"user disconnect, enforced", "enforce_on", [](Runtime& r) { (void)r.StopEngine(true); }, false},
      {"restart, not enforced", "", [](Runtime& r) { r.RestartEngine(); }, false},
      {"restart, enforced off", "enforce_off", [](Runtime& r) { r.RestartEngine(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setPolicy(c.policy);
    killSwitch->enabled = true;
    c.action(*rt);
    EXPECT_EQ(killSwitch->IsEnabled(), c.raisedAfter);
    access(rt).stopEngineInternal();
    ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
  }
}

TEST_F(EngineTest, RecoveryRestartsAreRateLimited) {
  EXPECT_TRUE(access(rt).requestRecoveryRestart("network changed"));
  ASSERT_TRUE(eventually([&] { return lines->contains("engine restart skipped, engine no longer running"); }));
  clock.advance(std::chrono::minutes(9));
  EXPECT_FALSE(access(rt).requestRecoveryRestart("network changed again"));
  EXPECT_TRUE(lines->contains("engine restart suppressed by cooldown"));
  clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(access(rt).requestRecoveryRestart("still broken"));
  ASSERT_TRUE(eventually([&] { return logCount("engine restart skipped") == 2; }));
}

}  // namespace
}  // namespace torvane::daemon
