#include "internal/farway/coordinator.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

namespace torvane::farway {
namespace {

using testing::eventually;

IssueResponse credsIn(const std::string& region, const std::string& peer) {
  IssueResponse r;
  r.PeerID = peer;
  r.WGPrivateKey = "cHJpdmF0ZS1rZXktb2YtdGhlLWFnZW50LTMyYnl0ZXM=";
  r.WGServerPubkey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
  r.EndpointHostPort = "198.51.100.7:51820";
  r.PopRegion = region;
  r.TunnelAddress = "10.200.0.2/32";
  return r;
}

// Answers with credentials in the region asked for; each call can be made to fail.
class FakeAPI final : public CredentialsAPI {
 public:
  Result<IssueResponse> Issue(const Context&, const IssueRequest& req) override {
    std::lock_guard lk(mu);
    issues.push_back(req);
    if (issueErr) return fail(*issueErr);
    return credsIn(req.RegionHint.empty() ? "nearest" : req.RegionHint, "peer-" + std::to_string(issues.size()));
  }
  Result<IssueResponse> RegionSwitch(const Context&, const RegionSwitchRequest& req) override {
    std::lock_guard lk(mu);
    switches.push_back(req);
    if (switchErr) return fail(*switchErr);
    return credsIn(req.NewRegion, "peer-s" + std::to_string(switches.size()));
  }
  Result<RevokeResponse> Revoke(const Context&, const std::string& reason) override {
    std::lock_guard lk(mu);
    revokes.push_back(reason);
    if (revokeErr) return fail(*revokeErr);
    return RevokeResponse{"agent-1", std::nullopt};
  }

  std::mutex mu;
  std::vector<IssueRequest> issues;
  std::vector<RegionSwitchRequest> switches;
  std::vector<std::string> revokes;
  std::optional<Error> issueErr, switchErr, revokeErr;
};

class Recorder {
 public:
  void operator()(const Event& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The events ordered by their transitions: handlers run in tasks of their own, so their
  // arrival order is not the order of the changes.
  bool has(const std::string& from, const std::string& to, const std::string& trigger) {
    for (const auto& e : events()) {
      if (e.From == from && e.To == to && e.Trigger == trigger) return true;
    }
    return false;
  }
  size_t size() { return events().size(); }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  files::TempDir tmp{"farway-coord"};
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<NoopController> tunnel = std::make_shared<NoopController>();
  std::shared_ptr<Writer> writer = std::make_shared<Writer>(*Writer::New(WGConfig{tmp.file("wg"), "", "", {}, {}}));
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<Coordinator> coord;

  void build(std::string hint = "") {
    auto c = Coordinator::New(CoordinatorConfig{
        "agent-1", hint, std::make_shared<FuncCollector>(nullptr), api, writer, tunnel,
        [r = rec](const Event& e) { (*r)(e); }, [] { return TimePoint{} + std::chrono::seconds(1700000000); }});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    coord = std::move(*c);
  }
  void SetUp() override { build(); }
};

TEST(CoordinatorNew, MissingDependenciesInOrder) {
  auto api = std::make_shared<FakeAPI>();
  auto posture = std::make_shared<FuncCollector>(nullptr);
  auto tunnel = std::make_shared<NoopController>();
  auto writer = std::make_shared<Writer>(*Writer::New(WGConfig{"/nonexistent", "", "", {}, {}}));
  struct Case {
    CoordinatorConfig cfg;
    std::string want;
  } cases[] = {
      {{"", "", posture, api, writer, tunnel, nullptr, nullptr}, "DeviceFingerprint"},
      {{"fp", "", nullptr, api, writer, tunnel, nullptr, nullptr}, "Posture"},
      {{"fp", "", posture, nullptr, writer, tunnel, nullptr, nullptr}, "API"},
      {{"fp", "", posture, api, nullptr, tunnel, nullptr, nullptr}, "ConfigWriter"},
      {{"fp", "", posture, api, writer, nullptr, nullptr, nullptr}, "Tunnel"},
  };
  for (const auto& c : cases) {
    auto r = Coordinator::New(c.cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrMissingDep));
    EXPECT_EQ(r.error().message(), "coordinator: required dependency missing: " + c.want);
  }
}

TEST_F(CoordinatorTest, EnrollWritesTheFileAndRaisesTheTunnel) {
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  EXPECT_EQ(coord->State(), "active");
  EXPECT_EQ(tunnel->UpCalls(), 1);
  EXPECT_EQ(tunnel->DownCalls(), 0);
  EXPECT_TRUE(files::exists(writer->Path()));
  ASSERT_TRUE(eventually([&] { return rec->size() == 2; }));
  EXPECT_TRUE(rec->has("idle", "enrolling", "manual_enroll"));
  EXPECT_TRUE(rec->has("enrolling", "active", "enroll_complete"));
  ASSERT_EQ(api->issues.size(), 1u);
  EXPECT_EQ(api->issues[0].ClientNonce, "farway-1700000000000000000");
  EXPECT_EQ(api->issues[0].Posture.DeviceFingerprint, "agent-1");

  auto again = coord->Enroll(Context::background());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrAlreadyActive));
  EXPECT_EQ(api->issues.size(), 1u) << "a refusal sends nothing";
  EXPECT_EQ(rec->size(), 2u) << "and emits nothing";
}

