#include "internal/farway/inprocess.hpp"

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/farway/coordinator.hpp"
#include "internal/farway/wgconfig.hpp"

namespace torvane::farway {
namespace {

constexpr const char* kConf =
    "# Auto-generated\n"
    "[INTERFACE]\n"
    "privatekey=cHJpdmF0ZS1rZXktb2YtdGhlLWFnZW50LTMyYnl0ZXM=\n"
    "Address = 10.201.0.2/32, fd00::2/128\n"
    "DNS = 10.201.0.1\n"
    "\n"
    "[peer]\n"
    "PublicKey = c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=\n"
    "AllowedIPs = 0.0.0.0/0, , ::/0\n"
    "Endpoint = 192.0.2.21:51820\n"
    "PersistentKeepalive = 25\n";

TEST(FarwayConf, AcceptsAnyCaseAndSpacing) {
  auto c = parseFarwayConfText(kConf, "kelvofarway");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Interface, "kelvofarway");
  EXPECT_EQ(c->PrivateKeyB64, "cHJpdmF0ZS1rZXktb2YtdGhlLWFnZW50LTMyYnl0ZXM=") << "a trailing '=' stays";
  EXPECT_EQ(c->AddressCIDR, "10.201.0.2/32") << "only the first address";
  EXPECT_EQ(c->PeerEndpoint, "192.0.2.21:51820");
  EXPECT_EQ(c->AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(c->Keepalive, 25);
}

TEST(FarwayConf, Rules) {
  const std::string head = "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = p\n";
  struct Case {
    std::string name, text;
    bool ok;
    int keepalive;
  } cases[] = {
      {"no endpoint", head, false, 0},
      {"non-numeric keepalive", head + "Endpoint = h:1\nPersistentKeepalive = soon\n", true, 0},
      {"keys before a section", "Endpoint = h:1\n" + head, false, 0},
      {"blanks inside the brackets match nothing", "[ Interface ]\nPrivateKey = k\nAddress = a\n[Peer]\nPublicKey = p\nEndpoint = h:1\n",
       false, 0},
      {"a later key overwrites", head + "Endpoint = h:1\n[Peer]\nEndpoint = h:2\n", true, 0},
      {"a line without '=' is skipped", head + "garbage\nEndpoint = h:1\n", true, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseFarwayConfText(c.text, "kelvofarway");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrIncompleteConf)) << c.name;
    } else {
      EXPECT_EQ(r->Keepalive, c.keepalive) << c.name;
    }
  }
  auto later = parseFarwayConfText(head + "Endpoint = h:1\n[Peer]\nEndpoint = h:2\n", "x");
  EXPECT_EQ(later->PeerEndpoint, "h:2");
  auto longLine = parseFarwayConfText(head + "Endpoint = " + std::string(kMaxConfLine + 1, 'h') + "\n", "x");
  ASSERT_FALSE(longLine.has_value());
  EXPECT_EQ(longLine.error().message(), "line exceeds 65536 bytes");
}

// The file the coordinator's writer makes is the file the controller accepts.
TEST(FarwayConf, ReadsWhatTheWriterWrites) {
  IssueResponse r;
  r.WGPrivateKey = "cHJpdmF0ZS1rZXktb2YtdGhlLWFnZW50LTMyYnl0ZXM=";
  r.WGServerPubkey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
  r.EndpointHostPort = "pop.example:51820";
  r.TunnelAddress = "10.201.0.2/32";
  r.AllowedIPs = {"0.0.0.0/0"};
  auto c = parseFarwayConfText(Render(r, {}), "kelvofarway");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->PeerEndpoint, "pop.example:51820");
  EXPECT_EQ(c->Keepalive, 25);
  r.TunnelAddress.clear();
  EXPECT_TRUE(errors::is(parseFarwayConfText(Render(r, {}), "kelvofarway"), ErrIncompleteConf))
      << "credentials without an address give a file the controller refuses";
}

class FakeTunnel final : public EgressTunnel {
 public:
  Status EnsureRoutes() override {
    ensures++;
    return ok();
  }
  Status ReconcileDefaultRoute(bool reassert) override {
    reconciles++;
    lastReassert = reassert;
    return ok();
  }
  void DropDefaultRouteIfStale() override { drops++; }
  Status Reconnect() override {
    reconnects++;
    return ok();
  }
  void teardown() override { (*tornDown)++; }
  int ensures = 0, reconciles = 0, drops = 0, reconnects = 0;
  bool lastReassert = false;
  std::shared_ptr<int> tornDown = std::make_shared<int>(0);
};

