// Sign-out and the account handlers through the pipe against the development control plane.
#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/daemon/pipe_fixture.hpp"

namespace torvane::daemon {
namespace {

using torvane::testing::eventually;

class AccountsTest : public testing::PipeDaemonFixture {
 protected:
  std::string stateFileOf(const std::string& id) {
    return files::joinPath(state::accountDir(stateDir, id), "state.json");
  }
  state::AccountsIndex index() {
    auto idx = state::LoadAccountsIndex(stateDir);
    EXPECT_TRUE(idx) << idx.error().message();
    return idx ? *idx : state::AccountsIndex{};
  }
  void enforceDisableDisconnect() {
    testing::RuntimeTestAccess::Locked r(rt());
    r.devicePolicy = std::make_shared<api::DevicePolicy>();
    r.devicePolicy->DisableDisconnect = "enforce_on";
  }
};

TEST_F(AccountsTest, SignOutKeepsOnlyTheIdentities) {
  const std::string agent = enrol();
  ASSERT_TRUE(client->StartLogin(bg));  // a device sign-in in progress is ended too
  auto pending = acc().runningLoginSession();
  const size_t stopsBefore = engineStops();

  ASSERT_TRUE(client->Logout(bg));
  EXPECT_TRUE(pending->done.closed());
  EXPECT_EQ(engineStops(), stopsBefore + 1);
  EXPECT_GE(calls->count("trust.clear"), 1u);
  EXPECT_FALSE(rt().AuthOK());
  EXPECT_TRUE(lines->contains("logout complete - state cleared"));

  state::AgentState st = stored();
  EXPECT_EQ(st.AgentID, agent);
  EXPECT_FALSE(st.TenantID.empty());
  EXPECT_EQ(st.AccessToken, "");
  EXPECT_EQ(st.WGPrivateKey, "");
  EXPECT_EQ(st.WGPublicKey, "");
  EXPECT_EQ(st.PolicyVersion, "");
  EXPECT_EQ(st.EnrollmentMethod, "");
  EXPECT_EQ(index().ActiveID, agent);
  auto status = client->LoginStatus(bg);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->Authorized);
  EXPECT_EQ(status->Error, "");
}

TEST_F(AccountsTest, SignOutWithoutAnAccountWritesNothing) {
  ASSERT_TRUE(client->Logout(bg));
  EXPECT_EQ(index().Accounts.size(), 0u);
  EXPECT_FALSE(files::exists(files::joinPath(stateDir, "accounts.json")));
  EXPECT_TRUE(lines->contains("logout complete - state cleared"));
}

TEST_F(AccountsTest, SignOutCutsShortASignInStartThatHoldsTheLock) {
  enrol();
  // A sign-in start in progress: it holds the lock until its context is cancelled.
  std::atomic<bool> holding{false};
  std::thread start([&] {
    auto began = acc().beginLoginTransition(bg);
    ASSERT_TRUE(began);
    holding = true;
    EXPECT_TRUE(began->first.waitFor(std::chrono::seconds(10))) << "the sign-out did not cancel the start";
    acc().finishLoginTransition(began->second);
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  auto st = client->Logout(bg);
  start.join();
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(AccountsTest, SignOutUnderDisableDisconnectChangesNothing) {
  const std::string agent = enrol();
  enforceDisableDisconnect();
  const size_t stopsBefore = engineStops();
  auto st = client->Logout(bg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disconnect blocked by device policy");
  EXPECT_EQ(engineStops(), stopsBefore);
  EXPECT_FALSE(stored().AccessToken.empty());
}

TEST_F(AccountsTest, SignOutDeletesAnAccountOnlyWhenItsStateIsDefinitelyUnreadable) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> spoil;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const std::string& p) { ASSERT_TRUE(files::writeAtomic(p, "not json")); }, true},
      {"envelope that does not decrypt",
       [](const std::string& p) {
         auto data = files::readFile(p);
         ASSERT_TRUE(data);
         std::string bad = *data;
         bad[bad.size() - 2] ^= 0x5a;
         ASSERT_TRUE(files::writeAtomic(p, bad));
       },
       true},
      {"file that cannot be read",
       [](const std::string& p) {
         ASSERT_TRUE(files::remove(p));
         ASSERT_TRUE(files::mkdirAll(p, 0700));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string older = enrol();
    now += std::chrono::seconds(10);
    const std::string active = enrol();
    c.spoil(stateFileOf(active));
    auto st = client->Logout(bg);
    if (c.deleted) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(index().FindAccount(active), nullptr);
      EXPECT_FALSE(files::exists(state::accountDir(stateDir, active)));
      EXPECT_EQ(index().ActiveID, older);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with("load state: read state: ")) << st.error().message();
      // The agent's own log says that the sign-out did not happen, not only the client.
      EXPECT_TRUE(lines->contains("logout failed")) << lines->text();
      EXPECT_NE(index().FindAccount(active), nullptr);
      EXPECT_EQ(index().ActiveID, active);
      EXPECT_TRUE(files::exists(stateFileOf(active)));
      ASSERT_TRUE(files::removeAll(stateFileOf(active)));
    }
    for (const auto& a : index().Accounts) (void)state::DeleteAccount(stateDir, a.ID);
  }
}

TEST_F(AccountsTest, TwoAccountsListSwitchAndRemove) {
  const std::string a = enrol();
  now += std::chrono::seconds(10);
  const std::string b = enrol();
  ASSERT_NE(a, b);

  auto list = client->ListAccounts(bg);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->ActiveID, b);
  ASSERT_EQ(list->Accounts.size(), 2u);
  for (const auto& acct : list->Accounts) {
    EXPECT_EQ(acct.Active, acct.ID == b) << acct.ID;
    EXPECT_EQ(acct.EnrollmentMethod, "token");
  }

