// Device-policy enforcement: each switch, the session time-out, trusted networks, the
// captive-portal check, tamper protection and the cached copy of the policy.
#include <gtest/gtest.h>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/captive/captive.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/netdetect/netdetect.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::eventually;
using testing::RuntimeFixture;

// No test of this binary may probe the internet for a captive portal, so the probe fails at
// once for all of them; the tests below that look at the probes replace it again. (The host
// settings the policy drives do nothing in every test's services: test_support.hpp.)
class CaptiveProbeEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    saved_ = captive::getProbeFn;
    captive::getProbeFn = [](const Context&, const std::string&, Duration) -> Result<captive::probeAnswer> {
      return fail("captive-portal probes are not sent from tests");
    };
  }
  void TearDown() override { captive::getProbeFn = saved_; }

 private:
  std::function<Result<captive::probeAnswer>(const Context&, const std::string&, Duration)> saved_;
};
[[maybe_unused]] ::testing::Environment* const captiveProbeEnvironment =
    ::testing::AddGlobalTestEnvironment(new CaptiveProbeEnvironment);

platform::NetInterface lanIface(std::string name, std::vector<std::string> addrs) {
  platform::NetInterface ifc;
  ifc.name = std::move(name);
  ifc.up = true;
  for (const auto& a : addrs) ifc.addrs.push_back(*platform::Prefix::parse(a));
  return ifc;
}

// Records its calls and, like the real engine, marks the engine running or stopped.
class StatefulEngine final : public Engine {
 public:
  explicit StatefulEngine(std::shared_ptr<testing::CallLog> log) : log_(std::move(log)) {}
  Runtime* rt = nullptr;
  void StartEngine() override {
    log_->add("engine.start");
    testing::RuntimeTestAccess(*rt).locked().engineRunning = true;
  }
  void stopEngineInternal() override {
    log_->add("engine.stop");
    testing::RuntimeTestAccess(*rt).locked().engineRunning = false;
  }
  void evaluateExitHealth() override {}
  void evaluateExitFailover(TimePoint) override {}

 private:
  std::shared_ptr<testing::CallLog> log_;
};

class DevicePolicyTest : public RuntimeFixture {
 protected:
  std::shared_ptr<Runtime> rt;
  // The engine's and the host settings' calls, new with every fresh Runtime.
  std::shared_ptr<testing::CallLog> engineCalls, hostCalls;
  config::Config cfg;
  state::AgentState st;
  std::optional<Error> startupError, protectError, backupError;
  // The computer's network as the trusted-network rule sees it.
  std::string ssid;
  std::vector<platform::NetInterface> lan;
  // What the captive-portal probes answer (status 204: no portal).
  std::atomic<long> probeStatus{204};

  testing::ScopedSeam<Status(bool)> startupHook{seams->setLaunchOnStartup, [this](bool on) -> Status {
                                                  hostCalls->add(on ? "startup.on" : "startup.off");
                                                  if (startupError) return fail(*startupError);
                                                  return ok();
                                                }};
  // Records "name(first,second)" and fails with *err while it is set.
  std::function<Status(const std::string&, const std::string&)> recordCall(std::string name,
                                                                          const std::optional<Error>* err) {
    return [this, name = std::move(name), err](const std::string& first, const std::string& second) -> Status {
      hostCalls->add(name + "(" + first + "," + second + ")");
      if (*err) return fail(**err);
      return ok();
    };
  }
  testing::ScopedSeam<Status(const std::string&, const std::string&)> protectHook{
      seams->protectFiles, recordCall("tamper.protect", &protectError)};
  testing::ScopedSeam<Status(const std::string&, const std::string&)> unprotectHook{
      seams->unprotectFiles, recordCall("tamper.unprotect", &protectError)};
  testing::ScopedSeam<Status(const std::string&, const std::string&)> backupHook{
      seams->writeTamperBackup, recordCall("tamper.backup", &backupError)};
  ScopedOverride<Result<std::string>()> wlanHook{netdetect::wlanShowInterfacesFn, [this]() -> Result<std::string> {
                                                   if (ssid.empty()) return fail("no wireless interface");
                                                   return "    Name : Wi-Fi\n    SSID : " + ssid + "\n";
                                                 }};
  ScopedOverride<Result<std::vector<platform::NetInterface>>()> lanHook{
      netdetect::netInterfacesFn, [this]() -> Result<std::vector<platform::NetInterface>> { return lan; }};
  ScopedOverride<Result<captive::probeAnswer>(const Context&, const std::string&, Duration)> probeHook{
      captive::getProbeFn, [this](const Context&, const std::string&, Duration) -> Result<captive::probeAnswer> {
        return captive::probeAnswer{probeStatus.load(), ""};
      }};
  std::string savedVersion = buildinfo::Version;
  // The network monitor of a trusted-network pause, fed by the test.
  Chan<bool> networkChanges{1};
  std::atomic<int> watchesStarted{0};
  testing::ScopedSeam<networkWatch(const Context&, const log::LoggerPtr&, Clock&)> watchHook{
      seams->pauseNetworkWatch, [this](const Context&, const log::LoggerPtr&, Clock&) {
        watchesStarted++;
        return networkWatch{networkChanges, nullptr};
      }};