struct ControllerRig {
  files::TempDir tmp{"farway-ctl"};
  FakeClock clock;
  std::vector<InProcessTunnelConfig> bringUps;
  std::vector<Duration> timeouts;
  std::optional<Error> bringUpErr;
  std::shared_ptr<int> tornDown = std::make_shared<int>(0);
  // Tunnels torn down when each bring-up began: the replaced tunnel's device has the same name.
  std::vector<int> tornDownBefore;
  std::shared_ptr<InProcessController> ctl;

  ControllerRig() {
    ctl = std::make_shared<InProcessController>(
        TunnelConfig{"kelvofarway", tmp.file("kelvofarway.conf")}, log::Discard(),
        [this](const InProcessTunnelConfig& c, Duration t, log::LoggerPtr) -> Result<std::unique_ptr<EgressTunnel>> {
          bringUps.push_back(c);
          timeouts.push_back(t);
          tornDownBefore.push_back(*tornDown);
          if (bringUpErr) return fail(*bringUpErr);
          auto tun = std::make_unique<FakeTunnel>();
          tun->tornDown = tornDown;
          return std::unique_ptr<EgressTunnel>(std::move(tun));
        },
        clock);
  }
  void writeConf(std::string_view text = kConf) {
    ASSERT_TRUE(files::writeAtomic(tmp.file("kelvofarway.conf"), text).has_value());
  }
};

TEST(InProcessController, WithoutATunnelEverythingButUpDoesNothing) {
  ControllerRig rig;
  EXPECT_TRUE(rig.ctl->Down(Context::background()).has_value());
  EXPECT_TRUE(rig.ctl->EnsureRoutes(Context::background()).has_value());
  EXPECT_TRUE(rig.ctl->Reconnect(Context::background()).has_value());
  EXPECT_TRUE(rig.ctl->ReconcileDefaultRoute(Context::background(), true).has_value());
  rig.ctl->DropDefaultRouteIfStale();
  auto up = rig.ctl->Up(Context::background());
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message().rfind("farway tunnel: parse config " + rig.tmp.file("kelvofarway.conf") + ": ", 0), 0u)
      << up.error().message();
  EXPECT_TRUE(up.error().is(ErrNotExist));
  EXPECT_TRUE(rig.bringUps.empty());
}

TEST(InProcessController, UpOnceWithBypassAndTheHandshakeBudget) {
  ControllerRig rig;
  rig.writeConf();
  rig.ctl->SetBypassIPsFn([] { return std::vector<std::string>{"192.0.2.10", "192.0.2.11"}; });
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10), rig.clock);
  CancelGuard guard(cancel);
  ASSERT_TRUE(rig.ctl->Up(ctx).has_value());
  ASSERT_EQ(rig.bringUps.size(), 1u);
  EXPECT_EQ(rig.bringUps[0].BypassIPs, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(rig.timeouts[0], std::chrono::seconds(10));
  ASSERT_TRUE(rig.ctl->Up(Context::background()).has_value());
  EXPECT_EQ(rig.bringUps.size(), 1u) << "a second Up over the same file brings nothing up";

  ASSERT_TRUE(rig.ctl->ReconcileDefaultRoute(Context::background(), true).has_value());
  ASSERT_TRUE(rig.ctl->Down(Context::background()).has_value());
  EXPECT_EQ(*rig.tornDown, 1);
  EXPECT_FALSE(rig.ctl->running());

  struct Case {
    std::optional<Duration> left;
    Duration want;
  } cases[] = {{std::nullopt, std::chrono::seconds(60)}, {std::chrono::seconds(90), std::chrono::seconds(60)}};
  for (const auto& c : cases) {
    Context cctx = Context::background();
    CancelFunc cc;
    if (c.left) std::tie(cctx, cc) = withTimeout(Context::background(), *c.left, rig.clock);
    ASSERT_TRUE(rig.ctl->Up(cctx).has_value());
    EXPECT_EQ(rig.timeouts.back(), c.want);
    ASSERT_TRUE(rig.ctl->Down(Context::background()).has_value());
    if (cc) cc();
  }
}

