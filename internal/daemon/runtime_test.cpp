#include "internal/daemon/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing.hpp"
#include "internal/daemon/test_support.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::ScopedSeam;
using testing::RuntimeFixture;
using Locked = testing::RuntimeTestAccess::Locked;

using torvane::testing::eventually;

state::AgentState stateWithPolicy(state::CachedDevicePolicy policy) {
  state::AgentState st;
  st.AgentID = "agent-1";
  st.PolicyVersion = "42";
  st.TunnelCIDR = "100.64.0.9/32";
  st.DevicePolicy = std::move(policy);
  return st;
}

class RuntimeStartTest : public RuntimeFixture {
 protected:
  std::shared_ptr<Runtime> rt;
  std::pair<Context, CancelFunc> run = withCancel(Context::background());

  void TearDown() override {
    run.second();
    if (rt) rt->Wait();
    RuntimeFixture::TearDown();
  }
  void start() {
    rt = newRuntime();
    rt->Start(run.first);
    beat = clock.now();
    beats = 0;
    beatsBefore = calls->count("engine.exitFailover");
  }
  // Moves the clock to target, stopping at each of the sampler's beats on the way until its
  // pass has run.
  void advanceTo(TimePoint target) {
    ASSERT_TRUE(eventually([&] { return clock.pending() >= 3; })) << "the three tickers armed";
    while (clock.now() < target) {
      const TimePoint nextBeat = beat + (beats + 1) * std::chrono::seconds(5);
      const TimePoint stop = std::min(nextBeat, target);
      clock.advance(stop - clock.now());
      if (stop != nextBeat) continue;
      ++beats;
      ASSERT_TRUE(eventually([&] { return calls->count("engine.exitFailover") == beatsBefore + beats; }));
    }
  }

  // Waits until the three tickers and a retry's timer are armed: a timer armed after the
  // clock passed its time would fire only at the next advance.
  void waitForRetryTimer() {
    ASSERT_TRUE(eventually([&] { return clock.pending() >= 4; })) << "the retry's timer armed";
  }

  // Applies a device policy whose kill switch is `value` (empty: one that leaves it to the
  // user).
  void applyKillSwitchPolicy(const std::string& value) {
    auto cfg = config::Load(cfgPath);
    ASSERT_TRUE(cfg);
    state::AgentState st;
    auto dp = std::make_shared<api::DevicePolicy>();
    dp->KillSwitch = value;
    access(rt).applyDevicePolicy(dp, st, *cfg);
  }

  TimePoint beat;
  size_t beats = 0;
  size_t beatsBefore = 0;
};

TEST_F(RuntimeStartTest, UnreadableConfigShowsInTheStatusAndLeavesThePeriodicTasksRunning) {
  writeConfig("wg: [unclosed\n");
  start();
  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.AgentStatus, "");
  EXPECT_EQ(snap.ConnectionState, "");
  // The agent runs on, but the status says why nothing of the configuration took effect.
  EXPECT_TRUE(snap.LastError.starts_with("load config: parse config: ")) << snap.LastError;
  EXPECT_TRUE(lines->contains("load config for runtime snapshot failed"));
  EXPECT_EQ(calls->count("engine.start"), 0u);
  EXPECT_EQ(calls->count("trust.clear"), 0u);  // nothing else that needs the configuration ran
  // The periodic tasks need no configuration: they run for the life of the process.
  ASSERT_TRUE(eventually([&] { return posture->collections.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return clock.pending() == 3; })) << "the three tickers armed";
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return calls->count("engine.exitFailover") == 1; }));
  // The residue of an earlier run is still cleared first.
  EXPECT_EQ(calls->index("dns.clearExit"), 0);
  EXPECT_EQ(calls->count("webproxy.reconcile()"), 1u);
}

TEST_F(RuntimeStartTest, CachedPolicyIsRestoredOnceALaterLoadSucceeds) {
  writeConfig("wg: [unclosed\n");
  writeState(stateWithPolicy({"", "", "enforce_on", "enforce_on", ""}));
  start();
  ASSERT_TRUE(eventually([&] { return clock.pending() == 3; })) << "the three tickers armed";
  clock.advance(std::chrono::seconds(5));  // still unreadable: nothing restored
  ASSERT_TRUE(eventually([&] { return calls->count("engine.exitFailover") == 1; }));
  EXPECT_EQ(tamper->take(), std::nullopt);
  EXPECT_EQ(calls->count("killswitch.enable"), 0u);

  writeConfig("control_plane:\n  url: https://cp.example\nwg:\n  iface: tvn7\n");
  for (size_t tick = 2; tick <= 3; ++tick) {
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return calls->count("engine.exitFailover") == tick; }));
  }
  EXPECT_EQ(tamper->take(), std::optional<bool>(true));
  EXPECT_EQ(calls->count("killswitch.enable"), 1u) << "restored once";
  EXPECT_EQ(killSwitch->tunnel, "tvn7");
  EXPECT_EQ(killSwitch->host, "https://cp.example");
  EXPECT_EQ(access(rt).tunnelIfaceName(), "tvn7");
  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.EnforcedTamperProtection, "enforce_on");
  EXPECT_EQ(snap.EnforcedKillSwitch, "enforce_on");
  EXPECT_EQ(snap.LastError, "") << "the mended file's error is gone";
  EXPECT_TRUE(lines->contains("restoring kill switch from cached device policy"));
}

