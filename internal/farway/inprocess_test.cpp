#include "internal/farway/inprocess.hpp"

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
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
  std::unique_ptr<InProcessController> ctl;

  ControllerRig() {
    ctl = std::make_unique<InProcessController>(
        TunnelConfig{"kelvofarway", tmp.file("kelvofarway.conf")}, log::Discard(),
        [this](const InProcessTunnelConfig& c, Duration t, log::LoggerPtr) -> Result<std::unique_ptr<EgressTunnel>> {
          bringUps.push_back(c);
          timeouts.push_back(t);
          if (bringUpErr) return fail(*bringUpErr);
          auto tun = std::make_unique<FakeTunnel>();
          tun->tornDown = tornDown;
          return std::unique_ptr<EgressTunnel>(std::move(tun));
        },
        clock);
  }
  void writeConf() { ASSERT_TRUE(files::writeAtomic(tmp.file("kelvofarway.conf"), kConf).has_value()); }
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
  EXPECT_EQ(rig.bringUps.size(), 1u) << "a second Up finds the tunnel and reads nothing";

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

TEST(InProcessController, Defaults) {
  testing::TempProgramData pd;
  TunnelConfig d = FarwayTunnelDefaults();
  EXPECT_EQ(d.InterfaceName, "kelvofarway");
  EXPECT_EQ(d.ConfigPath, files::joinPath(defaultFarwayWGDir(), "kelvofarway.conf"));
  EXPECT_EQ(files::baseName(defaultFarwayWGDir()), "wg");
}

}  // namespace
}  // namespace torvane::farway