// Under a raised kill switch the egress carries nothing unless its endpoint and interface
// are allowed before it handshakes; a refusal fails the bring-up rather than report an
// egress that cannot carry anything.
TEST(InProcessController, TheEgressIsAllowedPastTheFirewallWhileItRuns) {
  ControllerRig rig;
  rig.writeConf();
  std::vector<std::string> calls;  // "IFACE ENDPOINT", bring-ups as "up"
  std::optional<Error> refuse;
  rig.ctl->SetEgressAllowFn([&](const std::string& iface, const std::string& endpoint) -> Status {
    calls.push_back(iface + " " + endpoint);
    if (refuse && !endpoint.empty()) return fail(*refuse);
    return ok();
  });
  const std::string endpoint = "192.0.2.21:51820";
  ASSERT_TRUE(rig.ctl->Up(Context::background()).has_value());
  ASSERT_EQ(rig.bringUps.size(), 1u);
  EXPECT_EQ(calls, std::vector<std::string>{"kelvofarway " + endpoint}) << "before the bring-up, once";
  ASSERT_TRUE(rig.ctl->Down(Context::background()).has_value());
  EXPECT_EQ(calls.back(), "kelvofarway ") << "withdrawn once down";

  calls.clear();
  rig.bringUpErr = Error("wg: no handshake with peer within 1m0s (PoP unreachable)");
  EXPECT_FALSE(rig.ctl->Up(Context::background()).has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"kelvofarway " + endpoint, "kelvofarway "})) << "a failed bring-up";

  calls.clear();
  rig.bringUpErr.reset();
  refuse = Error("netsh update egress endpoint rule: exit status 1: boom");
  auto up = rig.ctl->Up(Context::background());
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().is(*refuse));
  EXPECT_EQ(rig.bringUps.size(), 2u) << "no bring-up the firewall would block";
  EXPECT_FALSE(rig.ctl->running());
}

TEST(InProcessController, AFailedBringUpLeavesNoTunnel) {
  ControllerRig rig;
  rig.writeConf();
  const Error noHandshake("wg: no handshake with peer within 1m0s (PoP unreachable)");
  rig.bringUpErr = noHandshake;
  auto up = rig.ctl->Up(Context::background());
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().sameAs(noHandshake)) << "returned unchanged";
  EXPECT_FALSE(rig.ctl->running());
}

// A running tunnel is kept only while the file holds what it was built from: an enrolment
// writes new credentials and calls Up with the previous tunnel still running.
TEST(InProcessController, UpOverOtherCredentialsReplacesTheTunnel) {
  const std::string newKey = text::base64Encode(std::string(32, 'n'));
  std::string otherConf = kConf;
  otherConf.replace(otherConf.find("cHJp"), newKey.size(), newKey);
  const Error noHandshake("wg: no handshake with peer within 1m0s (PoP unreachable)");
  struct Case {
    std::string name;
    std::string next;                 // the file the second Up reads
    std::optional<Error> bringUpErr;  // of the second bring-up
    size_t wantBringUps;
    int wantTornDown;
    bool wantUp;
  } cases[] = {
      {"the same credentials written again", std::string("# rewritten\n") + kConf, std::nullopt, 1, 0, true},
      {"new credentials", otherConf, std::nullopt, 2, 1, true},
      {"new credentials whose tunnel does not come up", otherConf, noHandshake, 2, 1, false},
      {"a file the controller refuses", "[Interface]\nPrivateKey = " + newKey + "\n", std::nullopt, 1, 1, false},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    rig.writeConf();
    rig.ctl->SetBypassIPsFn([] { return std::vector<std::string>{"192.0.2.10"}; });
    ASSERT_TRUE(rig.ctl->Up(Context::background()).has_value()) << c.name;
    rig.writeConf(c.next);
    rig.bringUpErr = c.bringUpErr;
    auto up = rig.ctl->Up(Context::background());
    EXPECT_EQ(up.has_value(), c.wantUp) << c.name << ": " << (up ? "" : up.error().message());
    EXPECT_EQ(rig.bringUps.size(), c.wantBringUps) << c.name;
    EXPECT_EQ(*rig.tornDown, c.wantTornDown) << c.name << ": the old tunnel goes before the new one comes";
    EXPECT_EQ(rig.ctl->running(), c.wantUp) << c.name;
    EXPECT_EQ(rig.ctl->holdsTunnel(), c.wantUp) << c.name;
    if (c.wantBringUps == 2 && rig.bringUps.size() == 2) {
      EXPECT_EQ(rig.bringUps[1].PrivateKeyB64, newKey) << c.name;
      EXPECT_EQ(rig.tornDownBefore[1], 1) << c.name << ": the new tunnel came up beside the old one";
      EXPECT_EQ(rig.bringUps[1].BypassIPs, std::vector<std::string>{"192.0.2.10"}) << c.name;
    }
  }
}

