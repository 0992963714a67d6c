// Connect runs against the development control plane on loopback, over the in-memory
// WireGuard device of the tunnel layer's test environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/auth/exchanges.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/state/accounts.hpp"
#include "internal/security/dialer.hpp"
#include "internal/security/transport.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/wg_test_env.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::daemon {
namespace {

using testing::access;
using testing::eventually;
using testing::RuntimeFixture;

constexpr const char* kIface = "tvn-test";

std::string newPublicKey() {
  auto priv = wg::generatePrivateKey();
  return wg::keyString(*wg::publicKeyOf(*priv));
}

// One gateway reaching 10.10.0.0/16; extra members are spliced into the top-level object.
std::string configJSON(const std::string& gatewayKey, const std::string& extra = "") {
  return R"({"policy_version":"v7","stun_servers":[],"gateways":[{"id":"gw-1","name":"Frankfurt",)"
         R"("public_key":")" +
         gatewayKey +
         R"(","endpoint":"192.0.2.10:51820","region":"eu-central","lat":50.11,"lon":8.68,)"
         R"("tunnel_address":"10.100.0.1","allowed_ips":["10.10.0.0/16"]}],)"
         R"("org_name":"Test Org","user_email":"user@test.example")" +
         extra + "}";
}

class ConnectTest : public RuntimeFixture {
 public:
  wg::testenv::FakeEnv env;
  std::unique_ptr<devcp::Server> server;
  std::optional<ScopedOverride<std::string()>> roots;
  // Loopback counts as a remote control plane here.
  ScopedOverride<bool(const std::string&)> loopback{security::isLoopbackPeerHook,
                                                    [](const std::string&) { return false; }};
  ScopedOverride<std::string(const char*)> envHook{auth::getenvHook, [](const char*) { return std::string(); }};
  ScopedOverride<Result<std::string>()> hostHook{auth::hostNameHook,
                                                 []() -> Result<std::string> { return std::string("test-host"); }};
  std::shared_ptr<testing::FakeSessionLoop> fakeSession = std::make_shared<testing::FakeSessionLoop>();
  std::shared_ptr<Runtime> rt;
  std::pair<Context, CancelFunc> daemonCtx = withCancel(Context::background());
  std::string gatewayKey = newPublicKey();

  void SetUp() override {
    RuntimeFixture::SetUp();
    devcp::Options o;
    o.enrollmentTokens = {"enroll-ok"};
    o.configJSON = configJSON(gatewayKey);
    auto s = devcp::Server::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    roots.emplace(security::rootCAsPEMHook, [pem = server->chain().rootPEM] { return pem; });
    writeConfig("control_plane:\n  url: " + server->url() + "\nsecurity:\n  tls_pins: [\"" +
                server->chain().intermediatePin + "\"]\n  require_tls_pins: true\nauth:\n  enrollment_token: enroll-ok\n" +
                "wg:\n  iface: " + kIface + "\n");
  }
  void TearDown() override {
    daemonCtx.second();
    if (rt) {
      (void)rt->StopEngine(false);
      EXPECT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
      rt->Wait();
    }
    if (server) server->Stop();
  }

  // The Runtime's own engine, handing over to the given session loop (none: the Runtime's own).
  void useRuntime(std::shared_ptr<SessionLoop> session) {
    Services s = services();
    s.engine = nullptr;
    s.session = std::move(session);
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
    access(rt).setParentContext(daemonCtx.first);
  }

  ipc::StatusResult snap() { return rt->Snapshot(); }
  bool stopped() {
    return eventually([&] { return access(rt).engineIdle(); });
  }
  Result<platform::uapi::Device> device() { return env.client->device(kIface); }
};