TEST_F(RuntimeStartTest, SeedsTheStatusFromTemplateStateAndTrustPolicy) {
  writeConfig("security:\n  managed_mode: true\n");
  state::AgentState st;
  st.AgentID = "agent-1";
  st.PolicyVersion = "42";
  st.TunnelCIDR = "100.64.0.9/32";
  writeState(st);
  start();

  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.AgentStatus, "online");
  EXPECT_EQ(snap.ConnectionState, "disconnected");
  EXPECT_TRUE(snap.UserIPCAvailable);
  EXPECT_EQ(snap.PolicyVersion, "42");
  EXPECT_EQ(snap.TunnelIP, "100.64.0.9");
  EXPECT_EQ(snap.TrustPolicyMode, "managed");
  EXPECT_FALSE(snap.TrustPolicyCompliant);
  EXPECT_EQ(snap.LastError, "tls_pins_required");
  EXPECT_EQ(snap.LastPolicySync, "2026-10-12T22:01:39Z");  // the state's update time
  EXPECT_EQ(access(rt).tunnelIfaceName(), "tvn0");
  EXPECT_TRUE(lines->contains("daemon ready, waiting for Connect command"));
  EXPECT_EQ(calls->count("engine.start"), 0u);
}

TEST_F(RuntimeStartTest, StartUpStepsRunInOrder) {
  writeConfig("control_plane:\n  url: https://cp.example\nwg:\n  iface: tvn7\n");
  start();
  auto order = calls->calls();
  std::vector<std::string> want = {"dns.clearExit",   "webproxy.reconcile()", "trust.clear",
                                   "ipv6.stateDir",   "ipv6.cleanup",         "dns.conflicts"};
  ASSERT_GE(order.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(ipv6StateDir, stateDir);
  EXPECT_EQ(killSwitch->tunnel, "tvn7");
  EXPECT_EQ(killSwitch->host, "https://cp.example");
  EXPECT_EQ(access(rt).tunnelIfaceName(), "tvn7");
}

TEST_F(RuntimeStartTest, IPCDecisionReportedBeforeStartSurvivesTheSeeding) {
  writeConfig();
  rt = newRuntime();
  rt->SetIPCStatus(false, "no interactive user");
  rt->Start(run.first);
  auto snap = rt->Snapshot();
  EXPECT_FALSE(snap.UserIPCAvailable);
  EXPECT_EQ(snap.UserIPCReason, "no interactive user");
  EXPECT_EQ(snap.ConnectionState, "disconnected");
}

TEST_F(RuntimeStartTest, AutomaticConnectionFollowsPreferenceAndCachedPolicy) {
  struct Case {
    const char* name;
    bool preference;
    const char* cachedAutoConnect;  // nullptr: no cached policy
    bool starts;
    bool overrideLine;
  };
  const Case cases[] = {
      {"neither", false, nullptr, false, false},
      {"preference", true, nullptr, true, false},
      {"policy overrides preference", false, "enforce_on", true, true},
      {"cached enforce_off does not stop the preference", true, "enforce_off", true, false},
      {"other values are the user's", false, "Enforce_On", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<testing::CallLog>();
    lines = std::make_shared<log::MemoryWriter>();
    logger = std::make_shared<log::Logger>(log::kDebug, lines);
    writeConfig(std::string("preferences:\n  auto_connect: ") + (c.preference ? "true" : "false") + "\n");
    state::AgentState st;
    st.AgentID = "agent-1";
    if (c.cachedAutoConnect) st.DevicePolicy = state::CachedDevicePolicy{c.cachedAutoConnect, "", "", "", ""};
    writeState(st);

    auto [ctx, cancel] = withCancel(Context::background());
    Services s = services();
    s.engine = std::make_shared<testing::FakeEngine>(log);
    auto r = NewRuntime(cfgPath, logger, tamper, s, clock);
    r->Start(ctx);
    EXPECT_EQ(log->count("engine.start"), c.starts ? 1u : 0u);
    EXPECT_EQ(lines->contains("auto-connect enabled, starting engine automatically"), c.starts);
    EXPECT_EQ(lines->contains("cached device policy requires auto_connect, overriding local preference"),
              c.overrideLine);
    EXPECT_EQ(lines->contains("daemon ready, waiting for Connect command"), !c.starts);
    cancel();
    r->Wait();
  }
}

TEST_F(RuntimeStartTest, CachedPolicyIsRestoredWithTamperAndKillSwitch) {
  writeConfig();
  writeState(stateWithPolicy({"", "enforce_on", "enforce_on", "enforce_on", "abc"}));
  start();
  EXPECT_EQ(tamper->take(), std::optional<bool>(true));
  auto devicePolicy = Locked(*rt).devicePolicy;
  ASSERT_TRUE(devicePolicy);
  EXPECT_EQ(devicePolicy->DisableDisconnect, "enforce_on");
  EXPECT_EQ(devicePolicy->UninstallTokenHash, "");  // only the four switches are carried
  EXPECT_TRUE(lines->contains("cached device policy loaded"));
  EXPECT_TRUE(lines->contains("restoring kill switch from cached device policy"));
  EXPECT_EQ(calls->count("killswitch.enable"), 1u);
  auto snap = rt->Snapshot();
  EXPECT_TRUE(snap.KillSwitchActive);
  EXPECT_EQ(snap.EnforcedTamperProtection, "enforce_on");
  EXPECT_EQ(snap.EnforcedKillSwitch, "enforce_on");
}

TEST_F(RuntimeStartTest, KillSwitchRestoreFailuresAreLoggedByKind) {
  struct Case {
    Error err;
    const char* line;
  };
  const Case cases[] = {
      {wrap("resolve", ErrControlPlaneUnresolved),
       "kill switch enabled but control plane unresolved, maintenance ticker will retry"},
      {Error("netsh failed"), "failed to restore kill switch from cached policy"},
  };
  writeConfig();
  writeState(stateWithPolicy({"", "", "", "enforce_on", ""}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    lines = std::make_shared<log::MemoryWriter>();
    logger = std::make_shared<log::Logger>(log::kDebug, lines);
    killSwitch->enableError = c.err;
    auto [ctx, cancel] = withCancel(Context::background());
    auto r = newRuntime();
    r->Start(ctx);
    EXPECT_TRUE(lines->contains(c.line));
    cancel();
    r->Wait();
  }
}

// A raise cut short (its nft killed, a rule nft refuses) leaves the computer open: the
// status says so, and the switch is raised again at growing intervals until it holds. Each
// retry comes when the log said it would, whatever the sampler's beat.
TEST_F(RuntimeStartTest, AFailedRaiseOfAnEnforcedSwitchIsRetriedWhenDueAndShown) {
  writeConfig();
  killSwitch->clock = &clock;
  start();
  advanceTo(clock.now() + std::chrono::seconds(2));  // off the sampler's beat
  killSwitch->enableError = Error("netsh advfirewall firewall add rule name=Torvane-KillSwitch-BlockAll: signal: killed");
  applyKillSwitchPolicy("enforce_on");
  std::vector<TimePoint> want = {clock.now()};
  ASSERT_EQ(killSwitch->enableTimesSeen(), want);
  auto snap = rt->Snapshot();
  EXPECT_FALSE(snap.KillSwitchActive);
  EXPECT_EQ(snap.EnforcedKillSwitch, "enforce_on");
  EXPECT_EQ(snap.KillSwitchError, killSwitch->enableError->message());

  const Duration waits[] = {5s, 10s, 20s, 30s, 30s};
  for (size_t i = 0; i < std::size(waits); ++i) {
    if (i + 1 == std::size(waits)) killSwitch->enableError.reset();
    ASSERT_NO_FATAL_FAILURE(waitForRetryTimer());
    advanceTo(clock.now() + waits[i]);
    want.push_back(clock.now());
    ASSERT_TRUE(eventually([&] { return killSwitch->enableTimesSeen().size() == want.size(); }, 5s))
        << "no retry " << text::formatDuration(waits[i]) << " after the last attempt";
  }
  EXPECT_EQ(killSwitch->enableTimesSeen(), want);
  for (const char* logged : {"retry_in=10s", "retry_in=20s", "retry_in=30s"}) EXPECT_TRUE(lines->contains(logged)) << logged;
  EXPECT_TRUE(lines->contains("kill switch raised on retry"));
  snap = rt->Snapshot();
  EXPECT_TRUE(snap.KillSwitchActive);
  EXPECT_EQ(snap.KillSwitchError, "");
  advanceTo(clock.now() + std::chrono::seconds(60));
  EXPECT_EQ(killSwitch->enableTimesSeen().size(), want.size()) << "a switch that holds is left alone";
}

// The rules an earlier run left still hold after the raise failed: the status says so
// beside the error, and once the policy lets go they are taken away like a raised switch.
TEST_F(RuntimeStartTest, AFailedRaiseSaysTheKeptRulesStillHold) {
  writeConfig();
  writeState(stateWithPolicy({"", "", "", "enforce_on", ""}));
  killSwitch->enableError = Error("nft failed");
  killSwitch->keptRules = true;
  start();
  ASSERT_EQ(calls->count("killswitch.enable"), 1u);
  auto snap = rt->Snapshot();
  EXPECT_FALSE(snap.KillSwitchActive);
  EXPECT_TRUE(snap.KillSwitchKeptRules);
  EXPECT_EQ(snap.KillSwitchError, "nft failed");

  applyKillSwitchPolicy("");
  EXPECT_EQ(calls->count("killswitch.disable"), 1u) << "the kept rules come down with the policy";
  snap = rt->Snapshot();
  EXPECT_FALSE(snap.KillSwitchKeptRules);
  EXPECT_EQ(snap.KillSwitchError, "");
}

// A deliberate lowering ends the retry of a failed raise: nothing raises the switch again
// behind the user's disconnect, the policy's release or its enforce_off, also when the
// lowering comes while a retry is raising it: the retry's decision and its raise are one step
// with respect to every lowering.
TEST_F(RuntimeStartTest, ALoweringOnPurposeEndsTheRetryOfAFailedRaise) {
  struct Case {
    const char* name;
    std::function<void()> lower;
  };
  const Case cases[] = {
      {"user disconnect", [this] { ASSERT_TRUE(rt->StopEngine(true)); }},
      {"policy lets go", [this] { applyKillSwitchPolicy(""); }},
      {"policy enforces it off", [this] { applyKillSwitchPolicy("enforce_off"); }},
  };
  writeConfig();
  for (const auto& c : cases) {
    for (const bool duringRetry : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (duringRetry ? ", while a retry raises" : ", before the retry"));
      writeState(stateWithPolicy({"", "", "", "enforce_on", ""}));
      killSwitch = std::make_shared<testing::FakeKillSwitch>(calls);
      killSwitch->enableError = Error("nft failed");
      run = withCancel(Context::background());
      const size_t enables = calls->count("killswitch.enable");
      start();
      ASSERT_EQ(calls->count("killswitch.enable"), enables + 1);
      ASSERT_FALSE(killSwitch->IsEnabled());
      std::thread lowering;
      std::atomic<bool> spawned{false};
      if (duringRetry) {
        // The retry's raise is under way when the lowering comes; it lets the lowering run
        // as far as it can before the raise completes.
        killSwitch->enableError.reset();
        killSwitch->beforeEnable = [&, once = std::make_shared<std::atomic<bool>>(false)] {
          if (once->exchange(true)) return;
          lowering = std::thread([&] { c.lower(); });
          spawned = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        ASSERT_NO_FATAL_FAILURE(waitForRetryTimer());
        advanceTo(clock.now() + kSwitchRetryFirst);
        ASSERT_TRUE(eventually([&] { return spawned.load(); }, 5s)) << "no retry";
        lowering.join();
        // The retry's raise has run to its end, whichever came first.
        ASSERT_TRUE(eventually([&] { return calls->count("killswitch.enable") == enables + 2; }, 5s));
      } else {
        c.lower();
        killSwitch->enableError.reset();
      }
      advanceTo(clock.now() + std::chrono::seconds(40));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(killSwitch->IsEnabled()) << "raised again after a lowering on purpose";
      EXPECT_EQ(rt->Snapshot().KillSwitchError, "");
      run.second();
      rt->Wait();
      rt.reset();
    }
  }
}

// A lowering the firewall refuses leaves the computer held: the disconnect itself stands,
// the status and the log say which rules remain and why, and the lowering is made again at
// growing intervals until none remains. A raise ends it.
TEST_F(RuntimeStartTest, ALoweringThatLeavesRulesIsShownAndRetriedUntilNoneRemains) {
  const Error& refused = testing::kLoweringRefused;
  writeConfig();
  writeState(stateWithPolicy({"", "", "", "enforce_on", ""}));
  killSwitch->clock = &clock;
  start();
  ASSERT_TRUE(killSwitch->IsEnabled());
  advanceTo(clock.now() + 2s);  // off the sampler's beat
  killSwitch->setDisableError(refused);
  ASSERT_TRUE(rt->StopEngine(true)) << "the disconnect is refused for the firewall's sake";
  std::vector<TimePoint> want = {clock.now()};
  ASSERT_EQ(killSwitch->disableTimesSeen(), want);
  auto snap = rt->Snapshot();
  EXPECT_FALSE(snap.KillSwitchActive);
  EXPECT_TRUE(snap.KillSwitchKeptRules);
  EXPECT_EQ(snap.KillSwitchLowerError, refused.message());
  EXPECT_EQ(snap.KillSwitchError, "");
  EXPECT_TRUE(lines->contains("kill switch lowering left its rules in force, will retry"));

  const Duration waits[] = {5s, 10s, 20s, 30s};
  for (size_t i = 0; i < std::size(waits); ++i) {
    if (i + 1 == std::size(waits)) killSwitch->setDisableError(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(waitForRetryTimer());
    advanceTo(clock.now() + waits[i]);
    want.push_back(clock.now());
    ASSERT_TRUE(eventually([&] { return killSwitch->disableTimesSeen().size() == want.size(); }, 5s))
        << "no retry " << text::formatDuration(waits[i]) << " after the last attempt";
  }
  EXPECT_EQ(killSwitch->disableTimesSeen(), want);
  for (const char* logged : {"retry_in=10s", "retry_in=20s", "retry_in=30s", "kill switch lowered on retry"}) {
    EXPECT_TRUE(lines->contains(logged)) << logged;
  }
  snap = rt->Snapshot();
  EXPECT_FALSE(snap.KillSwitchKeptRules);
  EXPECT_EQ(snap.KillSwitchLowerError, "");
  advanceTo(clock.now() + 60s);
  EXPECT_EQ(killSwitch->disableTimesSeen().size(), want.size()) << "a switch that is down is left alone";

  // A raise replaces whatever a lowering left: nothing lowers it behind the raise.
  applyKillSwitchPolicy("enforce_on");
  killSwitch->setDisableError(refused);
  ASSERT_FALSE(access(rt).killSwitchControl().lowerKillSwitch("lowering for the test"));
  applyKillSwitchPolicy("enforce_on");
  ASSERT_TRUE(killSwitch->IsEnabled());
  killSwitch->setDisableError(std::nullopt);
  advanceTo(clock.now() + 60s);
  EXPECT_TRUE(killSwitch->IsEnabled()) << "a lowering's retry lowered the switch raised after it";
  EXPECT_EQ(rt->Snapshot().KillSwitchLowerError, "");
}

TEST_F(RuntimeStartTest, NoTamperValueWithoutTamperProtection) {
  writeConfig();
  writeState(stateWithPolicy({"", "", "enforce_off", "", ""}));
  start();
  EXPECT_EQ(tamper->take(), std::nullopt);
}

TEST_F(RuntimeStartTest, BrokenStateFileGivesAnEmptyState) {
  writeConfig();
  ASSERT_TRUE(files::mkdirAll(stateDir).has_value());
  ASSERT_TRUE(files::writeAtomic(files::joinPath(stateDir, "accounts.json"), "{not json").has_value());
  start();
  EXPECT_TRUE(lines->contains("state load failed, using empty state"));
  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.ConnectionState, "disconnected");
  EXPECT_EQ(snap.PolicyVersion, "");
}

TEST_F(RuntimeStartTest, SamplerTicksEveryFiveSecondsAndPostureEveryMinute) {
  writeConfig();
  start();
  ASSERT_TRUE(eventually([&] { return posture->collections.load() == 1; }));  // at once
  // The sampler, the posture collection and the console-user watch: all three tickers armed,
  // or the first advance can pass before the sampler waits.
  clock.blockUntilPending(3);
  EXPECT_EQ(calls->count("engine.exitHealth"), 0u);                             // not at once

  for (int tick = 1; tick <= 12; ++tick) {
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return calls->count("engine.exitFailover") == static_cast<size_t>(tick); }));
  }
  EXPECT_EQ(calls->count("engine.exitHealth"), 12u);
  ASSERT_TRUE(eventually([&] { return posture->collections.load() == 2; }));
  auto order = calls->calls();
  auto health = std::find(order.begin(), order.end(), "engine.exitHealth");
  EXPECT_EQ(*(health + 1), "engine.exitFailover");

  run.second();
  rt->Wait();  // both tasks end with the daemon context
  EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(RuntimeStartTest, ATaskThatCannotStartIsNotWaitedFor) {
  auto r = newRuntime();  // not the fixture's: its tear-down waits without a limit
  std::atomic<int> ran{0};
  {
    ScopedSeam<void(std::function<void()>)> noThreads(seams->startThread, [](std::function<void()>) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_NO_THROW(access(r).goTracked([&] { ran++; }));
  }
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
  CancelGuard guard(cancel);
  EXPECT_TRUE(access(r).waitTracked(ctx)) << "Wait counts a task that never started";
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(lines->contains("failed to start task"));

  access(r).goTracked([&] { ran++; });  // the ordinary start is untouched
  auto [ctx2, cancel2] = withTimeout(Context::background(), std::chrono::seconds(10));
  CancelGuard guard2(cancel2);
  EXPECT_TRUE(access(r).waitTracked(ctx2));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(RuntimeStartTest, DestroyingTheRuntimeEndsItsTasksAndJoinsThem) {
  // Tasks blocked on the Runtime's context: before and after Start (a sign-in through the
  // pipe may come first), besides the periodic ones Start begins. The daemon's context stays
  // live throughout: only the Runtime's end can end them.
  writeConfig();
  struct Probe {
    std::atomic<bool> waiting{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
  };
  Probe beforeStart, afterStart;
  auto r = newRuntime();
  auto block = [&](Probe& p) {
    access(r).goTracked([&p, rt = r.get(), ctx = access(r).runtimeContext()] {
      p.waiting = true;
      // Bounded: a Runtime that does not cancel it fails the test below rather than hanging.
      p.cancelled = ctx.waitFor(std::chrono::seconds(10));
      (void)rt->Snapshot();  // the Runtime is still whole here (the sanitizer builds check)
      p.finished = true;
    });
  };
  block(beforeStart);
  r->Start(run.first);
  block(afterStart);
  ASSERT_TRUE(eventually([&] { return beforeStart.waiting && afterStart.waiting; }));
  ASSERT_TRUE(eventually([&] { return clock.pending() == 3; })) << "the periodic tasks wait on their tickers";

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    r.reset();
    destroyed = true;
  });
  const bool returned = eventually([&] { return destroyed.load(); }, std::chrono::seconds(20));
  EXPECT_TRUE(returned) << "the destructor did not return";
  if (!returned) run.second();  // what else holds the periodic tasks, so that the join below ends
  destroyer.join();
  for (const Probe* p : {&beforeStart, &afterStart}) {
    EXPECT_TRUE(p->finished) << "a task outlived the Runtime";
    EXPECT_TRUE(p->cancelled) << "the Runtime's end did not cancel the task's context";
  }
  EXPECT_EQ(clock.pending(), 0u) << "the periodic tasks stopped their tickers";
  EXPECT_FALSE(run.first.isDone());
}

TEST(FarwayPolicyAvailable, PublicPointsOfPresenceOrPreference) {
  auto withExit = [](std::vector<std::string> pops, std::string pref) {
    auto cfg = std::make_shared<api::ConfigResponse>();
    cfg->Exit = std::make_shared<api::ExitConfig>();
    cfg->Exit->AllowedPublicPopIDs = std::move(pops);
    cfg->Exit->PublicPathPreference = std::move(pref);
    return cfg;
  };
  EXPECT_FALSE(farwayPolicyAvailable(nullptr));
  EXPECT_FALSE(farwayPolicyAvailable(std::make_shared<api::ConfigResponse>().get()));
  EXPECT_TRUE(farwayPolicyAvailable(withExit({"pop-1"}, "").get()));
  EXPECT_TRUE(farwayPolicyAvailable(withExit({}, "  PREFER_PUBLIC \t").get()));
  EXPECT_TRUE(farwayPolicyAvailable(withExit({}, "public_only").get()));
  EXPECT_FALSE(farwayPolicyAvailable(withExit({}, "prefer_private").get()));
}

TEST(ExtractIP, AddressOfRangeOrBareAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"100.64.0.9/32", "100.64.0.9"}, {"10.1.2.33/24", "10.1.2.33"}, {"10.0.0.1", "10.0.0.1"},
      {"2001:0db8:0::1", "2001:db8::1"}, {"fd00::5/64", "fd00::5"}, {"garbage", ""},
      {"10.0.0.1/33", ""},               {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extractIP(in), want) << in;
}

// ---- hooks ----

class RuntimeHooksTest : public RuntimeFixture {};

TEST_F(RuntimeHooksTest, HooksRunAfterTheirMutexIsReleased) {
  auto rt = newRuntime();
  int hookCalls = 0;
  // A hook that replaces itself would deadlock if it ran under its own mutex.
  rt->SetAuthCompleteHook([&](const std::string& t, const std::string& a, TokenFunc fn) {
    ++hookCalls;
    EXPECT_EQ(t, "tenant");
    EXPECT_EQ(a, "agent");
    EXPECT_EQ(fn(), "tok");
    rt->SetAuthCompleteHook(nullptr);
  });
  access(rt).fireAuthCompleteHook("tenant", "agent", [] { return std::string("tok"); });
  access(rt).fireAuthCompleteHook("tenant", "agent", [] { return std::string("tok"); });  // uninstalled: nothing
  EXPECT_EQ(hookCalls, 1);

  FarwayPlacement none = access(rt).farwayStatus();
  EXPECT_FALSE(none.present);
  rt->SetFarwayStatusProvider([&] {
    rt->SetFarwayStatusProvider(nullptr);
    return FarwayPlacement{"eu-central", true, true};
  });
  auto placed = access(rt).farwayStatus();
  EXPECT_EQ(placed.region, "eu-central");
  EXPECT_TRUE(placed.rulePinned);
}

TEST_F(RuntimeHooksTest, ConfigAppliedHookNeedsTheWholeIdentity) {
  auto rt = newRuntime();
  int hookCalls = 0;
  rt->SetConfigAppliedHook([&](const std::string&, const std::string&, TokenFunc) { ++hookCalls; });
  TokenFunc tok = [] { return std::string("t"); };
  access(rt).fireConfigAppliedHook("", "agent", tok);
  access(rt).fireConfigAppliedHook("tenant", "", tok);
  access(rt).fireConfigAppliedHook("tenant", "agent", nullptr);
  EXPECT_EQ(hookCalls, 0);
  access(rt).fireConfigAppliedHook("tenant", "agent", tok);
  EXPECT_EQ(hookCalls, 1);
}

TEST_F(RuntimeHooksTest, NetworkChangeAndRoutingHooksRunInTasksOfTheirOwn) {
  auto rt = newRuntime();
  Chan<std::thread::id> ran(2);
  rt->SetNetworkChangeHook([ran] { ran.trySend(std::this_thread::get_id()); });
  rt->SetFarwayRoutingChangedHook([ran](const Context&, std::shared_ptr<api::Client> c) {
    EXPECT_EQ(c, nullptr);
    ran.trySend(std::this_thread::get_id());
  });
  access(rt).fireNetworkChangeHook();
  access(rt).fireFarwayRoutingChangedHook(Context::background(), nullptr);
  for (int i = 0; i < 2; ++i) {
    auto id = ran.recv();
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(*id, std::this_thread::get_id());
  }
  access(rt).fireFarwayRestoreHook();  // none installed: nothing
}

// The tasks a Runtime starts for its hooks and for a recovery restart are tracked: the
// shutdown's Wait does not return while one still runs.
TEST_F(RuntimeHooksTest, WaitWaitsForTheTasksOfHooksAndRestarts) {
  using Release = std::function<void()>;
  struct Case {
    const char* name;
    // Starts a task that runs until the returned function is called.
    std::function<Release(const std::shared_ptr<Runtime>&, const Context&)> start;
  };
  const std::vector<Case> cases = {
      {"network-change hook",
       [](const std::shared_ptr<Runtime>& r, const Context& limit) -> Release {
         Chan<std::monostate> gate(0);
         r->SetNetworkChangeHook([gate, limit] { (void)gate.recv(limit); });
         access(r).fireNetworkChangeHook();
         return [gate] { gate.close(); };
       }},
      {"routing-changed hook",
       [](const std::shared_ptr<Runtime>& r, const Context& limit) -> Release {
         Chan<std::monostate> gate(0);
         r->SetFarwayRoutingChangedHook(
             [gate, limit](const Context&, std::shared_ptr<api::Client>) { (void)gate.recv(limit); });
         access(r).fireFarwayRoutingChangedHook(Context::background(), nullptr);
         return [gate] { gate.close(); };
       }},
      {"recovery restart",
       [](const std::shared_ptr<Runtime>& r, const Context&) NO_THREAD_SAFETY_ANALYSIS -> Release {
         Mutex& transition = access(r).engineTransitionLock();
         transition.lock();  // the restart waits for it
         EXPECT_TRUE(access(r).requestRecoveryRestart("network changed"));
         return [&transition]() NO_THREAD_SAFETY_ANALYSIS { transition.unlock(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = newRuntime();
    auto [limit, cancelLimit] = withTimeout(Context::background(), std::chrono::seconds(10));
    CancelGuard guardLimit(cancelLimit);
    Release release = c.start(rt, limit);
    {
      auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
      CancelGuard guard(cancel);
      EXPECT_FALSE(access(rt).waitTracked(ctx)) << "Wait returned while the task still ran";
    }
    release();
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    CancelGuard guard(cancel);
    EXPECT_TRUE(access(rt).waitTracked(ctx));
  }
}

TEST_F(RuntimeHooksTest, NetworkChangeWhileStoppedIsConsumedOnce) {
  auto rt = newRuntime();
  EXPECT_FALSE(access(rt).consumeNetworkChangeWhileStopped());
  access(rt).noteNetworkChangeWhileStopped();
  EXPECT_TRUE(access(rt).consumeNetworkChangeWhileStopped());
  EXPECT_FALSE(access(rt).consumeNetworkChangeWhileStopped());
}

TEST_F(RuntimeHooksTest, LastConfigIsAbsentUntilSet) {
  auto rt = newRuntime();
  EXPECT_EQ(rt->GetLastConfig(), nullptr);
  auto cfg = std::make_shared<api::ConfigResponse>();
  cfg->PolicyVersion = "7";
  rt->SetLastConfig(cfg);
  ASSERT_NE(rt->GetLastConfig(), nullptr);
  EXPECT_EQ(rt->GetLastConfig()->PolicyVersion, "7");
  rt->SetLastConfig(nullptr);
  EXPECT_EQ(rt->GetLastConfig(), nullptr);
}

TEST_F(RuntimeHooksTest, BypassDestinationsAreAddressLiteralsInFirstSeenOrder) {
  auto rt = newRuntime();
  auto cfg = std::make_shared<api::ConfigResponse>();
  cfg->STUNServers = {"stun.example.com:3478", "192.0.2.1:3478", "[2001:db8::1]:3478", "198.51.100.9"};
  api::PeerConfig gw;
  gw.Endpoint = "198.51.100.7:51820";
  gw.Candidates = {{"192.0.2.1", 51820, "udp", "host"}, {"gw.example.com", 51820, "udp", "srflx"},
                   {"203.0.113.5", 4500, "udp", "srflx"}};
  api::PeerConfig other;
  other.Endpoint = "gw2.example.com:51820";
  cfg->Peers = {gw, other};
  rt->SetLastConfig(cfg);
  EXPECT_EQ(access(rt).farwayBypassDestinations(),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "198.51.100.9", "198.51.100.7", "203.0.113.5"}));
}

TEST_F(RuntimeHooksTest, ReconcileInteractiveUserForgetsWhatTheNewUserLacks) {
  auto rt = newRuntime();
  auto setApplied = [&] {
    Locked r(*rt);
    r.appliedWebProxyURL = "http://proxy:8080";
    r.appliedWebProxyTrust = "fp";
  };
  setApplied();
  webProxy->stillSteered = true;
  rt->ReconcileInteractiveUser();
  EXPECT_EQ(calls->count("webproxy.reconcile(http://proxy:8080)"), 1u);
  EXPECT_EQ(Locked(*rt).appliedWebProxyURL, "http://proxy:8080");
  EXPECT_EQ(Locked(*rt).appliedWebProxyTrust, "");  // always re-applied

  setApplied();
  webProxy->stillSteered = false;
  rt->ReconcileInteractiveUser();
  EXPECT_EQ(Locked(*rt).appliedWebProxyURL, "");
}

// Where no session events come, the console user is looked at: each user who comes to the
// screen (the same one coming back included) is reconciled with, nobody leaving is not.
TEST_F(RuntimeHooksTest, EachUserComingToTheConsoleIsReconciledWith) {
  auto rt = newRuntime();
  std::string seen;
  struct Step {
    std::optional<uint32_t> uid;
    size_t reconciles;  // so far
  };
  const std::vector<Step> steps = {
      {std::nullopt, 0}, {1000, 1}, {1000, 1}, {std::nullopt, 1}, {1000, 2}, {1001, 3},
  };
  for (const auto& s : steps) {
    consoleUsers->active.reset();
    if (s.uid) consoleUsers->active = platform::fakeAccount(*s.uid, "user");
    access(rt).checkConsoleUser(seen);
    EXPECT_EQ(calls->count("webproxy.reconcile()"), s.reconciles) << "uid " << s.uid.value_or(0);
  }
  EXPECT_TRUE(lines->contains("console session switch detected, reconciling per-user SWG state"));
}

// The console user as the watch's own thread reads it while the test changes it.
class SharedConsoleUsers final : public platform::ConsoleUsers {
 public:
  void set(uint32_t uid) {
    MutexLock l(mu_);
    uid_ = uid;
  }
  int reads() {
    MutexLock l(mu_);
    return reads_;
  }
  Result<platform::UserAccount> activeUser() override {
    MutexLock l(mu_);
    ++reads_;
    return platform::fakeAccount(uid_, "user");
  }
  Result<platform::UserAccount> processUser() override { return platform::fakeAccount(0, "root"); }
  bool processIsPrivileged() override { return true; }

 private:
  Mutex mu_;
  uint32_t uid_ GUARDED_BY(mu_) = 1000;
  int reads_ GUARDED_BY(mu_) = 0;
};

TEST_F(RuntimeStartTest, TheConsoleUserIsWatchedFromTheStart) {
  writeConfig();
  auto users = std::make_shared<SharedConsoleUsers>();
  Services s = services();
  s.consoleUsers = users;
  rt = NewRuntime(cfgPath, logger, tamper, s, clock);
  rt->Start(run.first);
  ASSERT_TRUE(eventually([&] { return clock.pending() == 3 && users->reads() == 1; })) << "the three tickers armed";
  const size_t atStart = calls->count("webproxy.reconcile()");
  clock.advance(kConsoleUserCheck);
  ASSERT_TRUE(eventually([&] { return users->reads() == 2; }));
  EXPECT_EQ(calls->count("webproxy.reconcile()"), atStart) << "the user at the start is no change";
  users->set(1001);
  clock.advance(kConsoleUserCheck);
  ASSERT_TRUE(eventually([&] { return calls->count("webproxy.reconcile()") == atStart + 1; }));
}

// ---- login-transition lock ----

class LoginTransitionTest : public RuntimeFixture {
 protected:
  std::shared_ptr<Runtime> rt = newRuntime();
  Context bg = Context::background();
};

TEST_F(LoginTransitionTest, SignOutCancelsTheHoldingSignInOnEveryPollUntilItReleases) {
  auto begun = access(rt).beginLoginTransition(bg);
  ASSERT_TRUE(begun.has_value());
  Context signIn = begun->first;

  std::atomic<bool> signedOut{false};
  std::thread signOut([&] {
    ASSERT_TRUE(access(rt).lockLoginTransitionForLogout(bg).has_value());
    signedOut = true;
    access(rt).unlockLoginTransition();
  });

  // The first poll already cancels the sign-in's context.
  EXPECT_TRUE(signIn.waitFor(std::chrono::seconds(30)));
  for (int poll = 0; poll < 3; ++poll) {
    clock.blockUntilPending(1);  // the sign-out waits 10 ms between polls
    EXPECT_FALSE(signedOut.load());
    clock.advance(kLoginTransitionPoll);
  }
  clock.blockUntilPending(1);
  access(rt).finishLoginTransition(begun->second);
  clock.advance(kLoginTransitionPoll);
  signOut.join();
  EXPECT_TRUE(signedOut.load());
}

TEST_F(LoginTransitionTest, ASupersededGenerationNeverCancelsTheNewerOne) {
  auto first = access(rt).beginLoginTransition(bg);
  ASSERT_TRUE(first.has_value());

  std::optional<Result<std::pair<Context, uint64_t>>> second;
  std::thread waiter([&] { second = access(rt).beginLoginTransition(bg); });
  clock.blockUntilPending(1);  // the second start waits for the lock
  EXPECT_FALSE(first->first.isDone());

  access(rt).finishLoginTransition(first->second);
  EXPECT_TRUE(first->first.isDone());  // a finished transition's context ends
  clock.advance(kLoginTransitionPoll);
  waiter.join();
  ASSERT_TRUE(second && second->has_value());
  Context newer = (*second)->first;
  EXPECT_EQ((*second)->second, first->second + 1);
  EXPECT_FALSE(newer.isDone());

  // A late finish of the first transition (its generation is no longer current) leaves the
  // newer transition's context alone.
  access(rt).finishLoginTransition(first->second);
  EXPECT_FALSE(newer.isDone());

  // A sign-out still cuts the newer one short.
  access(rt).cancelLoginTransition();
  EXPECT_TRUE(newer.isDone());
  access(rt).finishLoginTransition((*second)->second);
}

TEST_F(LoginTransitionTest, PlainHoldersAreWaitedForNotCancelled) {
  auto begun = access(rt).beginLoginTransition(bg);
  ASSERT_TRUE(begun.has_value());
  std::atomic<bool> switched{false};
  std::thread accountSwitch([&] {
    ASSERT_TRUE(access(rt).lockLoginTransition(bg).has_value());
    switched = true;
    access(rt).unlockLoginTransition();
  });
  for (int poll = 0; poll < 3; ++poll) {
    clock.blockUntilPending(1);
    clock.advance(kLoginTransitionPoll);
  }
  clock.blockUntilPending(1);
  EXPECT_FALSE(switched.load());
  EXPECT_FALSE(begun->first.isDone());
  access(rt).finishLoginTransition(begun->second);
  clock.advance(kLoginTransitionPoll);
  accountSwitch.join();
  EXPECT_TRUE(switched.load());

  // Held by the switch (no generation, no cancel function): a sign-out cancels nothing and
  // waits.
  ASSERT_TRUE(access(rt).lockLoginTransition(bg).has_value());
  auto [ctx, cancel] = withCancel(bg);
  std::optional<Status> out;
  std::thread signOut([&, ctx = ctx] { out = access(rt).lockLoginTransitionForLogout(ctx); });
  clock.blockUntilPending(1);
  cancel();  // the sign-out's caller gives up
  signOut.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_TRUE(out->error().sameAs(ErrCanceled));
  access(rt).unlockLoginTransition();
}

TEST_F(LoginTransitionTest, AWaitWhoseContextEndsTakesNothing) {
  ASSERT_TRUE(access(rt).lockLoginTransition(bg).has_value());
  auto [ctx, cancel] = withCancel(bg);
  cancel();
  auto r = access(rt).beginLoginTransition(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().sameAs(ErrCanceled));
  access(rt).unlockLoginTransition();
  // Free again: the failed wait did not take it.
  auto again = access(rt).beginLoginTransition(bg);
  ASSERT_TRUE(again.has_value());
  access(rt).finishLoginTransition(again->second);
}

TEST_F(LoginTransitionTest, CancelLoginAndWaitEndsTheDeviceSignIn) {
  EXPECT_TRUE(access(rt).cancelLoginAndWait(bg).has_value());  // none running

  auto session = std::make_shared<loginSession>();
  Chan<std::monostate> cancelled(1);
  session->cancel = [cancelled] { cancelled.trySend({}); };
  access(rt).setLoginSession(session);
  std::thread poller([session, cancelled] {
    (void)cancelled.recv();
    session->done.close();  // the polling task ends
  });
  EXPECT_TRUE(access(rt).cancelLoginAndWait(bg).has_value());
  poller.join();
  EXPECT_EQ(access(rt).runningLoginSession(), nullptr);
}

TEST_F(LoginTransitionTest, CancelLoginAndWaitGivesUpWithItsContext) {
  auto session = std::make_shared<loginSession>();
  session->cancel = [] {};  // a polling task that does not end
  access(rt).setLoginSession(session);
  auto [ctx, cancel] = withCancel(bg);
  cancel();
  auto st = access(rt).cancelLoginAndWait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().sameAs(ErrCanceled));
}

}  // namespace
}  // namespace torvane::daemon