  ASSERT_TRUE(client->SwitchAccount(bg, a));
  EXPECT_EQ(index().ActiveID, a);
  EXPECT_TRUE(rt().AuthOK()) << "the switched-to account's credentials were not taken over";
  EXPECT_TRUE(lines->contains("switching active account"));

  // Removing the active account makes the most recently used one active and connects it.
  ASSERT_TRUE(client->RemoveAccount(bg, a));
  EXPECT_EQ(index().ActiveID, b);
  EXPECT_EQ(index().FindAccount(a), nullptr);
  EXPECT_TRUE(rt().AuthOK());

  // Removing the last one leaves the agent disconnected.
  ASSERT_TRUE(client->RemoveAccount(bg, b));
  EXPECT_EQ(index().ActiveID, "");
  auto snap = client->GetStatus(bg);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->ConnectionState, "disconnected");
  EXPECT_FALSE(snap->Connected);
  auto empty = client->ListAccounts(bg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Accounts.empty());
  EXPECT_EQ(empty->ActiveID, "");
}

TEST_F(AccountsTest, AccountChangesRestartTheEngineOnTheOtherAccount) {
  const std::string a = enrol();
  now += std::chrono::seconds(10);
  const std::string b = enrol();
  ASSERT_TRUE(eventually([&] { return sessionsStarted() == 2; })) << "the sign-ins did not connect";
  const size_t stops = engineStops();
  ASSERT_TRUE(client->SwitchAccount(bg, a));
  EXPECT_EQ(engineStops(), stops + 1);
  ASSERT_TRUE(eventually([&] { return sessionsStarted() == 3; })) << "the switched-to account did not connect";
  EXPECT_EQ(stored().AgentID, a);
  ASSERT_TRUE(client->RemoveAccount(bg, b));  // not active: the connection is not touched
  EXPECT_EQ(engineStops(), stops + 1);
  EXPECT_EQ(session->finished.load(), 2);
  ASSERT_TRUE(client->RemoveAccount(bg, a));  // active, and none remains: no new run
  EXPECT_EQ(engineStops(), stops + 2);
  ASSERT_TRUE(eventually([&] { return session->finished.load() == 3; })) << "the last run did not end";
  EXPECT_EQ(sessionsStarted(), 3);
  EXPECT_EQ(rt().Snapshot().ConnectionState, "disconnected");
}

