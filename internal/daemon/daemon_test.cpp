#include "internal/daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/daemon/hosted.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::CallLog;
using testing::RuntimeFixture;

using torvane::testing::eventually;

// An engine whose teardown runs a step the test chooses.
class ScriptedEngine final : public Engine {
 public:
  ScriptedEngine(std::shared_ptr<CallLog> log, std::function<void()> onStop)
      : log_(std::move(log)), onStop_(std::move(onStop)) {}
  void StartEngine() override { log_->add("engine.start"); }
  void stopEngineInternal() override {
    log_->add("engine.stop");
    if (onStop_) onStop_();
  }
  void evaluateExitHealth() override {}
  void evaluateExitFailover(TimePoint) override {}

 private:
  std::shared_ptr<CallLog> log_;
  std::function<void()> onStop_;
};

state::AgentState stateWithKillSwitch(const std::string& value) {
  state::AgentState st;
  st.AgentID = "agent-1";
  state::CachedDevicePolicy policy;
  policy.KillSwitch = value;
  st.DevicePolicy = policy;
  return st;
}

class DaemonTest : public RuntimeFixture {
 protected:
  std::shared_ptr<Engine> engineForRun = engine;
  // The Runtime builds its own kill switch (over the firewall hooks a test replaces).
  bool ownKillSwitch = false;
  // Whether the computer has a usable network, as the Farway route upkeep reads it.
  std::atomic<bool> networkUsable{true};
  std::shared_ptr<Daemon> d = New(
      cfgPath, logger,
      [this] {
        Services s = services();
        s.engine = engineForRun;
        if (ownKillSwitch) s.killSwitch = nullptr;
        return s;
      },
      clock, [this] { return networkUsable.load(); });
  std::pair<Context, CancelFunc> run = withCancel(Context::background());
  std::thread runner;
  std::optional<Status> result;
  std::atomic<int> servers{0};

  void TearDown() override {
    run.second();
    if (runner.joinable()) runner.join();
    RuntimeFixture::TearDown();
  }

  // A start function that records its calls and reports an access decision as the real
  // server does while it starts.
  StartIPCFunc recordingServer(std::optional<Error> failWith = std::nullopt) {
    return [this, failWith](log::LoggerPtr, Daemon& handler) -> Result<StopIPCFunc> {
      const int n = ++servers;
      calls->add("ipc.start" + std::to_string(n));
      handler.SetIPCStatus(!handler.ManagedMode(), handler.ManagedMode() ? "managed mode" : "");
      if (failWith) return fail(*failWith);
      return StopIPCFunc([this, n]() -> Status {
        calls->add("ipc.stop" + std::to_string(n));
        return ok();
      });
    };
  }

  void startRun(StartIPCFunc start) {
    runner = std::thread([this, start] { result = d->RunWithIPC(run.first, start); });
    ASSERT_TRUE(eventually([&] { return lines->contains("daemon running"); }));
    ASSERT_TRUE(eventually([&] { return posture->collections.load() >= 1; }));
  }
  void stopRun() {
    run.second();
    runner.join();
  }
};