TEST_F(ConnectTest, RunReachesConnectedWithTheGatewayInPeers) {
  useRuntime(nullptr);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return lines->contains("initial gateway status set"); })) << lines->text();

  auto dev = device();
  ASSERT_TRUE(dev) << dev.error().message();
  ASSERT_EQ(dev->peers.size(), 1u);
  EXPECT_EQ(wg::keyString(dev->peers[0].publicKey), gatewayKey);
  std::vector<std::string> allowed;
  for (const auto& p : dev->peers[0].allowedIPs) allowed.push_back(p.str());
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.10.0.0/16", "10.100.0.1/32"}));

  // The gateway answers: the next status tick reports the session connected.
  env.devices[kIface]->setPeerStats(*wg::parseKey(gatewayKey), systemClock().now(), 100, 200);
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return snap().ConnectionState == "connected";
  })) << snap().ConnectionState;
  // The gateway's region comes with the next heartbeat, once a handshake names the peer.
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return snap().GatewayRegion == "eu-central";
  })) << snap().GatewayRegion;
  auto s = snap();
  EXPECT_TRUE(s.Connected);
  // The fake clock runs far ahead of the real exchange with devcp, so a heartbeat may reach
  // its time limit here and say so; no other error may be left.
  EXPECT_TRUE(s.LastError.empty() || s.LastError.starts_with("control plane unreachable")) << s.LastError;
  EXPECT_EQ(s.AgentStatus, "online");
  EXPECT_EQ(s.GatewaysTotal, 1);
  EXPECT_EQ(s.GatewaysConnected, 1);
  EXPECT_EQ(s.GatewayID, "gw-1");
  EXPECT_EQ(s.GatewayRegion, "eu-central");
  EXPECT_EQ(s.PolicyVersion, "v7");
  EXPECT_FALSE(s.TunnelIP.empty());
  ASSERT_EQ(s.Peers.size(), 1u);
  EXPECT_EQ(s.Peers[0].ID, "gw-1");
  EXPECT_EQ(s.Peers[0].Name, "Frankfurt");
  EXPECT_EQ(s.Peers[0].Region, "eu-central");
  EXPECT_EQ(s.Peers[0].Status, "connected");
  EXPECT_FALSE(s.Peers[0].LastHandshake.empty());
  EXPECT_TRUE(rt->AuthOK());

  // The run enrolled, registered its key, checked its identity and fetched the configuration.
  EXPECT_EQ(server->requestCount("/v1/agent/auth/token"), 1u);
  EXPECT_EQ(server->requestCount("/v1/agent/register"), 1u);
  EXPECT_EQ(server->requestCount("/v1/agent/identity"), 1u);
  EXPECT_GE(server->requestCount("/v1/agent/config"), 1u);
  auto st = state::LoadState(stateDir);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->OrgName, "Test Org");
  EXPECT_EQ(st->PolicyVersion, "v7");

  ASSERT_TRUE(rt->StopEngine(true));
  ASSERT_TRUE(stopped());
  EXPECT_EQ(snap().ConnectionState, "disconnected");
  EXPECT_TRUE(lines->contains("mainLoop exiting"));
}

TEST_F(ConnectTest, ARunWritesItsOwnAccountAndLeavesTheActiveOne) {
  useRuntime(nullptr);
  state::AgentState a;
  a.AgentID = "agent-a";
  a.AccessToken = "token-a";
  ASSERT_TRUE(state::PersistState(stateDir, a));
  state::AgentState b;
  b.AgentID = "agent-b";
  ASSERT_TRUE(state::PersistState(stateDir, b));  // a sign-in made b active while a's run drains

  access(rt).clearPersistedSessionState(stateDir, &a);
  auto index = state::LoadAccountsIndex(stateDir);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->ActiveID, "agent-b") << "a draining run must not take the active account back";
  auto saved = state::LoadStateForAccount(stateDir, "agent-a");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->AccessToken.empty()) << "the run's own account is written";
}

