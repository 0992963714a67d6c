// Sign-in through the pipe against the development control plane.
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/daemon/pipe_fixture.hpp"
#include "internal/entra/entra.hpp"

namespace torvane::daemon {
namespace {

using torvane::testing::eventually;

class LoginTest : public testing::PipeDaemonFixture {
 protected:
  Result<ipc::LoginStatusResult> status() { return client->LoginStatus(bg); }

  bool authorized() {
    auto s = status();
    return s && s->Authorized;
  }
};

TEST_F(LoginTest, DeviceSignInCompletesOnApprovalAndKeepsItsSecretsInTheEnvelope) {
  // The fetch after registration asks with the registered version; this control plane then
  // has something newer to tell.
  server->setOverride("GET", "/v1/agent/config",
                      devcp::Reply{200, R"({"policy_version":"9","org_name":"Acme","user_email":"a@acme.test"})"});
  // The engine's own fetches that follow tell the same account.
  server->setConfigJSON(
      R"({"policy_version":"9","gateways":[{"id":"gw-1","name":"Gateway","public_key":)"
      R"("Y2xpZW50LWtleS1wbGFjZWhvbGRlci0zMi1ieXRlcyE=","endpoint":"127.0.0.1:51820","tunnel_address":"100.64.0.1",)"
      R"("allowed_ips":["10.10.0.0/16"]}],"org_name":"Acme","user_email":"a@acme.test"})");
  auto start = client->StartLogin(bg);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->UserCodeURL, server->url() + "/device");
  EXPECT_FALSE(start->DeviceCode.empty());
  EXPECT_EQ(start->PollEvery, std::chrono::seconds(1));
  EXPECT_EQ(start->ExpiresIn, std::chrono::seconds(600));
  EXPECT_FALSE(start->AutoLoginSucceeded);
  // No account yet: the device-authorization start carries no body.
  EXPECT_EQ(server->requestsTo("/v1/agent/auth/device").at(0).body, "");

  auto pending = status();
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_FALSE(pending->Authorized);
  EXPECT_EQ(pending->Error, "");

  approve(start->DeviceCode);
  ASSERT_TRUE(eventually([&] { return lines->contains("login successful, restarting engine with new credentials"); },
                         std::chrono::seconds(15)))
      << "the sign-in did not complete";
  ASSERT_TRUE(eventually([&] { return sessionsStarted() == 1; })) << "the engine did not connect with the new credentials";
  auto done = status();
  ASSERT_TRUE(done && done->Authorized);
  EXPECT_EQ(done->OrgName, "Acme");
  EXPECT_EQ(done->Email, "a@acme.test");

  state::AgentState st = stored();
  EXPECT_EQ(done->AgentID, st.AgentID);
  EXPECT_FALSE(st.AccessToken.empty());
  EXPECT_FALSE(st.RefreshToken.empty());
  EXPECT_FALSE(st.WGPrivateKey.empty());
  EXPECT_EQ(st.OrgName, "Acme");
  EXPECT_EQ(st.UserEmail, "a@acme.test");
  EXPECT_TRUE(rt().AuthOK());
  auto snap = client->GetStatus(bg);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->PolicyVersion, st.PolicyVersion);
  EXPECT_EQ(snap->TunnelIP, extractIP(st.TunnelCIDR));
  // The engine restarted: the old run stopped before the new one.
  EXPECT_LT(lineIndex("engine stopped, status set to disconnected"), lineIndex("starting engine task"));

  auto reg = json::parse(server->requestsTo("/v1/agent/register").at(0).body);
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["public_wg_key"], st.WGPublicKey);
  EXPECT_EQ((*reg)["platform"], "windows/amd64");
  EXPECT_EQ((*reg)["hostname"], "test-host");

  // The secrets live only in the encrypted state file.
  auto file = files::readFile(files::joinPath(state::accountDir(stateDir, st.AgentID), "state.json"));
  ASSERT_TRUE(file) << file.error().message();
  const std::string statusJSON = ipc::marshal(*snap);
  for (const std::string& secret : {st.AccessToken, st.RefreshToken, st.WGPrivateKey}) {
    EXPECT_FALSE(lines->contains(secret)) << "a secret was logged";
    EXPECT_EQ(statusJSON.find(secret), std::string::npos) << "a secret is in the status";
    EXPECT_EQ(file->find(secret), std::string::npos) << "a secret is stored in the clear";
  }
}