// With its last account gone, the agent has no session and no policy: the status says what
// is true then, not what was true of the account's last connection (its verification verdicts,
// its DNS failure mode, the public-egress policy of its last configuration).
TEST_F(AccountsTest, TheLastAccountRemovedLeavesNoVerdictOfItsSession) {
  const std::string a = enrol();
  {
    testing::RuntimeTestAccess::Locked r(rt());
    r.status.Connected = true;
  }
  acc().verifyConnection(api::ConfigResponse{}, "connected");
  auto cfg = std::make_shared<api::ConfigResponse>();
  cfg->Exit = std::make_shared<api::ExitConfig>();
  cfg->Exit->AllowedPublicPopIDs = {"pop-1"};
  cfg->Exit->PublicPathPreference = "prefer_public";
  rt().SetLastConfig(cfg);
  auto before = client->GetStatus(bg);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->ComplianceState, "verified") << ipc::marshal(*before);
  ASSERT_EQ(before->DNSVerificationState, "verified") << ipc::marshal(*before);
  ASSERT_EQ(before->FarwayPolicyState, "required") << ipc::marshal(*before);

  ASSERT_TRUE(client->RemoveAccount(bg, a));
  auto after = client->GetStatus(bg);
  ASSERT_TRUE(after);
  SCOPED_TRACE(ipc::marshal(*after));
  EXPECT_EQ(after->ConnectionState, "disconnected");
  EXPECT_FALSE(after->Connected);
  EXPECT_EQ(after->ComplianceState, "");
  EXPECT_EQ(after->LastVerifiedAt, "");
  EXPECT_TRUE(after->VerificationIssues.empty());
  EXPECT_EQ(after->DNSVerificationState, "");
  EXPECT_EQ(after->DNSVerificationCheckedAt, "");
  EXPECT_EQ(after->DNSFailureMode, "");
  EXPECT_EQ(after->FarwayPolicyState, "not_required");
  EXPECT_EQ(after->TunnelIP, "");
  EXPECT_EQ(after->PolicyVersion, "");
  EXPECT_EQ(after->GatewaysTotal, 0);
  EXPECT_TRUE(after->Peers.empty());
}

// The kill switch follows the policy of the account in force: an account's enforcement ends
// when another account takes over, whatever that account's own policies say (the lab's
// control plane sends none), and when the last account goes.
TEST_F(AccountsTest, TheKillSwitchFollowsTheAccountInForce) {
  const std::string a = enrol();
  now += std::chrono::seconds(10);
  const std::string b = enrol();
  auto enforcedByTheAccountInForce = [&] {
    testing::RuntimeTestAccess::Locked r(rt());
    r.devicePolicy = std::make_shared<api::DevicePolicy>();
    r.devicePolicy->KillSwitch = "enforce_on";
  };
  struct Step {
    std::string what;
    std::function<Status()> change;
    int sessionsAfter;  // engine runs that have applied their first policy by then
  };
  const std::vector<Step> steps = {
      {"switch from b to a", [&] { return client->SwitchAccount(bg, a); }, 3},
      {"remove the active a", [&] { return client->RemoveAccount(bg, a); }, 4},
      {"remove the last account b", [&] { return client->RemoveAccount(bg, b); }, 4},
  };
  for (const auto& step : steps) {
    enforcedByTheAccountInForce();
    ASSERT_TRUE(killSwitch->Enable());
    auto st = step.change();
    ASSERT_TRUE(st) << step.what << ": " << st.error().message();
    EXPECT_FALSE(killSwitch->IsEnabled()) << step.what << ": raised after the change";
    ASSERT_TRUE(eventually([&] { return sessionsStarted() == step.sessionsAfter; })) << step.what;
    EXPECT_FALSE(killSwitch->IsEnabled()) << step.what << ": raised after the next account's first policy";
  }
}