// The exit choice stored with the account is in force from a new process's first run, not
// only from the next configuration change after it.
TEST_F(ConnectTest, AStoredExitChoiceRoutesFromTheFirstRun) {
  const std::string exitKey = newPublicKey();
  server->setConfigJSON(configJSON(
      gatewayKey, R"(,"exit":{"mode":"optional","gateways":[{"id":"ex-1","name":"Exit","public_key":")" + exitKey +
                      R"(","endpoint":"192.0.2.11:51820","region":"eu-west","tunnel_address":"10.100.1.1",)"
                      R"("allowed_ips":["10.100.1.1/32"],"exit_capable":true,"exit_enabled":true}]})"));
  auto exitRoutes = [&]() -> std::vector<std::string> {
    auto dev = device();
    if (!dev) return {};
    for (const auto& p : dev->peers) {
      if (wg::keyString(p.publicKey) != exitKey) continue;
      std::vector<std::string> allowed;
      for (const auto& a : p.allowedIPs) allowed.push_back(a.str());
      return allowed;
    }
    return {};
  };
  auto runUntilSeeded = [&] {
    const size_t seeded = text::split(lines->text(), "exit node mode set from policy").size();
    useRuntime(nullptr);
    rt->StartEngine();
    ASSERT_TRUE(eventually([&] { return text::split(lines->text(), "exit node mode set from policy").size() > seeded; }))
        << lines->text();
  };
  auto endProcess = [&] {
    ASSERT_TRUE(rt->StopEngine(false));
    ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
    rt->Wait();
    rt.reset();
  };

  // The first process enrols; the user's choice is stored as the exit-node handlers store it.
  ASSERT_NO_FATAL_FAILURE(runUntilSeeded());
  EXPECT_TRUE(exitRoutes().empty()) << "no exit chosen yet";
  ASSERT_NO_FATAL_FAILURE(endProcess());
  auto st = state::LoadState(stateDir);
  ASSERT_TRUE(st) << st.error().message();
  st->ExitNodeEnabled = true;
  st->SelectedExitNodeID = "ex-1";
  ASSERT_TRUE(state::PersistState(stateDir, *st));

  // The next process routes through it once its first configuration is seeded.
  ASSERT_NO_FATAL_FAILURE(runUntilSeeded());
  EXPECT_TRUE(lines->contains("restored persisted exit node preference"));
  EXPECT_EQ(exitRoutes(), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  auto s = snap();
  EXPECT_EQ(s.ExitNodeID, "ex-1");
  EXPECT_EQ(s.ExitNodeStatus, "connected");
}

TEST_F(ConnectTest, PermanentFailuresEndTheEngineWithTheirLastError) {
  struct Case {
    std::string name;
    std::function<void(ConnectTest&)> arrange;
    std::string lastError;
    std::string loggedError;  // part of the error the engine gave up on
  };
  const std::vector<Case> cases = {
      {"registered key differs",
       [](ConnectTest& t) {
         t.server->setConfigJSON(configJSON(t.gatewayKey, R"(,"registered_public_key":")" + newPublicKey() + "\""));
       },
       "key_mismatch", "run 'kelvoctl login' to re-register"},
      {"sign-in required",
       [](ConnectTest& t) { t.server->setOverride("GET", "/v1/agent/identity", {401, R"({"error":"unauthorized"})"}); },
       "login_required", "login required: identity unauthorized and no refresh token"},
      // The session writes the code clients act on, as the heartbeat does, and the engine keeps it.
      {"revoked during the session",
       [](ConnectTest& t) {
         t.fakeSession->endWith = ErrAgentRevoked;
         t.fakeSession->beforeEnd = [&t] {
           testing::RuntimeTestAccess::Locked r(*t.rt);
           r.status.LastError = "revoked";
         };
       },
       "revoked", "agent revoked"},
      {"revoked at the configuration fetch",
       [](ConnectTest& t) { t.server->setOverride("*", "/v1/agent/config", {403, R"({"error":"agent revoked"})"}); },
       R"(initial config fetch: server returned 403: {"error":"agent revoked"})", "server returned 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case enrols afresh.
    std::filesystem::remove_all(stateDir);
    std::filesystem::create_directories(stateDir);
    server->clearOverrides();
    server->setConfigJSON(configJSON(gatewayKey));
    fakeSession = std::make_shared<testing::FakeSessionLoop>();
    lines = std::make_shared<log::MemoryWriter>();
    logger = std::make_shared<log::Logger>(log::kDebug, lines);
    c.arrange(*this);
    useRuntime(fakeSession);
    rt->StartEngine();
    ASSERT_TRUE(eventually([&] { return lines->contains("runMain failed with permanent error, not retrying"); }))
        << lines->text();
    ASSERT_TRUE(stopped());
    auto s = snap();
    EXPECT_EQ(s.LastError, c.lastError);
    EXPECT_EQ(s.ConnectionState, "disconnected");
    EXPECT_FALSE(s.Connected);
    EXPECT_TRUE(lines->contains(c.loggedError));
    EXPECT_EQ(clock.pending(), 0u) << "a retry was scheduled";
    rt->Wait();
  }
}