TEST_F(LoginTest, ASecondStartSupersedesTheFirstSession) {
  auto first = client->StartLogin(bg);
  ASSERT_TRUE(first) << first.error().message();
  auto firstSession = acc().runningLoginSession();
  auto second = client->StartLogin(bg);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->DeviceCode, second->DeviceCode);
  // The first session's task had ended before the second start answered.
  EXPECT_TRUE(firstSession->done.closed());
  EXPECT_NE(acc().runningLoginSession(), firstSession);

  approve(first->DeviceCode);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(authorized()) << "the superseded code signed the device in";
  EXPECT_EQ(status()->Error, "") << "the superseded session's failure is reported";
  approve(second->DeviceCode);
  EXPECT_TRUE(eventually([&] { return authorized(); }, std::chrono::seconds(15)));
}

// A sign-in still waiting for approval when the agent stops: its polling task ends and is
// joined before the daemon's run returns, instead of polling on behind it.
TEST_F(LoginTest, StoppingTheDaemonEndsAPendingDeviceSignIn) {
  auto start = client->StartLogin(bg);
  ASSERT_TRUE(start) << start.error().message();
  auto pending = acc().runningLoginSession();
  ASSERT_NE(pending, nullptr);
  ASSERT_FALSE(pending->done.closed());

  run.second();
  ASSERT_TRUE(eventually([&] { return stopped.load(); }, std::chrono::seconds(15))) << "the daemon did not stop";
  EXPECT_TRUE(pending->done.closed()) << "the sign-in's polling task outlived the daemon";
}

TEST_F(LoginTest, UnusablePollPeriodsAndLifetimes) {
  struct Case {
    std::string name;
    std::string answer;
    Duration wantPoll;
    std::string wantError;  // LoginStatus's error once the task ended; empty: still polling
  };
  const std::vector<Case> cases = {
      {"zero period", R"({"device_code":"C1","device_token":"t1","user_code_url":"u","expires_in":600,"poll_interval_sec":0})",
       std::chrono::seconds(5), ""},
      {"negative period", R"({"device_code":"C2","device_token":"t2","user_code_url":"u","expires_in":600,"poll_interval_sec":-3})",
       std::chrono::seconds(5), ""},
      {"missing period", R"({"device_code":"C3","device_token":"t3","user_code_url":"u","expires_in":600})",
       std::chrono::seconds(5), ""},
      {"expired at once", R"({"device_code":"C4","device_token":"t4","user_code_url":"u","expires_in":0,"poll_interval_sec":1})",
       std::chrono::seconds(1), "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->setOverride("POST", "/v1/agent/auth/device", devcp::Reply{200, c.answer});
    server->clearRequests();
    auto start = client->StartLogin(bg);
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->PollEvery, c.wantPoll);
    if (c.wantError.empty()) {
      // The task waits instead of spinning: no poll within the first second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      EXPECT_EQ(server->requestCount("/v1/agent/auth/device/poll"), 0u);
      EXPECT_FALSE(acc().runningLoginSession()->done.closed());
    } else {
      ASSERT_TRUE(eventually([&] { return status()->Error == c.wantError; }));
    }
  }
  EXPECT_TRUE(lines->contains("control plane gave no usable device poll interval"));
}