  void SetUp() override {
    RuntimeFixture::SetUp();
    writeConfig();
    cfg = *config::Load(cfgPath);
    st.AgentID = "agent-1";
    st.AccessToken = "token";
    fresh();
  }
  // The Runtime's own context, as Start gets it; its tasks end with it.
  std::pair<Context, CancelFunc> runtimeCtx = withCancel(Context::background());

  void fresh() {
    if (rt) endRuntime();
    runtimeCtx = withCancel(Context::background());
    // A new log per Runtime, so that each case reads only its own lines.
    lines = std::make_shared<log::MemoryWriter>();
    logger = std::make_shared<log::Logger>(log::kDebug, lines);
    engineCalls = std::make_shared<testing::CallLog>();
    hostCalls = std::make_shared<testing::CallLog>();
    auto e = std::make_shared<StatefulEngine>(engineCalls);
    Services s = services();
    s.engine = e;
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
    e->rt = rt.get();
    access(rt).setParentContext(runtimeCtx.first);
  }
  // Ends the Runtime's context and waits for the tasks the policy started.
  void endRuntime() {
    runtimeCtx.second();
    ASSERT_TRUE(access(rt).waitTracked(withTimeout(Context::background(), 10s).first));
  }
  void TearDown() override {
    buildinfo::Version = savedVersion;
    // Tasks the policy started end before the fakes go.
    endRuntime();
  }

  std::shared_ptr<api::DevicePolicy> policy() { return std::make_shared<api::DevicePolicy>(); }
  void apply(const std::shared_ptr<api::DevicePolicy>& dp) { access(rt).applyDevicePolicy(dp, st, cfg); }
  void setRunning(bool running) { access(rt).locked().engineRunning = running; }
  ipc::StatusResult snap() { return rt->Snapshot(); }
  std::optional<state::CachedDevicePolicy> storedPolicy() {
    auto stored = state::LoadStateForAccount(stateDir, "agent-1");
    EXPECT_TRUE(stored.has_value());
    return stored ? stored->DevicePolicy : std::nullopt;
  }
};

TEST_F(DevicePolicyTest, ThePolicyIsPutInForceAndCachedForTheNextStart) {
  auto dp = policy();
  dp->AutoConnect = "enforce_on";
  dp->DisableDisconnect = "enforce_on";
  dp->TamperProtection = "enforce_off";
  dp->KillSwitch = "";
  dp->UninstallTokenHash = "abc123";
  dp->DNSServers = "10.0.0.53";
  setRunning(true);
  apply(dp);
  EXPECT_EQ(access(rt).locked().devicePolicy, dp);
  const state::CachedDevicePolicy want{"enforce_on", "enforce_on", "enforce_off", "", "abc123"};
  EXPECT_EQ(st.DevicePolicy, want);
  EXPECT_EQ(storedPolicy(), want);
  EXPECT_EQ(hostCalls->count("tamper.backup(enforce_off,abc123)"), 1u);
  EXPECT_EQ(engineCalls->count("engine.start"), 0u);
}