TEST_F(ConnectTest, FailedSetupClosesTheManagerAndRetries) {
  ScopedOverride<Result<std::unique_ptr<platform::WgEngine>>(const std::string&, const platform::WgEngineOptions&)>
      noTun{wg::startEngineHook,
            [](const std::string&, const platform::WgEngineOptions&) -> Result<std::unique_ptr<platform::WgEngine>> {
              return fail("open /dev/net/tun: operation not permitted");
            }};
  useRuntime(fakeSession);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return snap().LastError == "connection lost, retrying in 2s"; })) << lines->text();
  EXPECT_TRUE(lines->contains("cleaning up WireGuard after setup failure"));
  EXPECT_TRUE(lines->contains("wg setup: "));
  EXPECT_EQ(snap().ConnectionState, "reconnecting");
  EXPECT_EQ(fakeSession->entered, 0);
  testing::RuntimeTestAccess::Locked r(*rt);
  EXPECT_EQ(r.wgMgr, nullptr);
}

// A retry that reaches its session has ended the trouble its note told of: the status does not
// go on saying that the engine reconnects.
TEST_F(ConnectTest, AReconnectThatReachesItsSessionEndsTheRetryNote) {
  using EngineStart =
      Result<std::unique_ptr<platform::WgEngine>>(const std::string&, const platform::WgEngineOptions&);
  std::function<EngineStart> real = wg::startEngineHook;
  std::atomic<int> starts{0};
  ScopedOverride<EngineStart> firstFails{
      wg::startEngineHook,
      [&](const std::string& iface, const platform::WgEngineOptions& o) -> Result<std::unique_ptr<platform::WgEngine>> {
        if (starts++ == 0) return fail("open /dev/net/tun: device busy");
        return real(iface, o);
      }};
  useRuntime(fakeSession);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return snap().LastError == "connection lost, retrying in 2s" && clock.pending() > 0; }))
      << lines->text();
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return fakeSession->entered == 1; })) << lines->text();
  EXPECT_TRUE(lines->contains("attempt=2"));
  EXPECT_EQ(snap().LastError, "");
}

