// The daemon's Farway side through a running daemon: the exit policy of the applied
// configuration starts, enrols and stands down the egress; the pipe's Farway methods answer
// from the attached runtime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.hpp"
#include "internal/daemon/pipe_fixture.hpp"
#include "internal/farway/inprocess.hpp"
#include "internal/farway/wgconfig.hpp"
#include "internal/wg/keys.hpp"

namespace torvane::daemon {
namespace {

using torvane::testing::eventually;

std::string newPublicKey() {
  auto priv = wg::generatePrivateKey();
  return wg::keyString(*wg::publicKeyOf(*priv));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Records what the coordinator asks of the tunnel and, as the in-process controller does,
// brings it up only from a configuration file it can read; steers no traffic.
class CountingController final : public TunnelController {
 public:
  std::atomic<int> ups{0};
  std::atomic<int> downs{0};
  std::atomic<bool> up{false};
  Status Up(const Context&) override {
    ++ups;
    const std::string path = configPath();
    auto conf = farway::parseFarwayConf(path, farway::kDefaultInterfaceName);
    if (!conf) return fail(wrap("farway tunnel: parse config " + path, conf.error()));
    {
      MutexLock l(mu_);
      endpoint_ = conf->PeerEndpoint;
    }
    up = true;
    return ok();
  }
  void SetConfigPath(const std::string& path) override {
    MutexLock l(mu_);
    path_ = path;
  }
  std::string configPath() const {
    MutexLock l(mu_);
    return path_;
  }
  std::string endpointRead() const {
    MutexLock l(mu_);
    return endpoint_;
  }
  Status Down(const Context&) override {
    ++downs;
    up = false;
    return ok();
  }
  Status EnsureRoutes(const Context&) override { return ok(); }
  Status Reconnect(const Context&) override { return ok(); }
  Status ReconcileDefaultRoute(const Context&, bool) override { return ok(); }
  void DropDefaultRouteIfStale() override {}
  bool HoldsTunnel() const override { return up.load(); }

 private:
  mutable Mutex mu_;
  // Where the service host's controller looks until it is told otherwise.
  std::string path_ GUARDED_BY(mu_) = farway::FarwayTunnelDefaults().ConfigPath;
  std::string endpoint_ GUARDED_BY(mu_);
};

class FarwayDaemonTest : public testing::PipeDaemonFixture {
 protected:
  std::string wgDir = tmp.file("farway");
  std::string confPath = wgDir + "/kelvofarway.conf";
  std::shared_ptr<CountingController> controller = std::make_shared<CountingController>();
  std::shared_ptr<testing::FakePostureManager> farwayPosture =
      std::make_shared<testing::FakePostureManager>(std::make_shared<testing::CallLog>());

  devcp::Options devcpOptions() override {
    devcp::Options o = PipeDaemonFixture::devcpOptions();
    auto region = [](std::string name, std::string pop, std::string endpoint, std::string prefix) {
      devcp::FarwayRegion r;
      r.name = std::move(name);
      r.popID = std::move(pop);
      r.endpoint = std::move(endpoint);
      r.serverPublicKey = newPublicKey();
      r.tunnelPrefix = std::move(prefix);
      return r;
    };
    o.farwayRegions = {region("eu-central", "pop-eu-1", "127.0.0.1:51901", "10.201.0"),
                       region("us-east", "pop-us-1", "127.0.0.1:51902", "10.202.0")};
    o.farwayOptIn = true;
    // Far from the renewal window, so a reconcile never renews behind the test's back.
    o.farwayCredentialTTL = std::chrono::hours(72);
    return o;
  }
  std::string extraConfig() override { return "farway:\n  wg_config_dir: " + wgDir + "\n"; }

  void SetUp() override {
    PipeDaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    d->SetFarwayTunnel(controller);
    d->SetFarwayPostureManager(farwayPosture);
  }

  ipc::FarwayStatusResult farwayStatus() {
    auto st = client->FarwayStatus(bg);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return st ? *st : ipc::FarwayStatusResult{};
  }
  std::string state() { return farwayStatus().State; }

  // Signs in; the applied configuration opts the device in, so the egress comes up.
  void enrolActive() {
    ASSERT_FALSE(enrol().empty());
    ASSERT_TRUE(eventually([&] { return state() == "active"; }))
        << "state " << state() << "\n" << lines->text();
  }

  // The applied configuration with the exit policy no longer opting in.
  void optOut() {
    auto cfg = std::make_shared<api::ConfigResponse>(*rt().GetLastConfig());
    auto exit = std::make_shared<api::ExitConfig>(*cfg->Exit);
    exit->AllowedPublicPopIDs.clear();
    exit->PublicPathPreference.clear();
    cfg->Exit = exit;
    rt().SetLastConfig(cfg);
  }

  // Stood down: no runtime attached, the credentials revoked, the file and tunnel gone.
  void expectStoodDown(const std::string& why) {
    EXPECT_TRUE(eventually([&] { return state() == "disabled"; })) << why;
    EXPECT_TRUE(eventually([&] { return server->farwayPeers().empty(); })) << why << ": not revoked";
    EXPECT_TRUE(eventually([&] { return !exists(confPath); })) << why << ": configuration file left";
    EXPECT_FALSE(controller->up.load()) << why << ": tunnel left up";
  }
};

TEST_F(FarwayDaemonTest, WithoutFarwayThePipeSaysDisabled) {
  const auto st = farwayStatus();
  EXPECT_EQ(st.State, "disabled");
  EXPECT_EQ(st.PopRegion, "");
  EXPECT_FALSE(st.ExpiresAt.has_value());
  for (const auto& [name, result] : std::vector<std::pair<std::string, Status>>{
           {"enroll", client->FarwayEnroll(bg)},
           {"switch", client->FarwaySwitchRegion(bg, "us-east", "")},
           {"revoke", client->FarwayRevoke(bg, "user")}}) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message(), ErrFarwayNotEnabled.message()) << name;
  }
  auto status = client->GetStatus(bg);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->FarwayPolicyState, "not_required");
}

