#include "internal/wg/farway_tunnel.hpp"

#include <gtest/gtest.h>

#include "internal/base/clock_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"
#include "internal/wg/ipv6_failclosed.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::wg {
namespace {

const std::string kKeyA = text::base64Encode(std::string(32, 'a'));
const std::string kKeyB = text::base64Encode(std::string(32, 'b'));

// The in-memory engine, plus a handshake the test switches on and off: the engine's
// configuration text then carries the time of it.
class HandshakeEngine final : public platform::WgEngine {
 public:
  HandshakeEngine(std::unique_ptr<platform::WgEngine> inner, const bool& shaken, Clock& clock)
      : inner_(std::move(inner)), shaken_(shaken), clock_(clock) {}
  std::string name() const override { return inner_->name(); }
  Status ipcSet(std::string_view body) override {
    sets.emplace_back(body);
    return inner_->ipcSet(body);
  }
  Result<std::string> ipcGet() override {
    auto r = inner_->ipcGet();
    if (r && shaken_) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
      *r += "last_handshake_time_sec=" + std::to_string(secs) + "\n";
    }
    return r;
  }
  Status bindUpdate() override { return inner_->bindUpdate(); }
  Status sendRawUDP(std::span<const uint8_t> p, const AddrPort& t) override { return inner_->sendRawUDP(p, t); }
  Status close() override {
    closed = true;
    return inner_->close();
  }
  std::optional<int> exited() override { return inner_->exited(); }
  std::vector<std::string> sets;
  bool closed = false;

 private:
  std::unique_ptr<platform::WgEngine> inner_;
  const bool& shaken_;
  Clock& clock_;
};

class FarwayTunnelTest : public ::testing::Test {
 protected:
  testenv::FakeEnv env;
  files::TempDir dir{"farwaytun"};
  bool shaken = true;
  bool probeAnswers = true;
  int ipv6Installs = 0;
  bool ipv6Fails = false;
  HandshakeEngine* engine = nullptr;
  ScopedOverride<Result<std::unique_ptr<platform::WgEngine>>(const std::string&, const platform::WgEngineOptions&)>
      wrapEngine{startEngineHook, [this, inner = startEngineHook](const std::string& iface,
                                                                const platform::WgEngineOptions& o)
                                      -> Result<std::unique_ptr<platform::WgEngine>> {
                   auto e = inner(iface, o);
                   if (!e) return e;
                   auto h = std::make_unique<HandshakeEngine>(std::move(*e), shaken, env.clock);
                   engine = h.get();
                   return std::unique_ptr<platform::WgEngine>(std::move(h));
                 }};
  ScopedOverride<Status(const std::string&, uint16_t, Duration)> probe{
      farwayDialProbeFn, [this](const std::string&, uint16_t, Duration) -> Status {
        if (probeAnswers) return ok();
        return fail("dial tcp: i/o timeout");
      }};
  ScopedOverride<platform::CommandResult(const Context&, const farwayIPv6Cmd&)> ipv6{
      farwayIPv6RunFn, [this](const Context& ctx, const farwayIPv6Cmd& cmd) {
        std::string line = text::join(cmd.Args, " ");
        if (line.find(" add route prefix=::/1 ") != std::string::npos) ipv6Installs++;
        if (ipv6Fails && line.find(" route prefix=::/1 ") != std::string::npos && line.find(" delete ") == std::string::npos)
          return platform::CommandResult{"", fail("exit status 1: access denied")};
        return runFarwayIPv6Cmd(ctx, cmd);
      }};

  // Pauses pass on the test's clock at once.
  torvane::testing::SteppingClock clock{env.clock};

  void SetUp() override { SetFarwayIPv6FailClosedStateDir(dir.path()); }
  void TearDown() override { SetFarwayIPv6FailClosedStateDir(""); }

  InProcessTunnelConfig config() {
    InProcessTunnelConfig c;
    c.Interface = "kelvofarway";
    c.PrivateKeyB64 = kKeyA;
    c.AddressCIDR = "100.80.0.2/32";
    c.PeerPubKeyB64 = kKeyB;
    c.PeerEndpoint = "gw.example:51820";
    c.BypassIPs = {" 203.0.113.9 ", ""};
    return c;
  }
  uint32_t tun() { return env.ifindex("kelvofarway"); }
  bool splitHeld() { return env.net.hasRoute("0.0.0.0/1", tun()) && env.net.hasRoute("128.0.0.0/1", tun()); }
  bool anySplit() { return env.net.hasRoute("0.0.0.0/1", tun()) || env.net.hasRoute("128.0.0.0/1", tun()); }
  bool bypassVia(const std::string& ip) { return osHostRouteExistsVia(ip, testenv::FakeEnv::kRouter); }
};