TEST_F(ConnectTest, TokensNearExpiryAreRefreshedOnlyInTheirLastMinutes) {
  using std::chrono::minutes;
  struct Case {
    std::string name;
    Duration left;         // of a 60-minute token; negative: expired
    bool withRefresh;      // a refresh token devcp accepts ("" or a rejected one otherwise)
    bool rejectedRefresh;  // a refresh token devcp refuses
    bool refreshed;
    std::string failure;  // empty: the run reaches the session
  };
  const std::vector<Case> cases = {
      {"20 of 60 minutes left", minutes(20), true, false, false, ""},
      {"14 of 60 minutes left", minutes(14), true, false, true, ""},
      {"expired, refresh rejected", -minutes(1), false, true, false,
       "login required: refresh token rejected: server returned 401"},
      {"expired, no refresh token", -minutes(1), false, false, false,
       "access token expired and no refresh token; run login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir);
    server->clearRequests();
    state::AgentState st;
    st.AgentID = "agent-" + std::to_string(&c - cases.data());
    st.TenantID = "tenant-dev";
    st.AccessToken = server->issueAccessToken(st.AgentID);
    if (c.withRefresh) st.RefreshToken = server->issueRefreshToken();
    if (c.rejectedRefresh) st.RefreshToken = "rt-unknown";
    st.AccessTokenExpiresAt = text::formatRFC3339(now + c.left);
    st.AccessTokenIssuedAt = text::formatRFC3339(now + c.left - minutes(60));
    st.WGPrivateKey = wg::keyString(*wg::generatePrivateKey());
    st.TunnelCIDR = "100.64.0.9/32";
    st.OrgName = "Kept Until Cleared";
    writeState(st);

    fakeSession = std::make_shared<testing::FakeSessionLoop>();
    fakeSession->endWith = Error("session ended");
    lines = std::make_shared<log::MemoryWriter>();
    logger = std::make_shared<log::Logger>(log::kDebug, lines);
    useRuntime(fakeSession);
    rt->StartEngine();
    const std::string ended = c.failure.empty() ? "session ended" : c.failure;
    ASSERT_TRUE(eventually([&] { return lines->contains(ended); })) << lines->text();
    access(rt).stopEngineInternal();
    ASSERT_TRUE(stopped());
    EXPECT_EQ(server->requestCount("/v1/agent/auth/refresh"), c.refreshed || c.rejectedRefresh ? 1u : 0u);
    auto saved = state::LoadState(stateDir);
    ASSERT_TRUE(saved);
    if (c.refreshed) {
      EXPECT_NE(saved->AccessToken, st.AccessToken);
      EXPECT_NE(saved->RefreshToken, st.RefreshToken);
    } else if (c.failure.empty()) {
      EXPECT_TRUE(lines->contains("deferring proactive token refresh to heartbeat"));
      EXPECT_EQ(saved->AccessToken, st.AccessToken);
    } else {
      // The rejected session is forgotten; the identity and keys stay.
      EXPECT_EQ(saved->AccessToken, "");
      EXPECT_EQ(saved->RefreshToken, "");
      EXPECT_EQ(saved->OrgName, "");
      EXPECT_EQ(saved->AgentID, st.AgentID);
      EXPECT_EQ(saved->WGPrivateKey, st.WGPrivateKey);
      EXPECT_EQ(snap().LastError, "login_required");
      EXPECT_FALSE(rt->AuthOK());
    }
    rt->Wait();
  }
}

TEST_F(ConnectTest, StartWhileThePreviousRunDrainsIsQueuedAndRuns) {
  fakeSession->holdAfterCancel = true;
  useRuntime(fakeSession);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return fakeSession->entered == 1; })) << lines->text();

  ASSERT_TRUE(rt->StopEngine(true));
  EXPECT_TRUE(rt->UserDisconnected());
  // The first run is still ending: the user's connect is queued.
  ASSERT_TRUE(rt->StartEngineUser());
  EXPECT_TRUE(lines->contains("previous engine still draining, start queued"));
  EXPECT_EQ(snap().ConnectionState, "connecting");
  EXPECT_FALSE(rt->UserDisconnected());
  EXPECT_EQ(fakeSession->finished, 0);

  // While the first run drains, a wait for it does not end.
  auto short_ = withTimeout(Context::background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(rt->WaitForEngineStop(short_.first));
  auto draining = access(rt).engineDone();
  ASSERT_TRUE(draining.has_value());
  fakeSession->released = true;
  auto ended = draining->recv(withTimeout(Context::background(), std::chrono::seconds(10)).first);
  ASSERT_TRUE(ended) << ended.error().message();
  // The drained run's end is signalled only after the queued run has been started.
  EXPECT_TRUE(lines->contains("finishEngineRun: starting queued engine run"));
  EXPECT_TRUE(access(rt).engineDone().has_value());
  ASSERT_TRUE(eventually([&] { return fakeSession->entered == 2; })) << lines->text();

  // A second connect while running changes nothing.
  ASSERT_TRUE(rt->StartEngineUser());
  EXPECT_TRUE(lines->contains("engine already running, skipping"));
  fakeSession->holdAfterCancel = false;
}