TEST_F(FarwayDaemonTest, OptInEnrolsAndThePipeDrivesTheRuntime) {
  enrolActive();
  auto st = farwayStatus();
  EXPECT_EQ(st.PopRegion, "eu-central");
  EXPECT_EQ(st.PopID, "pop-eu-1");
  EXPECT_EQ(st.EndpointHostPort, "127.0.0.1:51901");
  EXPECT_TRUE(st.ExpiresAt.has_value());
  EXPECT_EQ(modeOf(confPath), 0600u) << "the file holds a private key";
  EXPECT_GE(controller->ups.load(), 1);
  ASSERT_EQ(server->farwayPeers().size(), 1u);
  EXPECT_TRUE(d->farwayRegionIsRulePinned()) << "the control plane's rule chose the region";
  auto status = client->GetStatus(bg);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->FarwayPolicyState, "active");

  auto again = client->FarwayEnroll(bg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), farway::ErrAlreadyActive.message());

  ASSERT_TRUE(client->FarwaySwitchRegion(bg, "us-east", "")) << lines->text();
  st = farwayStatus();
  EXPECT_EQ(st.State, "active");
  EXPECT_EQ(st.PopRegion, "us-east");
  ASSERT_EQ(server->farwayPeers().size(), 1u);
  EXPECT_EQ(server->farwayPeers()[0].region, "us-east");
  EXPECT_FALSE(d->farwayRegionIsRulePinned()) << "the user's switch releases the rule's pin";

  ASSERT_TRUE(client->FarwayRevoke(bg, "user_requested"));
  EXPECT_EQ(state(), "idle") << "the runtime stays attached after a revoke";
  EXPECT_TRUE(server->farwayPeers().empty());
  EXPECT_FALSE(exists(confPath));
  EXPECT_FALSE(controller->up.load());

  // Still opted in: the next reconcile enrols again.
  EXPECT_EQ(d->ReconcileFarwayFromIdentity(), "active");
  EXPECT_TRUE(eventually([&] { return state() == "active"; })) << lines->text();
}

// farway.wg_config_dir moves the file, and the tunnel reads it where the writer put it.
TEST_F(FarwayDaemonTest, TheTunnelReadsTheFileInTheConfiguredFolder) {
  enrolActive();
  EXPECT_EQ(controller->configPath(), confPath);
  EXPECT_EQ(controller->endpointRead(), "127.0.0.1:51901");
  EXPECT_FALSE(lines->contains("parse config")) << lines->text();
}