TEST_F(DaemonTest, IPCFailureReturnsTheErrorAndNeverStartsTheRuntime) {
  writeConfig();
  auto st = d->RunWithIPC(run.first, recordingServer(Error("listen on pipe: access denied")),
                          [this] { calls->add("serving"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen on pipe: access denied");
  EXPECT_EQ(calls->count("serving"), 0u) << "announced a pipe that never listened";
  EXPECT_TRUE(lines->contains("IPC server failed to start"));
  ASSERT_NE(d->runtime(), nullptr);  // built (its services cleaned up), but not started
  EXPECT_EQ(d->runtime()->Snapshot().ConnectionState, "");
  EXPECT_EQ(posture->collections.load(), 0);
  EXPECT_EQ(calls->count("dns.clearExit"), 0u);
  EXPECT_FALSE(lines->contains("daemon running"));
}

TEST_F(DaemonTest, RunsUntilTheContextEndsAndClosesThePipeBeforeTheEngine) {
  writeConfig("security:\n  managed_mode: true\n  tls_pins: [\"sha256/x\"]\n");
  startRun(recordingServer());
  auto snap = d->GetStatus();
  EXPECT_FALSE(snap.UserIPCAvailable);  // reported while the server started, kept by Start
  EXPECT_EQ(snap.UserIPCReason, "managed mode");
  EXPECT_EQ(snap.ConnectionState, "disconnected");

  stopRun();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_LT(calls->index("ipc.stop1"), calls->index("engine.stop"));
  EXPECT_EQ(calls->count("ipc.stop1"), 1u);
  EXPECT_EQ(clock.pending(), 0u);  // the sampler and the posture task have ended
  for (const char* line : {"daemon starting", "starting IPC server", "IPC server started successfully",
                           "daemon running", "daemon stopping"}) {
    EXPECT_TRUE(lines->contains(line)) << line;
  }
  EXPECT_TRUE(lines->contains("reason=\"context canceled\""));
}

// Inside a running agent an enforced switch stays up across the engine's stops; the agent's
// own end takes it down, after the engine and every task have ended.
TEST_F(DaemonTest, TheAgentsEndLowersAKillSwitchThePolicyEnforces) {
  writeConfig();
  writeState(stateWithKillSwitch("enforce_on"));
  startRun(recordingServer());
  ASSERT_TRUE(eventually([&] { return killSwitch->IsEnabled(); })) << "raised from the cached policy";
  stopRun();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_FALSE(killSwitch->IsEnabled()) << "the switch outlived the agent";
  EXPECT_GT(calls->index("killswitch.disable"), calls->index("engine.stop"));
  EXPECT_TRUE(lines->contains("disabling kill switch on agent shutdown"));
}

// An agent ended for an upgrade leaves an enforced switch to the program that replaces it,
// as a crash would; a switch the policy does not enforce comes down all the same.
TEST_F(DaemonTest, AnAgentEndedForItsReplacementLeavesAnEnforcedSwitchRaised) {
  writeConfig();
  writeState(stateWithKillSwitch("enforce_on"));
  startRun(recordingServer());
  ASSERT_TRUE(eventually([&] { return killSwitch->IsEnabled(); })) << "raised from the cached policy";
  d->KeepEnforcedKillSwitchAtEnd();
  stopRun();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_TRUE(killSwitch->IsEnabled()) << "the replaced agent took the enforced switch down";
  EXPECT_EQ(calls->count("killswitch.disable"), 0u);
}

TEST_F(DaemonTest, AnAgentEndedForItsReplacementLowersASwitchNotEnforced) {
  writeConfig();
  startRun(recordingServer());
  ASSERT_TRUE(killSwitch->Enable().has_value());
  d->KeepEnforcedKillSwitchAtEnd();
  stopRun();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_FALSE(killSwitch->IsEnabled());
}

// With the cached policy enforcing the switch, a start leaves the rules of the run that died
// in force until its own replace them in one change; an agent that ends before that (no pipe)
// takes them away. Without enforcement they go as the Runtime is built, as ever.
TEST_F(DaemonTest, AnEnforcingStartReplacesTheLastRunsRulesInOneChange) {
  ownKillSwitch = true;
  // The run that died left its rules; a set of deletes takes them away, a set that adds rules
  // makes them again.
  std::atomic<bool> rulesLeft{true};
  ScopedOverride<Result<std::vector<std::string>>(const Context&, std::string_view)> list(
      killswitch::listRulesFn, [this, &rulesLeft](const Context&, std::string_view) -> Result<std::vector<std::string>> {
        calls->add("netsh.show");
        if (!rulesLeft) return std::vector<std::string>{};
        return std::vector<std::string>{"Torvane-KillSwitch-BlockAll"};
      });
  ScopedOverride<platform::CommandSetResult(const Context&, const std::vector<std::vector<std::string>>&)> set(
      killswitch::runNetshSetFn,
      [this, &rulesLeft](const Context&, const std::vector<std::vector<std::string>>& commands) {
        const bool adds = std::any_of(commands.begin(), commands.end(), [](auto& c) { return c.at(2) == "add"; });
        calls->add(adds ? "netsh.set" : "netsh.delete");
        rulesLeft = adds;
        return platform::CommandSetResult{{"Ok.\n", ok()}, 0};
      });
  // The firewall's changes, with "ipc" where the pipe was started; listings change nothing.
  auto firewallCalls = [this] {
    std::vector<std::string> out;
    for (const auto& c : calls->calls()) {
      if (c == "netsh.show") continue;
      if (c.starts_with("netsh.") && (out.empty() || out.back() != c)) out.push_back(c);
      if (c == "ipc.start1") out.push_back("ipc");
    }
    return out;
  };
  writeConfig();

  // A pipe that cannot start ends the agent before the Runtime starts.
  for (const auto& [policy, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"enforce_on", {"ipc", "netsh.delete"}},
           {"", {"netsh.delete", "ipc"}},
       }) {
    SCOPED_TRACE(policy);
    calls = std::make_shared<CallLog>();
    servers = 0;
    rulesLeft = true;
    writeState(stateWithKillSwitch(policy));
    auto st = d->RunWithIPC(run.first, recordingServer(Error("listen on pipe: access denied")));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(firewallCalls(), want);
  }

  calls = std::make_shared<CallLog>();
  servers = 0;
  writeState(stateWithKillSwitch("enforce_on"));
  startRun(recordingServer());
  ASSERT_TRUE(eventually([&] { return calls->count("netsh.set") == 1; }));
  EXPECT_EQ(firewallCalls(), (std::vector<std::string>{"ipc", "netsh.set"})) << "nothing deleted before the raise";
  stopRun();
  EXPECT_EQ(firewallCalls(), (std::vector<std::string>{"ipc", "netsh.set", "netsh.delete"}));
}

TEST_F(DaemonTest, RunsWithoutAPipeWhenNoServerIsGiven) {
  writeConfig();
  startRun(nullptr);
  d->RestartIPC();  // nothing stored: nothing happens
  stopRun();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(servers.load(), 0);
  EXPECT_FALSE(lines->contains("starting IPC server"));
}

// The service host reports readiness on this call, and its callers connect right after.
TEST_F(DaemonTest, ServingIsAnnouncedOnceThePipeListens) {
  writeConfig();
  auto serving = [this] { calls->add("serving"); };
  runner = std::thread([&] { result = d->RunWithIPC(run.first, recordingServer(), serving); });
  ASSERT_TRUE(eventually([&] { return lines->contains("daemon running"); }));
  EXPECT_EQ(calls->count("serving"), 1u);
  EXPECT_LT(calls->index("ipc.start1"), calls->index("serving"));
  stopRun();
  ASSERT_TRUE(result && result->has_value());
}

TEST_F(DaemonTest, RestartReplacesTheServerAndRetriesAfterAFailure) {
  writeConfig();
  d->RestartIPC();  // before RunWithIPC: no start function yet
  EXPECT_EQ(servers.load(), 0);

  std::atomic<bool> failNext{false};
  auto start = recordingServer();
  startRun([&, start](log::LoggerPtr lg, Daemon& h) -> Result<StopIPCFunc> {
    if (failNext.exchange(false)) {
      ++servers;
      return fail("listen on pipe: busy");
    }
    return start(lg, h);
  });
  d->RestartIPC();
  EXPECT_EQ(calls->count("ipc.stop1"), 1u);
  EXPECT_EQ(calls->count("ipc.start2"), 1u);
  EXPECT_TRUE(lines->contains("IPC server restarted successfully"));

  failNext = true;
  d->RestartIPC();  // stops the second, the third start fails: no server
  EXPECT_EQ(calls->count("ipc.stop2"), 1u);
  EXPECT_TRUE(lines->contains("IPC server restart failed"));
  d->RestartIPC();  // tries again
  EXPECT_EQ(calls->count("ipc.start4"), 1u);

  stopRun();
  EXPECT_EQ(calls->count("ipc.stop4"), 1u);
}

TEST_F(DaemonTest, AServerRestartedDuringTeardownIsStoppedToo) {
  writeConfig();
  engineForRun = std::make_shared<ScriptedEngine>(calls, [this] { d->RestartIPC(); });
  startRun(recordingServer());
  stopRun();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_LT(calls->index("ipc.stop1"), calls->index("engine.stop"));
  EXPECT_LT(calls->index("engine.stop"), calls->index("ipc.start2"));
  EXPECT_EQ(calls->count("ipc.stop2"), 1u);
}

TEST_F(DaemonTest, HooksAreInstalledBeforeTheRuntimeStarts) {
  writeConfig();
  startRun(nullptr);
  auto rt = d->runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_FALSE(access(rt).farwayStatus().present);  // the provider answers: no placement
  auto onExitFailover = access(rt).onExitFailover();
  ASSERT_TRUE(onExitFailover);
  onExitFailover("gw-1", "gw-2", "blackholed");
  EXPECT_TRUE(lines->contains("exit failover side effects from=gw-1 to=gw-2 reason=blackholed"));
  auto persistExitPrefsFn = access(rt).persistExitPrefsFn();
  ASSERT_TRUE(persistExitPrefsFn);
  persistExitPrefsFn(true, "gw-2", false);
  auto st = state::LoadState(stateDir);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitNodeEnabled);
  EXPECT_EQ(st->SelectedExitNodeID, "gw-2");
  EXPECT_TRUE(lines->contains("exit node preference persisted"));
  stopRun();
}

// The state package's own warnings go to the agent's log, where the log command and the
// diagnostics archive show them, for as long as the daemon runs; the damaged file's secrets
// stay out of them.
TEST_F(DaemonTest, StateWarningsReachTheAgentsLogWhileItRuns) {
  writeConfig();
  ASSERT_TRUE(files::mkdirAll(stateDir, 0700));
  const std::string legacy = files::joinPath(stateDir, "state.json");
  ASSERT_TRUE(files::writeAtomic(legacy, R"({"agent_id": "agent-1", "refresh_token": "rt-secret-7f3a)"));
  const log::LoggerPtr before = state::logger();
  startRun(nullptr);
  auto persistExitPrefsFn = access(d->runtime()).persistExitPrefsFn();
  ASSERT_TRUE(persistExitPrefsFn);
  persistExitPrefsFn(true, "gw-2", false);  // loads the state, which migrates the legacy file
  EXPECT_TRUE(files::exists(legacy + ".corrupt"));
  EXPECT_TRUE(lines->contains("damaged legacy state file moved aside")) << lines->text();
  EXPECT_TRUE(lines->contains("parse legacy state: unexpected end of JSON input")) << lines->text();
  EXPECT_FALSE(lines->contains("rt-secret")) << lines->text();
  stopRun();
  EXPECT_EQ(state::logger(), before) << "the state package keeps a log whose run has ended";
}

TEST_F(DaemonTest, ExitPreferencesAreWrittenOnlyWhenTheyChange) {
  writeConfig();
  d->persistExitPrefs(false, "", false);  // the empty state already holds these
  EXPECT_FALSE(lines->contains("exit node preference persisted"));
  d->persistExitPrefs(true, "gw-1", true);
  auto st = state::LoadState(stateDir);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ExitSelectionAuto);
  ASSERT_TRUE(files::writeAtomic(cfgPath, "wg: [broken\n").has_value());
  d->persistExitPrefs(false, "", false);
  EXPECT_TRUE(lines->contains("failed to load config for exit pref persistence"));
}

TEST_F(DaemonTest, ManagedModeReadsTheConfigurationAfresh) {
  EXPECT_FALSE(d->ManagedMode());  // no file: defaults
  writeConfig("security:\n  managed_mode: true\n");
  EXPECT_TRUE(d->ManagedMode());
  writeConfig("security: [broken\n");
  EXPECT_FALSE(d->ManagedMode());
  d->SetIPCStatus(false, "x");  // no Runtime yet: nothing to forward to
  d->ReconcileInteractiveUser();
}

TEST_F(DaemonTest, UpdateMethodsAnswerAsOnAPlatformWithoutSelfUpdate) {
  auto bg = Context::background();
  auto check = d->CheckForUpdate(bg);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), "self-update is only supported on macOS");
  auto install = d->InstallUpdate(bg);
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error().message(), "no update available");
  EXPECT_TRUE(d->CancelUpdate(bg).has_value());

  ipc::StatusResult status;
  status.UpdateState = "stale";  // whatever was there, the empty update state replaces it
  d->applyUpdateStatus(status);
  const std::string text = ipc::marshal(status);
  for (const char* key : {"update_available", "update_version", "update_state", "update_error", "update_progress",
                          "update_checked_at"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
}

TEST_F(DaemonTest, GetStatusBeforeTheRuntimeIsTheEmptyRecord) {
  EXPECT_EQ(ipc::marshal(d->GetStatus()),
            R"({"agent_status":"","connection_state":"","gateways_total":0,"gateways_connected":0,"connected":false})");
}

// ---- tamper protection reaches the service host ----

TEST_F(DaemonTest, ServiceHostSeesTheCachedTamperProtection) {
  writeConfig();
  writeState([] {
    state::AgentState st;
    st.AgentID = "agent-1";
    st.DevicePolicy = state::CachedDevicePolicy{"", "", "enforce_on", "", "hash"};
    return st;
  }());
  auto hosted = std::make_shared<ServiceHostAdapter>(d, nullptr);
  runner = std::thread([&] { result = hosted->RunWithIPC(run.first, nullptr); });
  auto& slot = hosted->TamperProtection();
  auto woke = slot.ready().recv(run.first);
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(slot.take(), std::optional<bool>(true));

  // A quick on-then-off from the Runtime: the host's slot ends at off.
  d->TamperProtectionChan().offer(true);
  d->TamperProtectionChan().offer(false);
  EXPECT_EQ(slot.take(), std::optional<bool>(false));
  stopRun();
}

TEST_F(DaemonTest, ServiceHostAttachesTheDefaultFarwayTunnel) {
  ServiceHostAdapter hosted(d, nullptr);
  ASSERT_TRUE(hosted.AttachDefaultFarwayTunnel().has_value());
  auto controller = d->farwayController();
  ASSERT_NE(controller, nullptr);
  auto bg = Context::background();
  EXPECT_FALSE(controller->HoldsTunnel());
  EXPECT_FALSE(d->farwayRestoreWanted()) << "no tunnel up: the status tick has nothing to restore";
  auto up = controller->Up(bg);  // no configuration file written: nothing to bring up
  ASSERT_FALSE(up.has_value());
  EXPECT_FALSE(controller->HoldsTunnel());
  EXPECT_TRUE(controller->Down(bg).has_value());
}

// ---- Farway side ----

class RecordingController final : public TunnelController, public bypassListAcceptor {
 public:
  std::function<std::vector<std::string>()> bypass;
  std::optional<Error> reconnectError;
  std::atomic<int> reconnects{0};
  Status Up(const Context&) override { return ok(); }
  Status Down(const Context&) override { return ok(); }
  Status EnsureRoutes(const Context&) override { return ok(); }
  Status Reconnect(const Context&) override {
    ++reconnects;
    if (reconnectError) return fail(*reconnectError);
    return ok();
  }
  Status ReconcileDefaultRoute(const Context&, bool reassert) override {
    reconciles.push_back(reassert);
    return ok();
  }
  void DropDefaultRouteIfStale() override { ++staleDrops; }
  bool HoldsTunnel() const override { return holds; }
  void SetBypassIPsFn(std::function<std::vector<std::string>()> fn) override { bypass = std::move(fn); }
  std::vector<bool> reconciles;  // the reassert flag of each call
  int staleDrops = 0;
  bool holds = true;
};

TEST_F(DaemonTest, FarwayRouteUpkeepYieldsToAnExitNodeAndTakesTheRouteBack) {
  auto controller = std::make_shared<RecordingController>();
  d->SetFarwayTunnel(controller);
  controller->holds = false;
  EXPECT_FALSE(d->farwayRestoreWanted());
  controller->holds = true;
  EXPECT_TRUE(d->farwayRestoreWanted());

  writeConfig();
  startRun(nullptr);

  d->RestoreFarwayRoutes();
  EXPECT_EQ(controller->reconciles, std::vector<bool>{false});

  auto setExit = [&](bool on, const std::string& id) {
    testing::RuntimeTestAccess::Locked r(*d->runtime());
    r.exitNodeEnabled = on;
    r.selectedExitNodeID = id;
  };
  setExit(true, "gw-1");
  d->RestoreFarwayRoutes();
  EXPECT_EQ(controller->reconciles.size(), 1u) << "the exit node carries the traffic";

  setExit(false, "");
  d->RestoreFarwayRoutes();
  d->RestoreFarwayRoutes();
  EXPECT_EQ(controller->reconciles, (std::vector<bool>{false, true, false})) << "taken back once, then upkeep";

  // An exit node the policy requires carries the traffic whether or not the switch is on.
  {
    testing::RuntimeTestAccess::Locked r(*d->runtime());
    r.exitNodeMode = "require";
  }
  d->RestoreFarwayRoutes();
  EXPECT_EQ(controller->reconciles.size(), 3u) << "a required exit node carries the traffic";
  {
    testing::RuntimeTestAccess::Locked r(*d->runtime());
    r.exitNodeMode = "";
  }
  d->RestoreFarwayRoutes();
  EXPECT_EQ(controller->reconciles, (std::vector<bool>{false, true, false, true})) << "taken back when it goes";

  networkUsable = false;
  d->RestoreFarwayRoutes();
  EXPECT_EQ(controller->staleDrops, 1);
  EXPECT_EQ(controller->reconciles.size(), 4u);

  networkUsable = true;
  {
    testing::RuntimeTestAccess::Locked r(*d->runtime());
    r.userDisconnected = true;
  }
  d->RestoreFarwayRoutes();
  EXPECT_EQ(controller->reconciles.size(), 4u) << "nothing while the user is disconnected";
  stopRun();
}

TEST_F(DaemonTest, FarwayControllerGetsTheRuntimesBypassList) {
  auto controller = std::make_shared<RecordingController>();
  d->SetFarwayTunnel(controller);
  ASSERT_TRUE(controller->bypass);
  EXPECT_TRUE(controller->bypass().empty());  // no Runtime yet

  writeConfig();
  startRun(nullptr);
  auto cfg = std::make_shared<api::ConfigResponse>();
  cfg->STUNServers = {"192.0.2.10:3478"};
  d->runtime()->SetLastConfig(cfg);
  EXPECT_EQ(controller->bypass(), std::vector<std::string>{"192.0.2.10"});
  stopRun();
}

TEST_F(DaemonTest, NetworkChangeReconnectsFarwayUnlessTheUserDisconnected) {
  auto controller = std::make_shared<RecordingController>();
  d->SetFarwayTunnel(controller);
  writeConfig();
  startRun(nullptr);
  d->ReconnectFarway();
  EXPECT_EQ(controller->reconnects.load(), 1);
  EXPECT_TRUE(lines->contains("farway: network-change recovery applied"));

  controller->reconnectError = Error("route busy");
  d->ReconnectFarway();
  EXPECT_TRUE(lines->contains("farway: reconnect after network change failed"));

  {
    testing::RuntimeTestAccess::Locked r(*d->runtime());
    r.userDisconnected = true;
  }
  d->ReconnectFarway();
  EXPECT_EQ(controller->reconnects.load(), 2);
  EXPECT_TRUE(lines->contains("farway: skip reconnect — user disconnected"));
  stopRun();
}

}  // namespace
}  // namespace torvane::daemon