// The DNS-leak guard every engine teardown lowers, with a step of the test's own in the next
// lowering.
class HookedLeakGuard final : public DNSLeakGuard {
 public:
  std::function<void()> onDisable;
  Status Enable(const std::vector<std::string>&) override { return ok(); }
  Status Disable() override {
    if (auto step = std::exchange(onDisable, nullptr)) step();
    return ok();
  }
  bool IsEnabled() override { return false; }
};

// A disconnect, a connect and a disconnect in quick succession, the first run ending in the
// middle of the second disconnect's teardown: that disconnect took the stopped run's say and
// the queued start together, so no run starts behind it to be cancelled without being disowned
// (and then free to raise the switch after the disconnect).
TEST_F(ConnectTest, DownUpDownLeavesNoRunThatWasNotDisowned) {
  fakeSession->holdAfterCancel = true;
  auto guard = std::make_shared<HookedLeakGuard>();
  Services s = services();
  s.engine = nullptr;
  s.session = fakeSession;
  s.dnsLeakGuard = guard;
  rt = NewRuntime(cfgPath, logger, tamper, s, clock);
  access(rt).setParentContext(daemonCtx.first);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return fakeSession->entered == 1; })) << lines->text();
  ASSERT_TRUE(rt->StopEngine(true));
  ASSERT_TRUE(rt->StartEngineUser());
  ASSERT_TRUE(lines->contains("previous engine still draining, start queued"));

  std::atomic<bool> stepped{false};
  guard->onDisable = [&] {
    stepped = true;
    fakeSession->released = true;
    (void)eventually(
        [&] {
          return fakeSession->finished == 1 &&
                 (lines->contains("finishEngineRun: starting queued engine run") || access(rt).engineIdle());
        },
        std::chrono::seconds(10));
  };
  ASSERT_TRUE(rt->StopEngine(true));
  ASSERT_TRUE(stepped.load());
  ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
  EXPECT_FALSE(lines->contains("finishEngineRun: starting queued engine run"))
      << "a run started behind the disconnect, cancelled but not disowned";
  EXPECT_TRUE(stopped());
  EXPECT_EQ(snap().ConnectionState, "disconnected");
  EXPECT_FALSE(killSwitch->IsEnabled());
}

// An engine that says when it is closed, whoever owns it by then.
class ClosingWatched final : public platform::WgEngine {
 public:
  ClosingWatched(std::unique_ptr<platform::WgEngine> inner, std::shared_ptr<std::atomic<bool>> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}
  std::string name() const override { return inner_->name(); }
  Status ipcSet(std::string_view body) override { return inner_->ipcSet(body); }
  Result<std::string> ipcGet() override { return inner_->ipcGet(); }
  Status bindUpdate() override { return inner_->bindUpdate(); }
  Status sendRawUDP(std::span<const uint8_t> payload, const platform::AddrPort& target) override {
    return inner_->sendRawUDP(payload, target);
  }
  Status close() override {
    *closed_ = true;
    return inner_->close();
  }
  std::optional<int> exited() override { return inner_->exited(); }