TEST_F(CoordinatorTest, SwitchRegionReplacesTheCredentials) {
  auto notActive = coord->SwitchRegion(Context::background(), "us-east", "user_initiated");
  EXPECT_TRUE(errors::is(notActive, ErrNotActive));
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  ASSERT_TRUE(coord->SwitchRegion(Context::background(), "us-east", "user_initiated").has_value());
  EXPECT_EQ(coord->LastResponse()->PopRegion, "us-east");
  EXPECT_EQ(tunnel->DownCalls(), 1);
  EXPECT_EQ(tunnel->UpCalls(), 2);
  EXPECT_NE(files::readFile(writer->Path())->find("region=us-east"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return rec->size() == 4; }));
  EXPECT_TRUE(rec->has("active", "switching", "user_initiated"));
  EXPECT_TRUE(rec->has("switching", "active", "switch_complete:user_initiated"));
}

TEST_F(CoordinatorTest, AFailedUpDuringASwitchKeepsThePreviousCredentials) {
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  const Error boom("no handshake");
  tunnel->SetUpError(boom);
  auto st = coord->SwitchRegion(Context::background(), "us-east", "user_initiated");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().sameAs(boom));
  EXPECT_EQ(coord->State(), "failed");
  ASSERT_TRUE(coord->LastError().has_value());
  EXPECT_TRUE(coord->LastError()->sameAs(boom));
  EXPECT_EQ(coord->LastResponse()->PopRegion, "nearest");
  ASSERT_TRUE(eventually([&] { return rec->has("switching", "failed", "tunnel_up_failed"); }));
  for (const auto& e : rec->events()) {
    if (e.To == "failed") {
      EXPECT_EQ(e.Err, "no handshake");
    }
  }
  EXPECT_TRUE(errors::is(coord->Renew(Context::background()), ErrNotActive)) << "no renewal from failed";

  tunnel->SetUpError(std::nullopt);
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value()) << "a new enrolment from failed";
  EXPECT_EQ(coord->State(), "active");
  EXPECT_FALSE(coord->LastError().has_value()) << "a success ends the last failure: " << coord->LastError()->message();


  // A refused switch, then the recovery: the active state carries no error of the refusal.
  api->switchErr = Error("credentials: no eligible pop");
  ASSERT_FALSE(coord->SwitchRegion(Context::background(), "us-east", "user_initiated").has_value());
  ASSERT_TRUE(coord->LastError().has_value());
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  EXPECT_EQ(coord->State(), "active");
  EXPECT_FALSE(coord->LastError().has_value()) << coord->LastError()->message();
}