TEST_F(FarwayTunnelTest, BadConfigurationFailsBeforeAnyDevice) {
  struct Case {
    const char* name;
    std::function<void(InProcessTunnelConfig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no interface", [](auto& c) { c.Interface.clear(); }, "wg: in-process tunnel Interface required"},
      {"short private key", [](auto& c) { c.PrivateKeyB64 = text::base64Encode(std::string(31, 'a')); },
       "private key: expected 32-byte key, got 31 bytes"},
      {"bad peer key", [](auto& c) { c.PeerPubKeyB64 = text::base64Encode(std::string(33, 'a')); },
       "peer public key: expected 32-byte key, got 33 bytes"},
      {"bad address", [](auto& c) { c.AddressCIDR = "100.80.0.2"; }, "address \"100.80.0.2\": "},
      {"unknown endpoint", [](auto& c) { c.PeerEndpoint = "nowhere.example:1"; }, "endpoint \"nowhere.example:1\": "},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.change(cfg);
    auto t = BringUpFarwayTunnel(cfg, std::chrono::milliseconds(1), env.logger, clock);
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(t.error().message().starts_with(c.want)) << c.name << ": " << t.error().message();
    EXPECT_EQ(engine, nullptr) << c.name;
  }
}

TEST_F(FarwayTunnelTest, UpTakesRoutesAndBlockDownUndoesEverything) {
  auto t = BringUpFarwayTunnel(config(), std::chrono::seconds(5), env.logger, clock);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->sets.size(), 1u);
  EXPECT_EQ(engine->sets[0], "private_key=" + text::hexEncode(std::string(32, 'a')) +
                                 "\npublic_key=" + text::hexEncode(std::string(32, 'b')) +
                                 "\nendpoint=192.0.2.10:51820\npersistent_keepalive_interval=25\n"
                                 "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
  EXPECT_TRUE(splitHeld());
  EXPECT_TRUE((*t)->defaultInstalled() && (*t)->ipv6Blocked());
  EXPECT_EQ((*t)->bypass(), (std::vector<std::string>{"192.0.2.10", "203.0.113.9"})) << "resolved endpoint first";
  EXPECT_TRUE(bypassVia("192.0.2.10"));
  EXPECT_TRUE(files::exists(farwayIPv6MarkerPath()));
  EXPECT_FALSE(env.net.hasRoute(std::string(farwayEgressProbeAddr) + "/32", tun())) << "probe pin removed";

  (*t)->teardown();
  EXPECT_FALSE(anySplit());
  EXPECT_FALSE(bypassVia("192.0.2.10"));
  EXPECT_FALSE(bypassVia("203.0.113.9"));
  EXPECT_FALSE(files::exists(farwayIPv6MarkerPath()));
  EXPECT_TRUE(engine->closed);
}

TEST_F(FarwayTunnelTest, FailedBringUpLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool shaken, probe, ipv6Fails;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no handshake", false, true, false, "wg: no handshake with peer within 1ms (PoP unreachable)"},
      {"no egress", true, false, false, "egress probe: no round-trip to 1.1.1.1:443 within 12s (PoP not forwarding tenant traffic?): dial tcp: i/o timeout"},
      {"no ipv6 block", true, true, true, "farway: refusing the default route because IPv6 could not be blocked"},
  };
  for (const auto& c : cases) {
    shaken = c.shaken;
    probeAnswers = c.probe;
    ipv6Fails = c.ipv6Fails;
    engine = nullptr;
    auto t = BringUpFarwayTunnel(config(), std::chrono::milliseconds(1), env.logger, clock);
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(t.error().message().starts_with(c.want)) << c.name << ": " << t.error().message();
    ASSERT_NE(engine, nullptr) << c.name;
    EXPECT_TRUE(engine->closed) << c.name;
    EXPECT_FALSE(bypassVia("192.0.2.10")) << c.name;
    EXPECT_FALSE(files::exists(farwayIPv6MarkerPath())) << c.name;
  }
}

TEST_F(FarwayTunnelTest, ReconcileFollowsHandshakeAndThrottlesReassert) {
  auto t = BringUpFarwayTunnel(config(), std::chrono::seconds(5), env.logger, clock);
  ASSERT_TRUE(t) << t.error().message();
  int base = ipv6Installs;

  ASSERT_TRUE((*t)->ReconcileDefaultRoute(false));
  EXPECT_EQ(ipv6Installs, base) << "re-assert waits 30 s";
  ASSERT_TRUE((*t)->ReconcileDefaultRoute(true));
  EXPECT_EQ(ipv6Installs, base + 1) << "taking the route back re-installs at once";

  shaken = false;
  ASSERT_TRUE((*t)->ReconcileDefaultRoute(false));
  EXPECT_FALSE(anySplit());
  EXPECT_FALSE((*t)->ipv6Blocked());
  EXPECT_FALSE(files::exists(farwayIPv6MarkerPath()));

  shaken = true;
  ASSERT_TRUE((*t)->ReconcileDefaultRoute(false));
  EXPECT_TRUE(splitHeld());

  ipv6Fails = true;
  auto st = (*t)->ReconcileDefaultRoute(true);
  ASSERT_FALSE(st);
  EXPECT_FALSE(anySplit()) << "no default route without the IPv6 block";
  (*t)->teardown();
}

TEST(FarwayTunnelText, HandshakeAge) {
  TimePoint now{std::chrono::seconds(1'000'000)};
  struct Case {
    std::string text;
    bool established, fresh;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {"public_key=ab\nlast_handshake_time_sec=0\n", false, false},
      {" last_handshake_time_sec= 999900 \n", true, true},
      {"last_handshake_time_sec=999850\n", true, false},  // exactly 150 s old
      {"last_handshake_time_sec=x\nlast_handshake_time_sec=999990\n", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handshakeEstablished(c.text), c.established) << c.text;
    EXPECT_EQ(handshakeFresh(c.text, now, farwayHandshakeFresh), c.fresh) << c.text;
  }
}

}  // namespace
}  // namespace torvane::wg