// Issues credentials with a key of their own each time; requests fail while an error is set.
class KeyPerIssueAPI final : public CredentialsAPI {
 public:
  Result<IssueResponse> Issue(const Context&, const IssueRequest&) override {
    if (issueErr) return fail(*issueErr);
    return next("eu-central");
  }
  Result<IssueResponse> RegionSwitch(const Context&, const RegionSwitchRequest& req) override {
    if (switchErr) return fail(*switchErr);
    return next(req.NewRegion);
  }
  Result<RevokeResponse> Revoke(const Context&, const std::string&) override {
    return RevokeResponse{"agent-1", std::nullopt};
  }
  std::optional<Error> issueErr, switchErr;

 private:
  IssueResponse next(const std::string& region) {
    IssueResponse r;
    n++;
    r.PeerID = "peer-" + std::to_string(n);
    r.WGPrivateKey = text::base64Encode(std::string(32, static_cast<char>('a' + n)));
    r.WGServerPubkey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
    r.EndpointHostPort = "198.51.100.7:51820";
    r.PopRegion = region;
    r.TunnelAddress = "10.200.0.2/32";
    return r;
  }
  int n = 0;
};

// Through the coordinator: a failed switch or renewal request leaves the previous tunnel
// up, and the enrolment that follows must not report the new credentials as active over it.
TEST(InProcessController, AnEnrolmentAfterAFailedRequestRunsOnTheHeldCredentials) {
  struct Case {
    std::string name;
    std::function<Status(Coordinator&, KeyPerIssueAPI&)> fail;
  } cases[] = {
      {"a refused switch",
       [](Coordinator& c, KeyPerIssueAPI& api) {
         api.switchErr = Error("credentials: no eligible pop");
         auto st = c.SwitchRegion(Context::background(), "nowhere", "user_initiated");
         api.switchErr.reset();
         return st;
       }},
      {"a renewal the control plane failed",
       [](Coordinator& c, KeyPerIssueAPI& api) {
         api.issueErr = Error("credentials: server error (status 500)");
         auto st = c.Renew(Context::background());
         api.issueErr.reset();
         return st;
       }},
  };
  for (const auto& c : cases) {
    ControllerRig rig;
    auto api = std::make_shared<KeyPerIssueAPI>();
    auto writer = Writer::New(WGConfig{rig.tmp.path(), "kelvofarway", "", {}, {}});
    ASSERT_TRUE(writer.has_value());
    ASSERT_EQ(writer->Path(), rig.ctl->configPath());
    auto coord = Coordinator::New(CoordinatorConfig{"agent-1", "", std::make_shared<FuncCollector>(nullptr), api,
                                                    std::make_shared<Writer>(std::move(*writer)), rig.ctl, nullptr,
                                                    nullptr});
    ASSERT_TRUE(coord.has_value());
    Coordinator& co = **coord;
    ASSERT_TRUE(co.Enroll(Context::background()).has_value()) << c.name;
    ASSERT_FALSE(c.fail(co, *api).has_value()) << c.name;
    ASSERT_EQ(co.State(), StateFailed) << c.name;
    EXPECT_TRUE(rig.ctl->running()) << c.name << ": the failed request leaves the tunnel up";

    ASSERT_TRUE(co.Enroll(Context::background()).has_value()) << c.name;
    ASSERT_EQ(co.State(), StateActive) << c.name;
    ASSERT_TRUE(rig.ctl->running()) << c.name;
    EXPECT_EQ(rig.bringUps.back().PrivateKeyB64, co.LastResponse()->WGPrivateKey)
        << c.name << ": the tunnel runs on other credentials than the active ones";
    EXPECT_EQ(*rig.tornDown, 1) << c.name;
  }
}

TEST(InProcessController, Defaults) {
  testing::TempProgramData pd;
  TunnelConfig d = FarwayTunnelDefaults();
  EXPECT_EQ(d.InterfaceName, "kelvofarway");
  EXPECT_EQ(d.ConfigPath, files::joinPath(defaultFarwayWGDir(), "kelvofarway.conf"));
  EXPECT_EQ(files::baseName(defaultFarwayWGDir()), "wg");
}

}  // namespace
}  // namespace torvane::farway