 private:
  std::unique_ptr<platform::WgEngine> inner_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// A disconnect in the middle of a connect ends the run for good: once the disconnect has
// returned, the cancelled run has published no manager, left no device and raised no switch,
// even though the policy it was about to apply enforces one.
TEST_F(ConnectTest, ADisconnectWhileConnectingLeavesNothingBehind) {
  server->setConfigJSON(configJSON(gatewayKey, R"(,"device_policy":{"kill_switch":"enforce_on"})"));
  using EngineStart =
      Result<std::unique_ptr<platform::WgEngine>>(const std::string&, const platform::WgEngineOptions&);
  std::function<EngineStart> real = wg::startEngineHook;
  std::atomic<bool> entered{false}, release{false};
  auto engineClosed = std::make_shared<std::atomic<bool>>(false);
  ScopedOverride<EngineStart> heldTun{
      wg::startEngineHook,
      [&](const std::string& iface, const platform::WgEngineOptions& o) -> Result<std::unique_ptr<platform::WgEngine>> {
        entered = true;
        (void)eventually([&] { return release.load(); }, std::chrono::seconds(10));
        auto made = real(iface, o);
        if (!made) return made;
        return std::unique_ptr<platform::WgEngine>(std::make_unique<ClosingWatched>(std::move(*made), engineClosed));
      }};
  useRuntime(fakeSession);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return entered.load(); })) << lines->text();

  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    EXPECT_TRUE(rt->StopEngine(true));
    stopReturned = true;
  });
  // The run may go on only once the disconnect has cancelled it (and, where it waits for the
  // run, while it waits).
  const bool cancelled =
      eventually([&] { return stopReturned.load() || lines->contains("waiting for the cancelled engine run to end"); });
  release = true;
  stopper.join();
  ASSERT_TRUE(cancelled) << lines->text();

  ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));
  EXPECT_FALSE(killSwitch->IsEnabled()) << "the cancelled run raised the switch after the disconnect";
  EXPECT_FALSE(lines->contains("device policy enforcing kill_switch=on")) << lines->text();
  EXPECT_EQ(fakeSession->entered, 0);
  EXPECT_EQ(snap().ConnectionState, "disconnected");
  {
    testing::RuntimeTestAccess::Locked r(*rt);
    EXPECT_EQ(r.wgMgr, nullptr);
  }
  EXPECT_TRUE(eventually([&] { return engineClosed->load(); }, std::chrono::seconds(1))) << "the run's device outlived it";
}

// A run that still ends after its stop (here its session drains) applies a policy that
// enforces the kill switch: the switch the disconnect lowered stays down.
TEST_F(ConnectTest, AStoppedRunDoesNotRaiseTheSwitchItsPolicyEnforces) {
  fakeSession->holdAfterCancel = true;
  useRuntime(fakeSession);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return fakeSession->entered == 1; })) << lines->text();
  ASSERT_TRUE(rt->StopEngine(true));

  auto enforced = std::make_shared<api::DevicePolicy>();
  enforced->KillSwitch = "enforce_on";
  auto cfg = config::Load(cfgPath);
  ASSERT_TRUE(cfg);
  state::AgentState st;
  access(rt).applyDevicePolicy(enforced, st, *cfg);
  EXPECT_FALSE(killSwitch->IsEnabled()) << "the stopped run raised the switch";
  EXPECT_TRUE(lines->contains("kill switch not raised: the engine run applying the policy was stopped"));
  fakeSession->released = true;
}

// A device policy that stops the engine while the first configuration is seeded (here auto
// connect off) leaves the status disconnected, not "connecting" until the next start; the
// kill switch the same policy enforces is raised all the same (the run stopped itself).
TEST_F(ConnectTest, AnEngineStoppedByTheFirstConfigurationStaysDisconnected) {
  server->setConfigJSON(
      configJSON(gatewayKey, R"(,"device_policy":{"auto_connect":"enforce_off","kill_switch":"enforce_on"})"));
  useRuntime(fakeSession);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return lines->contains("device policy enforcing auto_connect=off, stopping engine"); }))
      << lines->text();
  ASSERT_TRUE(stopped()) << lines->text();
  auto s = snap();
  EXPECT_EQ(s.ConnectionState, "disconnected");
  EXPECT_FALSE(s.Connected);
  EXPECT_TRUE(killSwitch->IsEnabled());
}