TEST_F(DevicePolicyTest, NoPolicyClearsTheCacheAndTheBackupAndNothingElse) {
  auto dp = policy();
  dp->TamperProtection = "enforce_on";
  dp->UninstallTokenHash = "abc123";
  apply(dp);
  ASSERT_TRUE(storedPolicy().has_value());
  std::optional<bool> offered = tamper->take();
  EXPECT_EQ(offered, std::optional<bool>(true));
  logger->setLevel(log::kWarn);

  apply(nullptr);
  EXPECT_EQ(access(rt).locked().devicePolicy, nullptr);
  EXPECT_FALSE(st.DevicePolicy.has_value());
  EXPECT_FALSE(storedPolicy().has_value());
  EXPECT_EQ(hostCalls->count("tamper.backup(,)"), 1u);
  EXPECT_EQ(hostCalls->count("tamper.unprotect(" + tmp.path() + "," + stateDir + ")"), 0u);
  EXPECT_FALSE(tamper->take().has_value()) << "the service host is told nothing";
  EXPECT_EQ(logger->level(), log::kWarn);

  backupError = Error("access denied");
  apply(nullptr);
  EXPECT_TRUE(lines->contains("failed to clear tamper protection registry backup error=\"access denied\""));
}

TEST_F(DevicePolicyTest, AutoConnectActsOnlyWhenTheEngineDisagrees) {
  struct Case {
    const char* value;
    bool running;
    const char* wantCall;  // nullptr: none
  };
  const Case cases[] = {
      {"enforce_on", false, "engine.start"}, {"enforce_on", true, nullptr},
      {"enforce_off", true, "engine.stop"},  {"enforce_off", false, nullptr},
      {"", true, nullptr},                   {"on", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.running ? ", running" : ", stopped"));
    fresh();
    setRunning(c.running);
    auto dp = policy();
    dp->AutoConnect = c.value;
    apply(dp);
    EXPECT_EQ(engineCalls->count("engine.start") + engineCalls->count("engine.stop"), c.wantCall ? 1u : 0u);
    if (c.wantCall) {
      EXPECT_EQ(engineCalls->count(c.wantCall), 1u);
    }
  }
}