TEST_F(LoginTest, TokenAndOIDCSignIn) {
  struct Case {
    std::string name;
    std::string method;  // "token" or "oidc"
    std::string token, tenant, envTenant;
    std::string wantError;  // empty: success
    std::string wantTenantSent;
  };
  const std::vector<Case> cases = {
      {"enrolment token", "token", "enroll-ok", "", "", "", ""},
      {"rejected enrolment token", "token", "nope", "", "", "token auth: ", ""},
      {"oidc with tenant", "oidc", "oidc-ok", "tenant-a", "", "", "tenant-a"},
      {"oidc with trimmed environment tenant", "oidc", "oidc-ok", "", "  tenant-env \n", "", "tenant-env"},
      {"oidc without tenant", "oidc", "oidc-ok", "", "", std::string(ErrOIDCTenantRequired.message()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env["TORVANE_TENANT_ID"] = c.envTenant;
    server->clearRequests();
    // A pending device sign-in is ended by every sign-in start, also one that fails.
    ASSERT_TRUE(client->StartLogin(bg));
    auto pending = acc().runningLoginSession();
    auto r = c.method == "token" ? client->StartTokenLogin(bg, c.token) : client->StartOIDCLogin(bg, c.token, c.tenant);
    EXPECT_TRUE(pending->done.closed());
    EXPECT_EQ(acc().runningLoginSession(), nullptr);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.wantError)) << r.error().message();
      if (c.method == "oidc") {
        EXPECT_EQ(server->requestCount("/v1/agent/auth/oidc"), 0u);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->AutoLoginSucceeded);
    EXPECT_EQ(r->DeviceCode, "");
    EXPECT_EQ(r->ExpiresIn, Duration::zero());
    state::AgentState st = stored();
    EXPECT_EQ(st.EnrollmentMethod, c.method);
    EXPECT_FALSE(st.AccessToken.empty());
    if (!c.wantTenantSent.empty()) {
      auto body = json::parse(server->requestsTo("/v1/agent/auth/oidc").at(0).body);
      EXPECT_EQ((*body)["tenant_id"], c.wantTenantSent);
    }
    EXPECT_TRUE(lines->contains(c.method + " login successful, starting engine"));
  }
}

// After an account's sign-in was lost (the engine ended for good) a kill switch that its
// policy enforces stays raised, and no session runs to keep the switch's control-plane rule
// current: here the switch was raised before the control plane resolved. A new sign-in still
// reaches the control plane, and the user's browser its page, until the sign-in ends.
TEST_F(LoginTest, ASignInGetsPastARaisedKillSwitch) {
  {
    testing::RuntimeTestAccess::Locked r(rt());
    r.devicePolicy = std::make_shared<api::DevicePolicy>();
    r.devicePolicy->KillSwitch = "enforce_on";
  }
  ASSERT_TRUE(killSwitch->Enable());
  auto cp = killswitch::ResolveControlPlaneHost(server->url());
  ASSERT_TRUE(cp) << cp.error().message();
  const std::vector<std::vector<std::string>> once = {*cp};

  auto start = client->StartLogin(bg);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(killSwitch->controlPlaneUpdatesSeen(), once) << "the control plane's rule was not made";
  EXPECT_EQ(killSwitch->signInPageUpdatesSeen(), once) << "the sign-in page was not allowed";

  auto [ctx, cancel] = withTimeout(bg, std::chrono::seconds(10));
  ASSERT_TRUE(acc().cancelLoginAndWait(ctx));
  cancel();
  auto pages = killSwitch->signInPageUpdatesSeen();
  ASSERT_FALSE(pages.empty());
  EXPECT_TRUE(pages.back().empty()) << "the page stayed allowed after the sign-in ended";

  auto token = client->StartTokenLogin(bg, "enroll-ok");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(killSwitch->controlPlaneUpdatesSeen().size(), 2u) << "a token sign-in renews the rule too";
}

TEST_F(LoginTest, ATokenSignInWhoseClientHangsUpStillCompletes) {
  // A slow control plane: kelvoctl's bound runs out and it hangs up while the agent is still
  // exchanging the token. The sign-in must not stop half-way (an account stored and made
  // active, but no engine run and a stale status).
  const int before = sessionsStarted();
  server->setDelay(std::chrono::milliseconds(800));
  ipcclient::DialOptions dial;
  dial.path = socketPath;
  dial.serverUID = std::nullopt;
  auto impatient = ipcclient::Dial(bg, dial);
  ASSERT_TRUE(impatient) << impatient.error().message();
  {
    auto [ctx, cancel] = withTimeout(bg, std::chrono::milliseconds(300));
    auto r = (*impatient)->StartTokenLogin(ctx, "enroll-ok");
    cancel();
    ASSERT_FALSE(r) << "the sign-in answered before the client's bound; the test needs a slower control plane";
  }
  ASSERT_TRUE((*impatient)->Close());
  ASSERT_TRUE(eventually([&] { return lines->contains("token login successful, starting engine"); }))
      << "the sign-in stopped when its client hung up";
  server->setDelay(Duration::zero());

  state::AgentState st = stored();
  EXPECT_FALSE(st.AccessToken.empty());
  EXPECT_EQ(st.EnrollmentMethod, "token");
  auto idx = state::LoadAccountsIndex(stateDir);
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->ActiveID, st.AgentID);
  EXPECT_TRUE(eventually([&] { return sessionsStarted() > before; })) << "the engine was not restarted";
  EXPECT_TRUE(eventually([&] { return authorized(); })) << "the status was not updated";
  auto snap = client->GetStatus(bg);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->TunnelIP, extractIP(st.TunnelCIDR));
}