TEST_F(CoordinatorTest, FailureReasons) {
  struct Case {
    std::function<void()> arrange;
    std::function<Status()> act;
    std::string reason;
  } cases[] = {
      {[&] { api->issueErr = Error("credentials: no eligible pop"); }, [&] { return coord->Enroll(Context::background()); },
       "issue_failed"},
      {[&] { api->issueErr.reset(); }, [&] {
         const std::string dir = tmp.file("wg");
         (void)files::removeAll(dir);
         // A file where the folder should be makes the write fail.
         EXPECT_TRUE(files::writeAtomic(dir, "x").has_value());
         return coord->Enroll(Context::background());
       },
       "config_write_failed"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto st = c.act();
    ASSERT_FALSE(st.has_value()) << c.reason;
    EXPECT_EQ(coord->State(), "failed");
    EXPECT_TRUE(eventually([&] { return rec->has("enrolling", "failed", c.reason); })) << c.reason;
  }
}

TEST_F(CoordinatorTest, RenewUsesTheHeldRegionThenTheHint) {
  build("eu-west");
  api->issueErr.reset();
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  EXPECT_EQ(api->issues.back().RegionHint, "eu-west");
  ASSERT_TRUE(coord->Renew(Context::background()).has_value());
  EXPECT_EQ(api->issues.back().RegionHint, "eu-west");
  EXPECT_TRUE(eventually([&] { return rec->has("switching", "active", "renew_complete"); }));
  EXPECT_TRUE(eventually([&] { return rec->has("active", "switching", "renew"); }));

  build("");
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  ASSERT_TRUE(coord->Renew(Context::background()).has_value());
  EXPECT_EQ(api->issues.back().RegionHint, "nearest") << "the held credentials' region first";
}

TEST_F(CoordinatorTest, RevokeLowersRemovesAndTellsTheControlPlane) {
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  ASSERT_TRUE(coord->Revoke(Context::background(), "").has_value());
  EXPECT_EQ(coord->State(), "idle");
  EXPECT_FALSE(coord->LastResponse().has_value());
  EXPECT_FALSE(files::exists(writer->Path()));
  EXPECT_EQ(tunnel->DownCalls(), 1);
  EXPECT_EQ(api->revokes, std::vector<std::string>{"user_initiated"});
  EXPECT_TRUE(eventually([&] { return rec->has("active", "idle", "revoked:user_initiated"); }));

  auto idle = coord->Revoke(Context::background(), "x");
  EXPECT_TRUE(errors::is(idle, ErrNotActive));
  EXPECT_EQ(tunnel->DownCalls(), 1) << "a refused revocation lowers nothing";
}

TEST_F(CoordinatorTest, AFailedRevokeRequestLeavesTheFileGone) {
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  api->revokeErr = Error("credentials: transient: status 502");
  auto st = coord->Revoke(Context::background(), "daemon_disable_farway");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(coord->State(), "failed");
  EXPECT_TRUE(coord->LastResponse().has_value());
  EXPECT_FALSE(files::exists(writer->Path())) << "the key goes even when the control plane is not told";
}

// A key file left by an earlier run (the coordinator starts idle after a restart) goes at
// the first revocation too, so signing out never leaves a private key behind.
TEST_F(CoordinatorTest, RevokeWhileIdleRemovesAFileOfAnEarlierRun) {
  IssueResponse old = credsIn("eu-central", "peer-old");
  ASSERT_TRUE(writer->Write(&old).has_value());
  auto st = coord->Revoke(Context::background(), "daemon_disable_farway");
  EXPECT_TRUE(errors::is(st, ErrNotActive));
  EXPECT_FALSE(files::exists(writer->Path()));
  EXPECT_EQ(tunnel->DownCalls(), 0);
  EXPECT_TRUE(api->revokes.empty());
}

TEST_F(CoordinatorTest, AnOperationWaitingForTheLockEndsWithItsContext) {
  // A tunnel whose Up blocks until released holds the operation lock.
  class BlockingTunnel final : public TunnelController {
   public:
    Status Down(const Context&) override { return ok(); }
    Status EnsureRoutes(const Context&) override { return ok(); }
    Status Up(const Context&) override {
      entered.store(true);
      release.wait(false);
      return ok();
    }
    std::atomic<bool> entered{false}, release{false};
  };
  auto blocking = std::make_shared<BlockingTunnel>();
  auto c = Coordinator::New(CoordinatorConfig{"agent-1", "", std::make_shared<FuncCollector>(nullptr), api, writer,
                                              blocking, [r = rec](const Event& e) { (*r)(e); }, nullptr});
  ASSERT_TRUE(c.has_value());
  std::thread first([&] { EXPECT_TRUE((*c)->Enroll(Context::background()).has_value()); });
  ASSERT_TRUE(eventually([&] { return blocking->entered.load(); }));
  EXPECT_EQ((*c)->State(), "enrolling") << "state answers while an operation runs";

  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(50));
  auto st = (*c)->Revoke(ctx, "x");
  cancel();
  EXPECT_TRUE(errors::is(st, ErrDeadlineExceeded));
  blocking->release.store(true);
  blocking->release.notify_all();
  first.join();
  ASSERT_TRUE(eventually([&] { return rec->size() == 2; }));
  EXPECT_FALSE(rec->has("enrolling", "idle", "revoked:x")) << "the refused operation emitted nothing";
}

TEST_F(CoordinatorTest, WatchdogHandlerSwitchesToThePickedRegion) {
  ASSERT_TRUE(coord->Enroll(Context::background()).has_value());
  auto handler = coord->WatchdogHandler([](const std::string& trigger) { return trigger == "loss_breach" ? "ap-south" : ""; });
  handler(Context::background(), SwitchSignal{"rtt_breach", {}, 0, {}, ""});
  EXPECT_TRUE(api->switches.empty()) << "an empty pick changes nothing";
  handler(Context::background(), SwitchSignal{"loss_breach", {}, 1, {}, ""});
  ASSERT_EQ(api->switches.size(), 1u);
  EXPECT_EQ(api->switches[0].NewRegion, "ap-south");
  EXPECT_EQ(api->switches[0].Trigger, "watchdog:loss_breach");
}

}  // namespace
}  // namespace torvane::farway