TEST_F(DevicePolicyTest, KillSwitchSwitch) {
  struct Case {
    const char* name;
    std::string previous;
    std::string value;
    bool raisedBefore;
    std::optional<Error> enableError;
    bool raisedAfter;
    const char* wantLine;
  };
  const std::vector<Case> cases = {
      {"on", "", "enforce_on", false, std::nullopt, true, "device policy enforcing kill_switch=on"},
      {"on again", "enforce_on", "enforce_on", true, std::nullopt, true, "device policy enforcing kill_switch=on"},
      {"control plane unresolved", "", "enforce_on", false, ErrControlPlaneUnresolved, true,
       "WARN agent: kill switch enabled but control plane unresolved, maintenance ticker will retry"},
      {"cannot raise", "", "enforce_on", false, Error("nft failed"), false,
       "ERRO agent: failed to enable kill switch error=\"nft failed\""},
      {"off", "", "enforce_off", true, std::nullopt, false, "device policy enforcing kill_switch=off"},
      {"no longer enforced", "enforce_on", "", true, std::nullopt, false,
       "disabling kill switch: device policy no longer enforces it"},
      {"never enforced", "", "", true, std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (!c.previous.empty()) {
      access(rt).locked().devicePolicy = policy();
      access(rt).locked().devicePolicy->KillSwitch = c.previous;
    }
    killSwitch->enabled = c.raisedBefore;
    killSwitch->enableError = c.enableError;
    auto dp = policy();
    dp->KillSwitch = c.value;
    apply(dp);
    EXPECT_EQ(killSwitch->IsEnabled(), c.raisedAfter);
    if (c.wantLine) {
      EXPECT_TRUE(lines->contains(c.wantLine)) << ::testing::PrintToString(lines->lines());
    }
    if (c.enableError && errors::is(*c.enableError, ErrControlPlaneUnresolved)) {
      EXPECT_FALSE(lines->contains("ERRO")) << "an unresolved control plane is only a warning";
    }
  }
}

TEST_F(DevicePolicyTest, APolicyThatLetsGoKeepsAKillSwitchThatFailClosedHolds) {
  {
    auto r = access(rt).locked();
    r.devicePolicy = policy();
    r.devicePolicy->KillSwitch = "enforce_on";
    r.failClosedEngaged = true;
  }
  killSwitch->enabled = true;
  apply(policy());
  EXPECT_TRUE(killSwitch->IsEnabled());
}

TEST_F(DevicePolicyTest, SessionTimeOut) {
  struct Case {
    const char* name;
    int64_t hours;
    std::optional<Duration> age;  // none: never authenticated
    bool timedOut;
  };
  const std::vector<Case> cases = {
      {"within the limit", 8, 7h, false},
      {"past the limit", 8, 8h + 1s, true},
      {"100000 h acts as one year", 100000, 8761h, true},
      {"100000 h, under a year", 100000, 8759h, false},
      {"0 disables", 0, 100000h, false},
      {"negative disables", -5, 100000h, false},
      {"never authenticated", 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    setRunning(true);
    if (c.age) {
      access(rt).setAuthOK(true);
      clock.advance(*c.age);
    }
    auto dp = policy();
    dp->SessionTimeoutHours = c.hours;
    apply(dp);
    EXPECT_EQ(engineCalls->count("engine.stop"), c.timedOut ? 1u : 0u);
    EXPECT_EQ(rt->AuthOK(), c.age.has_value() && !c.timedOut);
    if (c.timedOut) {
      EXPECT_TRUE(lines->contains("WARN agent: session timeout exceeded, disconnecting timeout_hours=" +
                                  std::to_string(c.hours) + " auth_age=" + text::formatDuration(*c.age)));
    }
  }
}

// The identity check refreshes authTime every minute while the control plane answers, and
// reconnects check the identity again: the time-out counts from the user's own sign-in or
// connect instead, which only those two move.
TEST_F(DevicePolicyTest, TheSessionTimeOutCountsFromTheUsersOwnAuthentication) {
  // Engine starts go no further than their bookkeeping.
  runtimeCtx.second();
  auto dp = policy();
  dp->SessionTimeoutHours = 8;
  setRunning(true);
  access(rt).setAuthOK(true);
  access(rt).noteSignedInStatus(st);
  const TimePoint signedIn = clock.now();
  for (int hour = 1; hour <= 8; ++hour) {
    clock.advance(1h);
    access(rt).setAuthOK(true);  // the periodic identity check
    rt->StartEngine();           // an automatic reconnect
    setRunning(true);
    apply(dp);  // each reconnect applies the policy again
  }
  EXPECT_EQ(engineCalls->count("engine.stop"), 0u) << "exactly 8 h is not past the limit";
  clock.advance(1s);
  access(rt).setAuthOK(true);
  apply(dp);
  EXPECT_EQ(engineCalls->count("engine.stop"), 1u);
  EXPECT_FALSE(rt->AuthOK());
  EXPECT_TRUE(lines->contains("session timeout exceeded, disconnecting timeout_hours=8 auth_age=8h0m1s"));
  EXPECT_EQ(access(rt).sessionAuthTime(), signedIn);

  // The user's own connect authenticates anew (a refused one does not).
  access(rt).locked().devicePolicy->AutoConnect = "enforce_off";
  EXPECT_FALSE(rt->StartEngineUser());
  EXPECT_EQ(access(rt).sessionAuthTime(), signedIn);
  access(rt).locked().devicePolicy->AutoConnect = "";
  ASSERT_TRUE(rt->StartEngineUser());
  EXPECT_EQ(access(rt).sessionAuthTime(), clock.now());
  access(rt).setAuthOK(true);
  setRunning(true);
  apply(dp);
  EXPECT_EQ(engineCalls->count("engine.stop"), 1u);
}

TEST_F(DevicePolicyTest, LogLevelOverride) {
  for (const char* value : {"", "unset"}) {
    auto dp = policy();
    dp->LogLevelOverride = value;
    apply(dp);
    EXPECT_EQ(logger->level(), log::kDebug) << value;
  }
  auto dp = policy();
  dp->LogLevelOverride = "warn";
  apply(dp);
  EXPECT_EQ(logger->level(), log::kWarn);
  EXPECT_TRUE(lines->contains("device policy enforcing log_level_override level=warn"));
}

TEST_F(DevicePolicyTest, LaunchOnStartup) {
  struct Case {
    const char* value;
    std::optional<Error> err;
    const char* wantCall;
    const char* wantLine;
  };
  const Case cases[] = {
      {"enforce_on", std::nullopt, "startup.on", "INFO agent: device policy enforcing launch_on_startup=on"},
      {"enforce_on", Error("no console user"), "startup.on",
       "ERRO agent: failed to enable launch on startup error=\"no console user\""},
      {"enforce_off", std::nullopt, "startup.off", "INFO agent: device policy enforcing launch_on_startup=off"},
      {"enforce_off", Error("no console user"), "startup.off",
       "ERRO agent: failed to disable launch on startup error=\"no console user\""},
      {"", std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    fresh();
    startupError = c.err;
    auto dp = policy();
    dp->LaunchOnStartup = c.value;
    apply(dp);
    EXPECT_EQ(hostCalls->count("startup.on") + hostCalls->count("startup.off"), c.wantCall ? 1u : 0u) << c.value;
    if (c.wantLine) {
      EXPECT_TRUE(lines->contains(c.wantLine)) << c.wantLine;
    }
  }
}

TEST_F(DevicePolicyTest, MinimumVersionIsOnlyReported) {
  buildinfo::Version = "1.4.2";
  auto dp = policy();
  dp->MinAgentVersion = "v1.10.0";
  setRunning(true);
  apply(dp);
  auto s = snap();
  EXPECT_EQ(s.VersionCompliance, "outdated");
  EXPECT_EQ(s.MinVersionRequired, "v1.10.0");
  EXPECT_TRUE(lines->contains("WARN agent: agent version below minimum required current=1.4.2 minimum=v1.10.0"));
  EXPECT_EQ(engineCalls->count("engine.stop"), 0u);

  dp->MinAgentVersion = "1.4.2";
  apply(dp);
  EXPECT_EQ(snap().VersionCompliance, "compliant");
}

TEST(IsOnTrustedNetwork, BothWritingsOfTheListMatchTheSameWay) {
  std::string ssid;
  std::vector<std::string> subnets;
  ScopedOverride<Result<std::string>()> wlan{netdetect::wlanShowInterfacesFn, [&]() -> Result<std::string> {
                                               if (ssid.empty()) return fail("no wireless interface");
                                               return "SSID : " + ssid + "\n";
                                             }};
  ScopedOverride<Result<std::vector<platform::NetInterface>>()> nets{
      netdetect::netInterfacesFn, [&]() -> Result<std::vector<platform::NetInterface>> {
        return std::vector<platform::NetInterface>{lanIface("eth0", subnets)};
      }};
  struct Case {
    const char* name;
    std::string ssid;
    std::vector<std::string> subnets;
    bool want;
  };
  const std::vector<Case> cases = {
      {"network name in another case", "office", {}, true},
      {"subnet inside the network", "", {"10.1.2.33/24"}, true},
      {"neither", "home", {"192.168.1.4/24"}, false},
      {"no network at all", "", {}, false},
  };
  for (const char* list : {R"([ "Office", "10.0.0.0/8", "10.0.0.0/33" ])", "Office, 10.0.0.0/8 ,10.0.0.0/33,"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(list) + ": " + c.name);
      ssid = c.ssid;
      subnets = c.subnets;
      EXPECT_EQ(isOnTrustedNetwork(list), c.want);
    }
  }
  ssid = "Office";
  for (const char* empty : {"", "  ", "[]", "[ , ]", ","}) EXPECT_FALSE(isOnTrustedNetwork(empty)) << empty;
  // An entry that does not parse is skipped, not fatal.
  subnets = {"10.1.2.33/24"};
  EXPECT_TRUE(isOnTrustedNetwork("10.0.0.0/33, 10.0.0.0/8"));
}

TEST_F(DevicePolicyTest, TrustedNetworksPauseAndResumeTheEngine) {
  struct Case {
    const char* name;
    bool onTrusted;
    bool running;
    const char* wantCall;
    const char* wantLine;
  };
  const Case cases[] = {
      {"on a trusted network, running", true, true, "engine.stop", "on trusted network, pausing VPN connection"},
      {"off trusted networks, stopped", false, false, "engine.start",
       "not on trusted network, ensuring VPN connection"},
      {"on a trusted network, stopped", true, false, nullptr, nullptr},
      {"off trusted networks, running", false, true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ssid = c.onTrusted ? "Office" : "Cafe";
    setRunning(c.running);
    auto dp = policy();
    dp->TrustedNetworks = "Office";
    apply(dp);
    EXPECT_EQ(snap().OnTrustedNetwork, c.onTrusted);
    EXPECT_EQ(engineCalls->count("engine.start") + engineCalls->count("engine.stop"), c.wantCall ? 1u : 0u);
    if (c.wantCall) {
      EXPECT_EQ(engineCalls->count(c.wantCall), 1u);
    }
    if (c.wantLine) {
      EXPECT_TRUE(lines->contains(c.wantLine));
    }
  }
}

class TrustedNetworkPauseTest : public DevicePolicyTest {
 protected:
  // Pauses the running engine on the trusted network "Office".
  void pause() {
    ssid = "Office";
    setRunning(true);
    auto dp = policy();
    dp->TrustedNetworks = "Office";
    apply(dp);
    ASSERT_EQ(engineCalls->count("engine.stop"), 1u);
    ASSERT_TRUE(access(rt).trustedNetworkWatchRunning());
  }
  size_t changesSeen() {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find("network change while paused on a trusted network") != std::string::npos;
    return n;
  }
  // Tells the watch that the network changed and waits until it has looked.
  ::testing::AssertionResult networkChanged() {
    const size_t before = changesSeen();
    if (!networkChanges.trySend(false)) return ::testing::AssertionFailure() << "the previous change was not taken";
    return eventually([&] { return changesSeen() > before; });
  }
};

// Paused on a trusted network with the engine stopped, nothing ran the trusted-network rule
// again: the agent never resumed by itself after leaving that network.
TEST_F(TrustedNetworkPauseTest, LeavingTheTrustedNetworkResumesTheEngine) {
  pause();
  EXPECT_EQ(watchesStarted, 1);

  ASSERT_TRUE(networkChanged());
  EXPECT_EQ(engineCalls->count("engine.start"), 0u) << "still on the trusted network";
  EXPECT_TRUE(snap().OnTrustedNetwork);

  ssid = "Cafe";
  lan = {lanIface("eth0", {"192.168.7.20/24"})};
  ASSERT_TRUE(networkChanged());
  ASSERT_TRUE(eventually([&] { return !access(rt).trustedNetworkWatchRunning(); }));
  EXPECT_EQ(engineCalls->count("engine.start"), 1u);
  EXPECT_FALSE(snap().OnTrustedNetwork);
  EXPECT_TRUE(lines->contains("not on trusted network, ensuring VPN connection"));
}

TEST_F(TrustedNetworkPauseTest, OnePauseWatchesOnce) {
  pause();
  setRunning(true);
  auto dp = policy();
  dp->TrustedNetworks = "Office";
  apply(dp);
  EXPECT_EQ(engineCalls->count("engine.stop"), 2u);
  EXPECT_EQ(watchesStarted, 1) << "the running watch serves the second pause too";
}

TEST_F(TrustedNetworkPauseTest, TheWatchEndsWhenTheEngineStartsForAnyReason) {
  pause();
  // The Runtime's own start (this one ends at once: the account has no identity).
  rt->StartEngine();
  EXPECT_FALSE(access(rt).trustedNetworkWatchRunning());
  ASSERT_TRUE(eventually([&] { return rt->Snapshot().LastError == "login_required"; }));
  ssid = "Cafe";
  EXPECT_TRUE(networkChanges.trySend(false));
  EXPECT_EQ(engineCalls->count("engine.start"), 0u);
}

TEST_F(TrustedNetworkPauseTest, TheWatchEndsWithTheRuntime) {
  pause();
  runtimeCtx.second();
  ASSERT_TRUE(eventually([&] { return !access(rt).trustedNetworkWatchRunning(); }));
  EXPECT_EQ(engineCalls->count("engine.start"), 0u);
}

TEST_F(TrustedNetworkPauseTest, AUsersDisconnectWhilePausedIsKept) {
  pause();
  access(rt).locked().userDisconnected = true;
  ssid = "Cafe";
  EXPECT_TRUE(networkChanges.trySend(false));
  ASSERT_TRUE(eventually([&] { return !access(rt).trustedNetworkWatchRunning(); }));
  EXPECT_EQ(engineCalls->count("engine.start"), 0u);
}

TEST_F(DevicePolicyTest, AStopOfTheSamePolicyIsNotUndoneByTheTrustedNetworkRule) {
  for (const bool sessionTimeout : {false, true}) {
    SCOPED_TRACE(sessionTimeout ? "session time-out" : "auto_connect=enforce_off");
    fresh();
    ssid = "Cafe";
    auto dp = policy();
    dp->TrustedNetworks = "Office";
    if (sessionTimeout) {
      access(rt).setAuthOK(true);
      clock.advance(2h);
      dp->SessionTimeoutHours = 1;
    } else {
      dp->AutoConnect = "enforce_off";
    }
    setRunning(true);
    apply(dp);
    EXPECT_EQ(engineCalls->count("engine.stop"), 1u);
    EXPECT_EQ(engineCalls->count("engine.start"), 0u);
  }
}

TEST_F(DevicePolicyTest, OneCaptivePortalCheckAtATime) {
  // The first check holds in its probe until the test lets it go.
  std::atomic<bool> release{false};
  std::atomic<int> probes{0};
  ScopedOverride<Result<captive::probeAnswer>(const Context&, const std::string&, Duration)> slow{
      captive::getProbeFn, [&](const Context&, const std::string&, Duration) -> Result<captive::probeAnswer> {
        probes++;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        return captive::probeAnswer{204, ""};
      }};
  auto dp = policy();
  dp->CaptivePortalDetection = "enforce_on";
  apply(dp);
  ASSERT_TRUE(eventually([&] { return probes == 1; }));
  EXPECT_TRUE(access(rt).captivePortalRunning());
  apply(dp);
  release = true;
  ASSERT_TRUE(eventually([&] { return !access(rt).captivePortalRunning(); }));
  EXPECT_EQ(probes, 1) << "the second policy started no second check";

  apply(dp);
  ASSERT_TRUE(eventually([&] { return probes == 2 && !access(rt).captivePortalRunning(); }));
}

TEST_F(DevicePolicyTest, ACaptivePortalLowersTheKillSwitchUntilItClears) {
  killSwitch->enabled = true;
  probeStatus = 302;
  access(rt).checkCaptivePortal();
  EXPECT_TRUE(snap().CaptivePortalDetected);
  EXPECT_FALSE(killSwitch->IsEnabled());
  EXPECT_TRUE(access(rt).captivePortalPaused());
  EXPECT_TRUE(lines->contains("WARN agent: captive portal detected"));
  EXPECT_TRUE(lines->contains("WARN agent: temporarily disabling kill switch for captive portal reason="));

  // The restore fails once and is tried again by the next check.
  probeStatus = 204;
  killSwitch->enableError = Error("nft failed");
  access(rt).checkCaptivePortal();
  EXPECT_FALSE(snap().CaptivePortalDetected);
  EXPECT_TRUE(access(rt).captivePortalPaused());
  EXPECT_TRUE(lines->contains("failed to restore kill switch after captive portal, will retry error=\"nft failed\""));
  killSwitch->enableError.reset();
  access(rt).checkCaptivePortal();
  EXPECT_TRUE(killSwitch->IsEnabled());
  EXPECT_FALSE(access(rt).captivePortalPaused());
  EXPECT_TRUE(lines->contains("captive portal cleared, restoring kill switch"));
}

// The policy changes the kill switch only through the engine's control of it: its lowerings
// that leave rules are shown and tried again, and so is a restore after a captive portal that
// fails to raise a switch the policy enforces. A portal's lowering that left rules still
// counts as a pause, so that the switch comes back once the portal has cleared.
TEST_F(DevicePolicyTest, ThePolicyChangesTheSwitchThroughItsControl) {
  auto enforced = [&](const std::string& value) {
    access(rt).locked().devicePolicy = policy();
    access(rt).locked().devicePolicy->KillSwitch = value;
  };
  const testing::refusedSwitchChange cases[] = {
      {"enforce_off",
       [&] {
         auto dp = policy();
         dp->KillSwitch = "enforce_off";
         apply(dp);
       },
       true},
      {"the policy lets go",
       [&] {
         enforced("enforce_on");
         apply(policy());
       },
       true},
      {"a captive portal",
       [&] {
         probeStatus = 302;
         access(rt).checkCaptivePortal();
         EXPECT_TRUE(access(rt).captivePortalPaused());
       },
       true},
      {"the portal clears",
       [&] {
         killSwitch->setDisableError(std::nullopt);
         probeStatus = 302;
         access(rt).checkCaptivePortal();
         ASSERT_FALSE(killSwitch->IsEnabled());
         killSwitch->refuseChanges();
         enforced("enforce_on");
         probeStatus = 204;
         access(rt).checkCaptivePortal();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    killSwitch = std::make_shared<testing::FakeKillSwitch>(calls);
    fresh();
    killSwitch->enabled = true;
    killSwitch->refuseChanges();
    c.make();
    testing::expectRefusalShown(snap(), c.lowering);
  }
}

// A disconnect while a captive portal holds the switch down is a lowering on purpose: the
// portal's clearing raises nothing behind it, also when the check that sees it clear was
// already under way when the user disconnected.
TEST_F(DevicePolicyTest, APortalThatClearsAfterADisconnectRaisesNothing) {
  for (const bool underWay : {false, true}) {
    SCOPED_TRACE(underWay ? "the check under way at the disconnect" : "a check after the disconnect");
    killSwitch = std::make_shared<testing::FakeKillSwitch>(calls);
    fresh();
    killSwitch->enabled = true;
    probeStatus = 302;
    access(rt).checkCaptivePortal();
    ASSERT_FALSE(killSwitch->IsEnabled());
    ASSERT_TRUE(access(rt).captivePortalPaused());
    if (!underWay) {
      ASSERT_TRUE(rt->StopEngine(true));
      probeStatus = 204;
      access(rt).checkCaptivePortal();
    } else {
      // The probe answers that the portal has gone only once the user has disconnected.
      std::atomic<bool> probing{false}, release{false};
      ScopedOverride<Result<captive::probeAnswer>(const Context&, const std::string&, Duration)> held{
          captive::getProbeFn, [&](const Context&, const std::string&, Duration) -> Result<captive::probeAnswer> {
            probing = true;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            return captive::probeAnswer{204, ""};
          }};
      std::thread check([&] { access(rt).checkCaptivePortal(); });
      const bool probed = eventually([&] { return probing.load(); }, 5s);
      const bool stopped = probed && rt->StopEngine(true).has_value();
      release = true;
      check.join();
      ASSERT_TRUE(probed) << "the check never probed";
      ASSERT_TRUE(stopped);
    }
    EXPECT_FALSE(killSwitch->IsEnabled()) << "the portal's clearing raised the switch behind the disconnect";
    EXPECT_FALSE(access(rt).captivePortalPaused());
    EXPECT_FALSE(snap().CaptivePortalDetected);
  }
}

TEST_F(DevicePolicyTest, ACaptivePortalWithTheKillSwitchDownOnlyChangesTheStatus) {
  probeStatus = 200;
  access(rt).checkCaptivePortal();
  EXPECT_TRUE(snap().CaptivePortalDetected);
  EXPECT_FALSE(access(rt).captivePortalPaused());
  probeStatus = 204;
  access(rt).checkCaptivePortal();
  EXPECT_FALSE(snap().CaptivePortalDetected);
  EXPECT_EQ(calls->count("killswitch.enable"), 0u);
  EXPECT_EQ(calls->count("killswitch.disable"), 0u);
}

TEST_F(DevicePolicyTest, TamperProtection) {
  const std::string protect = "tamper.protect(" + tmp.path() + "," + stateDir + ")";
  const std::string unprotect = "tamper.unprotect(" + tmp.path() + "," + stateDir + ")";
  auto dp = policy();
  dp->TamperProtection = "enforce_on";
  dp->UninstallTokenHash = "h1";
  apply(dp);
  EXPECT_EQ(hostCalls->count(protect), 1u);
  EXPECT_TRUE(lines->contains("device policy enforcing tamper_protection=on"));
  EXPECT_EQ(hostCalls->count("tamper.backup(enforce_on,h1)"), 1u);

  protectError = Error("read-only marking failed");
  dp->TamperProtection = "enforce_off";
  backupError = Error("access denied");
  apply(dp);
  EXPECT_EQ(hostCalls->count(unprotect), 1u);
  EXPECT_TRUE(lines->contains("ERRO agent: failed to disable tamper protection error=\"read-only marking failed\""));
  EXPECT_TRUE(lines->contains("WARN agent: failed to write tamper protection registry backup error=\"access denied\""));

  dp->TamperProtection = "";
  apply(dp);
  EXPECT_EQ(hostCalls->count(protect) + hostCalls->count(unprotect), 2u) << "an empty switch does nothing";
  EXPECT_EQ(hostCalls->count("tamper.backup(,h1)"), 1u);
}

// The service host reads the newest protection state: two policies in quick succession
// leave one value waiting, and it is the later one (a queue that kept the earlier one would
// leave the service refusing stops after protection was switched off).
TEST_F(DevicePolicyTest, TheServiceHostIsOfferedTheNewestProtectionState) {
  auto on = policy();
  on->TamperProtection = "enforce_on";
  auto off = policy();
  off->TamperProtection = "";
  apply(on);
  apply(off);
  EXPECT_EQ(tamper->take(), std::optional<bool>(false));
  EXPECT_FALSE(tamper->take().has_value());
}

}  // namespace
}  // namespace torvane::daemon