TEST_F(LoginTest, ALostSignInOutranksTheStoredToken) {
  enrol();
  for (std::string code : {"revoked", "unauthorized", "login_required"}) {
    {
      testing::RuntimeTestAccess::Locked r(rt());
      r.status.LastError = code;
    }
    auto s = status();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(s->Authorized) << code;
    EXPECT_EQ(s->Error, code);
  }
}

TEST_F(LoginTest, ASignedOutAccountSignsInAgainUnderItsIdentity) {
  const std::string agent = enrol();
  ASSERT_FALSE(agent.empty());
  ASSERT_TRUE(client->Logout(bg));
  server->clearRequests();
  ASSERT_TRUE(client->StartLogin(bg));
  auto body = json::parse(server->requestsTo("/v1/agent/auth/device").at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["agent_id"], agent);
}

class EntraLoginTest : public testing::PipeDaemonFixture {
 protected:
  std::string systemRoot = tmp.file("root");
  std::optional<ScopedOverride<std::string()>> sr;
  std::string extraConfig() override {
    return "auth:\n  entra_auto_login: true\n  entra_client_id: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n";
  }
  void script(const std::string& path, const std::string& body) {
    ASSERT_TRUE(files::mkdirAll(systemRoot + "/usr/bin", 0755));
    ASSERT_TRUE(files::writeAtomic(path, "#!/bin/sh\n" + body, {.mode = 0755}));
  }
};

TEST_F(EntraLoginTest, WithoutAJoinStartLoginFallsBackToTheDeviceFlow) {
  // This machine has no dsregcmd: not joined.
  auto r = client->StartLogin(bg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->AutoLoginSucceeded);
  EXPECT_FALSE(r->DeviceCode.empty());
  EXPECT_TRUE(lines->contains("attempting Entra ID auto-login"));
  EXPECT_TRUE(lines->contains("Entra auto-login not available, falling back to device flow"));
  EXPECT_TRUE(lines->contains("device not Entra-joined"));
  EXPECT_EQ(server->requestCount("/v1/agent/auth/entra"), 0u);
}

TEST_F(EntraLoginTest, AJoinedDeviceSignsInWithoutTheBrowser) {
  sr.emplace(entra::systemRootHook, [this] { return systemRoot; });
  script(systemRoot + "/usr/bin/dsregcmd",
         "cat <<'EOF'\n          AzureAdJoined : YES\n               TenantId : t-entra\n"
         "                DeviceId : dev-entra\nEOF\n");
  script(systemRoot + "/usr/bin/pwsh", "echo '{\"access_token\":\"devcp-entra\",\"expires_in\":600}'\n");
  auto r = client->StartLogin(bg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->AutoLoginSucceeded);
  EXPECT_EQ(r->DeviceCode, "");
  EXPECT_EQ(server->requestCount("/v1/agent/auth/device"), 0u);
  auto body = json::parse(server->requestsTo("/v1/agent/auth/entra").at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["device_info"]["entra_device_id"], "dev-entra");
  EXPECT_EQ((*body)["device_info"]["platform"], "windows/amd64");
  state::AgentState st = stored();
  EXPECT_FALSE(st.AgentID.empty());
  EXPECT_EQ(st.EnrollmentMethod, "");
  EXPECT_TRUE(eventually([&] { return sessionsStarted() == 1; })) << "the engine did not connect after the sign-in";
  EXPECT_TRUE(lines->contains("Entra login successful, starting engine"));

  // A rejected Entra token falls back to the device flow.
  script(systemRoot + "/usr/bin/pwsh", "echo '{\"access_token\":\"other\",\"expires_in\":600}'\n");
  auto again = client->StartLogin(bg);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->AutoLoginSucceeded);
  EXPECT_TRUE(lines->contains("entra auth: entra token rejected"));
}

}  // namespace
}  // namespace torvane::daemon