TEST_F(FarwayDaemonTest, OptOutRevokesAndRemovesTheTunnel) {
  enrolActive();
  optOut();
  EXPECT_EQ(d->ReconcileFarwayFromIdentity(), "not_required");
  expectStoodDown("opt-out");
  EXPECT_TRUE(lines->contains("farway: control plane policy no longer opts this node in — standing down"));
  auto status = client->GetStatus(bg);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->FarwayPolicyState, "not_required");
}

TEST_F(FarwayDaemonTest, PostureBlockAndDisconnectStandFarwayDown) {
  struct Case {
    std::string name;
    std::function<void()> cause;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"posture block",
       [&] {
         auto l = acc().locked();
         l.posture.AccessDenied = true;
         ipc::AccessDenialInfo denial;
         denial.Reason = "posture_violation";
         l.posture.AccessDenial = denial;
       },
       "farway: posture access denied — standing down"},
      {"disconnect seen by the reconcile", [&] { acc().locked().userDisconnected = true; },
       "farway: user disconnected — standing down"},
      {"disconnect over the pipe", [&] { ASSERT_TRUE(client->Stop(bg)); }, "StopEngine called"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Back to a connected, compliant session with Farway up.
      auto l = acc().locked();
      l.posture.AccessDenied = false;
      l.posture.AccessDenial.reset();
      l.userDisconnected = false;
    }
    if (rt().GetLastConfig() == nullptr) {
      enrolActive();
    } else {
      EXPECT_EQ(d->ReconcileFarwayFromIdentity(), "active");
      ASSERT_TRUE(eventually([&] { return state() == "active"; })) << lines->text();
    }
    ASSERT_EQ(server->farwayPeers().size(), 1u);
    c.cause();
    if (c.name != "disconnect over the pipe") {
      EXPECT_EQ(d->ReconcileFarwayFromIdentity(), "not_required");
    }
    expectStoodDown(c.name);
    EXPECT_TRUE(lines->contains(c.line));
  }
}

// Credentials of a day, the control plane's usual: renewed once two thirds of their life
// have passed, not at every reconcile.
class FarwayDayCredentialsTest : public FarwayDaemonTest {
 protected:
  devcp::Options devcpOptions() override {
    devcp::Options o = FarwayDaemonTest::devcpOptions();
    o.farwayCredentialTTL = std::chrono::hours(24);
    return o;
  }
};

TEST_F(FarwayDayCredentialsTest, ReconcilesDoNotRenewFreshCredentials) {
  enrolActive();
  const int ups = controller->ups.load();
  for (int i = 0; i < 3; i++) EXPECT_EQ(d->ReconcileFarwayFromIdentity(), "active");
  // A renewal would start in a task of its own at once; watch for one a while.
  EXPECT_FALSE(eventually([&] { return lines->contains("farway: credential near expiry, renewing"); },
                          std::chrono::seconds(2)))
      << lines->text();
  EXPECT_EQ(controller->ups.load(), ups) << "the egress tunnel was rebuilt";
  EXPECT_EQ(state(), "active");
}

// ---- the exit policy's verdict ----