// Exit gateways that are not also peers are gateways of the session from its first
// configuration on: the failover supervisor knows them before any reload.
TEST_F(ConnectTest, ExitOnlyGatewaysReachTheSupervisorFromTheFirstConfiguration) {
  server->setConfigJSON(configJSON(
      gatewayKey, R"(,"exit":{"mode":"optional","gateways":[{"id":"ex-1","name":"Exit","public_key":")" +
                      newPublicKey() +
                      R"(","endpoint":"192.0.2.11:51820","region":"eu-west","tunnel_address":"10.100.1.1",)"
                      R"("allowed_ips":["10.100.1.1/32"],"exit_capable":true,"exit_enabled":true}]})"));
  useRuntime(fakeSession);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return fakeSession->entered == 1; })) << lines->text();
  std::shared_ptr<failoverSupervisor> supervisor = access(rt).locked().failover;
  ASSERT_TRUE(supervisor);
  for (const std::string id : {"gw-1", "ex-1"}) {
    auto made = supervisor->forceActivate(id, clock.now());
    EXPECT_TRUE(made) << id << ": " << made.error().message();
  }
}

// A calm session, whose only apply came before the tunnel was up, is verified once the
// tunnel connects.
// The run's first punch pass is one of the agent's tasks: the shutdown's wait covers it.
TEST_F(ConnectTest, TheFirstPunchPassEndsBeforeShutdownReturns) {
  useRuntime(fakeSession);
  auto punch = std::make_shared<testing::HeldPunch>();
  access(rt).setPunchManager(punch);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return punch->started.load(); })) << lines->text();
  (void)rt->StopEngine(false);
  ASSERT_TRUE(rt->WaitForEngineStop(withTimeout(Context::background(), std::chrono::seconds(10)).first));

  EXPECT_TRUE(punch->endedWhenShutdownReturns(*rt)) << "the punch pass outlived the agent's wait for its tasks";
}

TEST_F(ConnectTest, TheFirstConnectionIsVerified) {
  useRuntime(nullptr);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return lines->contains("initial gateway status set"); })) << lines->text();
  EXPECT_EQ(snap().ComplianceState, "") << "nothing to verify before the tunnel is up";
  env.devices[kIface]->setPeerStats(*wg::parseKey(gatewayKey), systemClock().now(), 100, 200);
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return snap().ConnectionState == "connected";
  })) << snap().ConnectionState;
  ASSERT_TRUE(eventually([&] { return !snap().ComplianceState.empty(); })) << lines->text();
  EXPECT_FALSE(snap().LastVerifiedAt.empty());
}

// The engine process dying under a session (killed, crashed) fails the run: the engine
// retries with its backoff and the next run brings up a new engine, without the user.
TEST_F(ConnectTest, AnEngineThatDiesIsReplacedByTheNextRun) {
  useRuntime(nullptr);
  rt->StartEngine();
  ASSERT_TRUE(eventually([&] { return lines->contains("initial gateway status set"); })) << lines->text();
  auto count = [&](const std::string& what) { return text::split(lines->text(), what).size() - 1; };
  ASSERT_EQ(count("TUN device created"), 1u);
  env.lastEngine->die(-9);

  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(1));
    return count("TUN device created") == 2 && count("initial gateway status set") == 2;
  })) << lines->text();
  EXPECT_TRUE(lines->contains("wireguard engine exited unexpectedly")) << lines->text();
  EXPECT_TRUE(lines->contains("runMain failed with transient error, will retry")) << lines->text();
  EXPECT_TRUE(lines->contains("wireguard engine for tvn-test exited with status -9")) << lines->text();
  EXPECT_TRUE(rt->Snapshot().ConnectionState == "connecting" || rt->Snapshot().ConnectionState == "connected");
}

}  // namespace
}  // namespace torvane::daemon