// An account whose cached policy enforces the switch raises it as it comes into force.
TEST_F(AccountsTest, SwitchingToAnAccountThatEnforcesTheKillSwitchRaisesIt) {
  const std::string a = enrol();
  now += std::chrono::seconds(10);
  const std::string b = enrol();
  state::AgentState st = stored();
  ASSERT_EQ(st.AgentID, b);
  st.DevicePolicy = state::CachedDevicePolicy{};
  st.DevicePolicy->KillSwitch = "enforce_on";
  ASSERT_TRUE(state::PersistStateForAccount(stateDir, b, st));
  ASSERT_TRUE(client->SwitchAccount(bg, a));
  ASSERT_FALSE(killSwitch->IsEnabled());
  const size_t raises = calls->count("killswitch.enable");
  ASSERT_TRUE(client->SwitchAccount(bg, b));
  EXPECT_EQ(calls->count("killswitch.enable"), raises + 1);
  EXPECT_TRUE(lines->contains("restoring kill switch from cached device policy"));
}

TEST_F(AccountsTest, RefusalsComeBeforeAnyChange) {
  const std::string a = enrol();
  now += std::chrono::seconds(10);
  const std::string b = enrol();
  auto missing = client->SwitchAccount(bg, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "account not found: nobody");
  auto missingRemove = client->RemoveAccount(bg, "nobody");
  ASSERT_FALSE(missingRemove);
  EXPECT_EQ(missingRemove.error().message(), "account not found: nobody");

  enforceDisableDisconnect();
  const size_t stops = engineStops();
  for (const std::string& id : {a, std::string("nobody")}) {
    auto st = client->SwitchAccount(bg, id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "disconnect blocked by device policy") << id;
  }
  auto activeRemoval = client->RemoveAccount(bg, b);
  ASSERT_FALSE(activeRemoval);
  EXPECT_EQ(activeRemoval.error().message(), "disconnect blocked by device policy");
  // An account that is not active may go: the connection is untouched.
  ASSERT_TRUE(client->RemoveAccount(bg, a));
  EXPECT_EQ(engineStops(), stops);
  EXPECT_EQ(index().ActiveID, b);
}

TEST_F(AccountsTest, ASwitchEndsADeviceSignInInProgress) {
  const std::string a = enrol();
  ASSERT_TRUE(client->StartLogin(bg));
  auto pending = acc().runningLoginSession();
  ASSERT_TRUE(client->SwitchAccount(bg, a));
  EXPECT_TRUE(pending->done.closed());
  EXPECT_EQ(acc().runningLoginSession(), nullptr);
}

// The account handlers run with a context that never ends: their waits are bounded.
class AccountWaitTest : public testing::RuntimeFixture {};

TEST_F(AccountWaitTest, AStuckTransitionFailsTheChangeAfterFifteenSeconds) {
  writeConfig();
  auto d = New(cfgPath, logger, [this] { return services(); }, clock);
  auto run = withCancel(Context::background());
  std::thread runner([&] { (void)d->RunWithIPC(run.first, nullptr); });
  ASSERT_TRUE(eventually([&] { return lines->contains("daemon running"); }));
  ASSERT_TRUE(eventually([&] { return posture->collections.load() >= 1; }));
  ASSERT_TRUE(testing::access(d->runtime()).lockLoginTransition(Context::background()));

  // The runtime's own tickers (sampler, posture, console-user watch) arm in their tasks' time:
  // counted before they all are, the change's timers below would be miscounted.
  constexpr size_t kRuntimeTickers = 3;
  ASSERT_TRUE(eventually([&] { return clock.pending() >= kRuntimeTickers; })) << clock.pending();
  const size_t idle = clock.pending();
  std::optional<Status> result;
  std::atomic<bool> done{false};
  std::thread change([&] {
    result = d->SwitchAccount(Context::background(), "a");
    done = true;
  });
  // Its 15 s budget and its 10 ms wait for the lock.
  EXPECT_TRUE(eventually([&] { return clock.pending() >= idle + 2; }));
  clock.advance(kAccountChangeBudget);
  const bool ended = eventually([&] { return done.load(); }, std::chrono::seconds(5));
  // Released either way, so that a change that never gave up still ends.
  testing::access(d->runtime()).unlockLoginTransition();
  change.join();
  ASSERT_TRUE(ended) << "the switch waited past its budget";
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "lock login transition: context deadline exceeded");

  run.second();
  runner.join();
}

}  // namespace
}  // namespace torvane::daemon