TEST(FarwayPolicyTest, OptInAndPolicyState) {
  struct Case {
    std::string name;
    api::ExitPolicy policy;
    bool optIn;
    std::string stateStopped;
  };
  auto policy = [](std::string mode, std::vector<std::string> gateways, std::vector<std::string> pops,
                   std::string pref) {
    api::ExitPolicy p;
    p.Mode = std::move(mode);
    p.AllowedGatewayIDs = std::move(gateways);
    p.AllowedPublicPopIDs = std::move(pops);
    p.PublicPathPreference = std::move(pref);
    return p;
  };
  const std::vector<Case> cases = {
      {"public only", policy("", {}, {"pop-1"}, "public_only"), true, "required"},
      {"prefer public, padded", policy("", {}, {"pop-1"}, "  Prefer_Public "), true, "required"},
      {"blank PoP entries only", policy("", {}, {" ", ""}, "public_only"), false, "available"},
      {"auto", policy("optional", {}, {"pop-1"}, "auto"), true, "required"},
      {"auto, upper case, disallow", policy(" DISALLOW ", {}, {"pop-1"}, " AUTO "), false, "available"},
      {"auto under an enforced gateway exit", policy("require", {"gw-1"}, {"pop-1"}, "auto"), false, "available"},
      {"auto, require without a gateway", policy("require", {" "}, {"pop-1"}, "auto"), true, "required"},
      {"public only under an enforced gateway exit", policy("require", {"gw-1"}, {"pop-1"}, "public_only"), true,
       "required"},
      {"no preference", policy("", {}, {"pop-1"}, ""), false, "available"},
      {"preference without PoPs", policy("", {}, {}, "prefer_public"), false, "available"},
      {"nothing", policy("optional", {}, {}, ""), false, "not_required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(farwayPolicyOptIn(c.policy), c.optIn) << c.name;
    EXPECT_EQ(farwayPolicyState(false, c.policy), c.stateStopped) << c.name;
    EXPECT_EQ(farwayPolicyState(true, c.policy), c.optIn ? "active" : c.stateStopped) << c.name;
  }
}

TEST(FarwayPolicyTest, StatusOverlay) {
  api::ExitPolicy optedIn;
  optedIn.AllowedPublicPopIDs = {"pop-1"};
  optedIn.PublicPathPreference = "public_only";
  api::ExitPolicy offered;
  offered.AllowedPublicPopIDs = {"pop-1"};
  struct Case {
    std::string name;
    const api::ExitPolicy* policy;
    std::string farwayState, connection;
    std::string wantPolicy, wantConnection, wantSubtext;
  };
  const std::string connecting = "Connecting to Kelvo Farway\u2026";
  const std::vector<Case> cases = {
      {"enrolling while connected", &optedIn, "enrolling", "connected", "required", "connecting", connecting},
      {"failed while connected", &optedIn, "failed", "connected", "required", "connected", "FARWAY unavailable"},
      {"failed while partial", &optedIn, "failed", "partial", "required", "partial", "FARWAY unavailable"},
      {"not enabled while partial", &optedIn, "disabled", "partial", "required", "partial", connecting},
      {"active", &optedIn, "active", "connected", "active", "connected", ""},
      {"disconnected", &optedIn, "disabled", "disconnected", "required", "disconnected", ""},
      {"only offered", &offered, "disabled", "connected", "available", "connected", ""},
      {"no exit section", nullptr, "active", "connected", "not_required", "connected", ""},
  };
  for (const auto& c : cases) {
    ipc::StatusResult st;
    st.ConnectionState = c.connection;
    overlayFarwayStatus(st, c.farwayState, c.policy);
    EXPECT_EQ(st.FarwayPolicyState, c.wantPolicy) << c.name;
    EXPECT_EQ(st.ConnectionState, c.wantConnection) << c.name;
    EXPECT_EQ(st.ConnectionSubtext, c.wantSubtext) << c.name;
  }
}

// The service host's variables: blank counts as unset, a value that cannot be used is an
// error naming the variable, never the default.
TEST(FarwayPolicyTest, SettingsFromTheEnvironment) {
  struct Case {
    const char* variable;
    std::function<Result<std::string>(const char*)> read;
    const char* value;
    std::string want;  // empty: refused
  };
  const auto probe = farwayEgressProbeAddr;
  const auto iface = farwayIfaceName;
  const std::vector<Case> cases = {
      {kFarwayEgressProbeEnv, probe, nullptr, "1.1.1.1"},
      {kFarwayEgressProbeEnv, probe, "", "1.1.1.1"},
      {kFarwayEgressProbeEnv, probe, "  ", "1.1.1.1"},
      {kFarwayEgressProbeEnv, probe, " 203.0.113.50 ", "203.0.113.50"},
      {kFarwayEgressProbeEnv, probe, "203.0.113.50:443", ""},
      {kFarwayEgressProbeEnv, probe, "::1", ""},
      {kFarwayEgressProbeEnv, probe, "lab-host", ""},
      {kFarwayIfaceEnv, iface, nullptr, "kelvofarway"},
      {kFarwayIfaceEnv, iface, " ", "kelvofarway"},
      {kFarwayIfaceEnv, iface, " tvn1fz3 ", "tvn1fz3"},
      {kFarwayIfaceEnv, iface, "-f", ""},
      {kFarwayIfaceEnv, iface, "sixteen-bytes-xx", ""},
      {kFarwayIfaceEnv, iface, "a/b", ""},
  };
  for (const auto& c : cases) {
    auto got = c.read(c.value);
    const std::string name = std::string(c.variable) + "=" + (c.value ? c.value : "(unset)");
    if (c.want.empty()) {
      ASSERT_FALSE(got) << name << " gave " << *got;
      EXPECT_NE(got.error().message().find(c.variable), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << name;
    }
  }
}

TEST(FarwayPolicyTest, RenewalWithinTheLastDayOrThirdOfTheLifetime) {
  using std::chrono::hours;
  constexpr auto ns = std::chrono::nanoseconds(1);
  const TimePoint expiry = TimePoint{} + hours(24 * 400);
  struct Case {
    std::string name;
    std::optional<TimePoint> expiry;
    std::optional<Duration> lifetime;
    TimePoint now;
    bool renew;
  };
  const std::vector<Case> cases = {
      {"no expiry", std::nullopt, hours(24), expiry, false},
      {"a day left, lifetime unknown", expiry, std::nullopt, expiry - hours(24), false},
      {"under a day left, lifetime unknown", expiry, std::nullopt, expiry - hours(24) + ns, true},
      {"a day left of a week", expiry, hours(24 * 7), expiry - hours(24), false},
      {"under a day left of a week", expiry, hours(24 * 7), expiry - hours(24) + ns, true},
      {"a day left of three days", expiry, hours(72), expiry - hours(24), false},
      {"under a day left of three days", expiry, hours(72), expiry - hours(24) + ns, true},
      {"a day of a day, just issued", expiry, hours(24), expiry - hours(24) + ns, false},
      {"a day of a day, at two thirds", expiry, hours(24), expiry - hours(8), false},
      {"a day of a day, past two thirds", expiry, hours(24), expiry - hours(8) + ns, true},
      {"an hour, just issued", expiry, hours(1), expiry - hours(1) + ns, false},
      {"an hour, past two thirds", expiry, hours(1), expiry - std::chrono::minutes(20) + ns, true},
      {"given already expired", expiry, -hours(1), expiry + ns, true},
  };
  for (const auto& c : cases) EXPECT_EQ(farwayNeedsRenewal(c.expiry, c.lifetime, c.now), c.renew) << c.name;
}

TEST(FarwayPolicyTest, PostureCollectionBecomesTheReportSnapshot) {
  posture::Snapshot snap;
  snap.TrustScore = 80;
  snap.Platform = "linux";
  snap.Arch = "amd64";
  snap.AgentVersion = "1.2.3";
  snap.CollectedAt = TimePoint{} + std::chrono::hours(24 * 365 * 56);
  snap.Checks = {{"firewall", true, "on", "", "", false, snap.CollectedAt, "", "", "high"},
                 {"disk_encryption", false, "", "", "timed out", true, TimePoint{}, "enable it", "", "critical"}};
  const farway::PostureSnapshot out = farwayPostureSnapshot(snap);
  EXPECT_EQ(out.TrustScore, 80);
  EXPECT_EQ(out.Platform, "linux");
  EXPECT_EQ(out.Arch, "amd64");
  EXPECT_EQ(out.AgentVersion, "1.2.3");
  EXPECT_EQ(out.CollectedAt, snap.CollectedAt);
  ASSERT_EQ(out.Checks.size(), 2u);
  EXPECT_EQ(out.Checks[0], (farway::Check{"firewall", true, "on", "", "", snap.CollectedAt, "", "", "high"}));
  EXPECT_EQ(out.Checks[1],
            (farway::Check{"disk_encryption", false, "", "", "timed out", std::nullopt, "enable it", "", "critical"}));
  EXPECT_FALSE(farwayPostureSnapshot(posture::Snapshot{}).CollectedAt.has_value()) << "never collected";
}

}  // namespace
}  // namespace torvane::daemon
