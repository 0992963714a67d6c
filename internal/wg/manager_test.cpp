#include "internal/wg/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::wg {
namespace {

using testenv::FakeEnv;

// RFC 7748's first test key pair, in the base64 form keys cross the agent's interfaces in.
constexpr const char* kPriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kPub = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

TEST(Keys, PublicKeyOfAPrivateKey) {
  EXPECT_EQ(*PrivateKeyPublicKey(kPriv), kPub);
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {"not base64!", "parse private key: failed to parse base64-encoded key: "},
      {"AAAA", "parse private key: incorrect key size: 3"},
      {"", "parse private key: incorrect key size: 0"},
  };
  for (const auto& c : cases) {
    auto r = PrivateKeyPublicKey(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
}

TEST(NewManagerDualStack, ConstructionFailures) {
  struct Case {
    const char* key;
    const char* cidr;
    const char* cidr6;
    const char* err;  // nullptr: succeeds
  };
  const Case cases[] = {
      {kPriv, "10.99.0.2/24", "", nullptr},
      {kPriv, "10.99.0.2/24", "   ", nullptr},
      {kPriv, "10.99.0.2/24", " fd99::2/64 ", nullptr},
      {"bad", "10.99.0.2/24", "", "parse private key: "},
      {kPriv, "10.99.0.2", "", "parse address CIDR: invalid CIDR address: 10.99.0.2"},
      {kPriv, "10.99.0.2/24", "10.0.0.2/24", "parse IPv6 address CIDR: address is not IPv6"},
      {kPriv, "10.99.0.2/24", "::ffff:10.0.0.2/120", "parse IPv6 address CIDR: address is not IPv6"},
      {kPriv, "10.99.0.2/24", "fd99::2", "parse IPv6 address CIDR: invalid CIDR address: fd99::2"},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    auto m = NewManagerDualStack("tvn0", c.key, c.cidr, c.cidr6, 0, env.logger);
    if (c.err == nullptr) {
      ASSERT_TRUE(m) << c.cidr6 << ": " << m.error().message();
      EXPECT_EQ((*m)->GetPublicKey(), kPub);
      continue;
    }
    ASSERT_FALSE(m) << c.cidr << " " << c.cidr6;
    EXPECT_TRUE(m.error().message().starts_with(c.err)) << m.error().message();
    if (std::string_view(c.err).starts_with("parse IPv6")) {
      EXPECT_TRUE(env.client->closed());
    }
  }
}

TEST(NewManagerDualStack, EmptyKeyGeneratesOne) {
  FakeEnv env;
  auto m = NewManagerDualStack("tvn0", "", "10.99.0.2/24", "", 0, env.logger);
  ASSERT_TRUE(m);
  EXPECT_TRUE(env.lines->contains("GENERATING NEW WIREGUARD KEY"));
  EXPECT_TRUE(env.lines->contains("new key generated public_key="));
  EXPECT_EQ(*PrivateKeyPublicKey((*m)->GetPrivateKey()), (*m)->GetPublicKey());
  EXPECT_FALSE(env.lines->contains((*m)->GetPrivateKey()));
}

TEST(ManagerSetup, ConfigurationClientPath) {
  FakeEnv env;
  auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "fd99::2/64", 0, env.logger);
  ASSERT_TRUE(m);
  auto& mgr = **m;
  EXPECT_EQ(mgr.ListenPort(), 0);
  ASSERT_TRUE(mgr.Setup());
  EXPECT_EQ(mgr.ListenPort(), 40000);
  EXPECT_EQ(*mgr.ReserveListenPort(), 40000) << "chosen once for the Manager's life";
  EXPECT_EQ(mgr.InterfaceName(), "tvn0");

  auto dev = env.client->device("tvn0");
  ASSERT_TRUE(dev);
  EXPECT_EQ(keyString(dev->privateKey), kPriv);
  EXPECT_EQ(dev->listenPort, 40000);
  uint32_t idx = env.ifindex("tvn0");
  EXPECT_EQ(env.net.addresses(idx).size(), 2u);
  EXPECT_EQ(env.net.mtu(idx), 1280u);
  EXPECT_TRUE(env.net.isUp(idx));
  EXPECT_TRUE(env.lines->contains("wireguard interface configured iface=tvn0"));
  EXPECT_FALSE(env.lines->contains("configuring wireguard device directly"));
}

TEST(ManagerSetup, DirectPathWritesKeyAndPortIntoTheEngine) {
  FakeEnv env;
  env.configPipe = false;
  auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 51820, env.logger);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->Setup());
  EXPECT_TRUE(env.lines->contains("UAPI listener not available (requires SYSTEM privileges), external wg tools won't work"));
  EXPECT_TRUE(env.lines->contains("configuring wireguard device directly (no UAPI)"));
  auto bodies = env.devices["tvn0"]->setBodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto hex = text::hexEncode(std::span<const uint8_t>(*parseKey(kPriv)));
  EXPECT_EQ(bodies[0], "private_key=" + hex + "\nlisten_port=51820\n");
  EXPECT_EQ((*m)->ListenPort(), 51820);
  EXPECT_EQ(env.client->configureCalls(), 0);
  EXPECT_FALSE(env.lines->contains(hex)) << "the configuration text is never logged";
}

TEST(ManagerSetup, FailuresAndClose) {
  {
    FakeEnv env;
    ScopedOverride noEngine(startEngineHook, [](const std::string&, const platform::WgEngineOptions&)
                                                 -> Result<std::unique_ptr<platform::WgEngine>> { return fail("no tun"); });
    auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
    auto st = (*m)->Setup();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "start embedded wireguard device: create TUN device: no tun");
    EXPECT_TRUE((*m)->Close());
  }
  {
    FakeEnv env;
    auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
    ASSERT_TRUE((*m)->Setup());
    ASSERT_TRUE((*m)->SyncPeers({{kPub, PeerConfig{kPub, "198.51.100.1:51820", {"0.0.0.0/0"}, 0}}}));
    EXPECT_TRUE(routeStateSnapshot().exitRoutesInstalled);
    ASSERT_TRUE((*m)->Close());
    EXPECT_TRUE(env.client->closed());
    EXPECT_FALSE(routeStateSnapshot().exitRoutesInstalled);
    EXPECT_EQ(env.net.countRoutes("198.51.100.1/32"), 0);
    EXPECT_TRUE((*m)->Close()) << "a second Close does nothing";
  }
}

// Engines as FakeEnv starts them, each recording its start and whether it was stopped, so
// that an engine gone with its device can still be asked about.
struct EngineLog {
  struct Entry {
    std::string iface;
    std::atomic<bool> stopped{false};
  };
  Mutex mu;
  std::vector<std::shared_ptr<Entry>> started GUARDED_BY(mu);

  class Engine final : public platform::WgEngine {
   public:
    Engine(std::unique_ptr<platform::WgEngine> in, std::shared_ptr<Entry> e) : in_(std::move(in)), e_(std::move(e)) {}
    ~Engine() override { e_->stopped = true; }
    std::string name() const override { return in_->name(); }
    Status ipcSet(std::string_view body) override { return in_->ipcSet(body); }
    Result<std::string> ipcGet() override { return in_->ipcGet(); }
    Status bindUpdate() override { return in_->bindUpdate(); }
    Status sendRawUDP(std::span<const uint8_t> p, const AddrPort& t) override { return in_->sendRawUDP(p, t); }
    Status close() override {
      e_->stopped = true;
      return in_->close();
    }
    std::optional<int> exited() override { return in_->exited(); }

   private:
    std::unique_ptr<platform::WgEngine> in_;
    std::shared_ptr<Entry> e_;
  };

  std::vector<std::shared_ptr<Entry>> snapshot() {
    MutexLock lock(mu);
    return started;
  }
};

// An engine started ahead of its Manager is the one the Manager's Setup uses when it was
// started for the Manager's interface; otherwise it is stopped, and nothing is left running.
TEST(ManagerEarlyDevice, TakenByItsInterfaceOnlyAndNeverLeftRunning) {
  struct Case {
    std::string name;
    std::string earlyIface;  // empty: no early start
    std::string earlyCIDR;
    bool setup;              // false: the run ends before Setup
    std::vector<std::string> starts;
    std::vector<bool> stoppedAfterSetup;  // per start, when Setup ran
  };
  const std::vector<Case> cases = {
      {"no early start", "", "", true, {"tvn0"}, {false}},
      {"early start for the interface", "tvn0", "10.99.0.2/24", true, {"tvn0"}, {false}},
      {"early start for another interface", "tvn9", "10.99.0.2/24", true, {"tvn9", "tvn0"}, {true, false}},
      {"early start for another address", "tvn0", "10.99.0.3/24", true, {"tvn0", "tvn0"}, {true, false}},
      {"early start for another network", "tvn0", "10.99.0.2/16", true, {"tvn0", "tvn0"}, {true, false}},
      {"run ends before Setup", "tvn0", "10.99.0.2/24", false, {"tvn0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    EngineLog engines;
    auto inner = startEngineHook;
    ScopedOverride counting(startEngineHook,
                            [&](const std::string& iface,
                                const platform::WgEngineOptions& o) -> Result<std::unique_ptr<platform::WgEngine>> {
                              auto e = inner(iface, o);
                              if (!e) return e;
                              auto entry = std::make_shared<EngineLog::Entry>();
                              entry->iface = iface;
                              MutexLock lock(engines.mu);
                              engines.started.push_back(entry);
                              return std::unique_ptr<platform::WgEngine>(
                                  std::make_unique<EngineLog::Engine>(std::move(*e), entry));
                            });
    {
      auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
      ASSERT_TRUE(m);
      if (!c.earlyIface.empty()) (*m)->UseEarlyDevice(EarlyDevice::Start(c.earlyIface, c.earlyCIDR, env.logger));
      if (c.setup) {
        ASSERT_TRUE((*m)->Setup());
        EXPECT_EQ(keyString(env.client->device("tvn0")->privateKey), kPriv);
        const uint32_t idx = env.ifindex("tvn0");
        ASSERT_EQ(env.net.addresses(idx).size(), 1u);
        EXPECT_EQ(env.net.addresses(idx)[0].str(), "10.99.0.2/24");
        EXPECT_EQ(env.net.mtu(idx), 1280u);
        // Setup has taken or joined every start, so the list is complete here.
        auto started = engines.snapshot();
        ASSERT_EQ(started.size(), c.stoppedAfterSetup.size());
        for (size_t i = 0; i < started.size(); ++i) {
          EXPECT_EQ(started[i]->stopped.load(), c.stoppedAfterSetup[i]) << started[i]->iface;
        }
        (void)(*m)->Close();
      }
    }
    std::vector<std::string> ifaces;
    for (const auto& e : engines.snapshot()) {
      ifaces.push_back(e->iface);
      EXPECT_TRUE(e->stopped.load()) << e->iface << " left running";
    }
    EXPECT_EQ(ifaces, c.starts);
  }
}

// The early start's failure is Setup's, worded as a start of its own would have been.
TEST(ManagerEarlyDevice, FailedEarlyStartFailsSetup) {
  FakeEnv env;
  ScopedOverride noEngine(startEngineHook, [](const std::string&, const platform::WgEngineOptions&)
                                               -> Result<std::unique_ptr<platform::WgEngine>> { return fail("no tun"); });
  auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
  ASSERT_TRUE(m);
  EXPECT_EQ(EarlyDevice::Start("tvn0", "10.99.0.2", env.logger), nullptr) << "no address, no early start";
  auto early = EarlyDevice::Start("tvn0", "10.99.0.2/24", env.logger);
  (*m)->UseEarlyDevice(early);
  auto st = (*m)->Setup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start embedded wireguard device: create TUN device: no tun");
  auto again = early->Take();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "early device already taken");
}

TEST(ManagerBypass, ListsAndRefresh) {
  FakeEnv env;
  auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
  auto& mgr = **m;
  mgr.SetControlPlaneIPs({"203.0.113.10"});
  mgr.SetExtraBypassIPs({"203.0.113.20", "2001:db8::5"});
  auto cps = mgr.GetControlPlaneIPs();
  cps.push_back("changed");
  EXPECT_EQ(mgr.GetControlPlaneIPs().size(), 1u) << "a copy is handed out";
  ASSERT_TRUE(mgr.Setup());
  ASSERT_TRUE(mgr.SyncPeers({{kPub, PeerConfig{kPub, "198.51.100.1:51820", {"0.0.0.0/0"}, 0}}}));
  for (const char* ip : {"198.51.100.1/32", "203.0.113.10/32", "203.0.113.20/32"}) {
    EXPECT_EQ(env.net.countRoutes(ip), 1) << ip;
  }

  uint32_t wifi = env.net.addInterface("wlan0");
  env.net.addSystemRoute({*platform::Prefix::parse("0.0.0.0/0"), *platform::Addr::parse("10.1.1.1"), wifi, 1});
  mgr.RefreshBypassRoutes();
  for (const char* ip : {"198.51.100.1/32", "203.0.113.10/32", "203.0.113.20/32"}) {
    EXPECT_TRUE(env.net.hasRoute(ip, wifi, "10.1.1.1")) << ip;
  }
  mgr.UpdateControlPlaneBypassRoutes({"203.0.113.11"});
  EXPECT_EQ(mgr.GetControlPlaneIPs(), (std::vector<std::string>{"203.0.113.11"}));
  EXPECT_EQ(env.net.countRoutes("203.0.113.10/32"), 0);
  EXPECT_TRUE(env.net.hasRoute("203.0.113.11/32", wifi, "10.1.1.1"));
  EXPECT_EQ(*mgr.PrepareSTUNRoutes({"192.0.2.3:3478"}), "");
}

TEST(Device, AdapterGuidAndLogLevels) {
  EXPECT_EQ(adapterGUID("tvn0"), adapterGUID("tvn0"));
  EXPECT_NE(adapterGUID("tvn0"), adapterGUID("tvn1"));
  std::array<uint8_t, 16> g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(adapterGUIDString(g), "{03020100-0504-0706-0809-0A0B0C0D0E0F}");
  // SHA-256("Torvane wintun adapter v1: tvn0"), first 16 bytes.
  EXPECT_EQ(text::hexEncode(std::span<const uint8_t>(adapterGUID("tvn0"))),
            "3ae1cc8c06abb41da2f0524c31a85738");

  struct Case {
    int level;
    const char* want;
  };
  for (auto c : {Case{log::kDebug, "verbose"}, Case{log::kInfo, "error"}, Case{log::kWarn, "error"},
                 Case{log::kError, "silent"}, Case{log::kFatal, "silent"}}) {
    EXPECT_EQ(mapDeviceLogLevel(std::make_shared<log::Logger>(c.level, std::make_shared<log::MemoryWriter>())), c.want);
  }
  EXPECT_EQ(mapDeviceLogLevel(nullptr), "error");
  EXPECT_FALSE(defaultInterfaceExists(""));
}

}  // namespace
}  // namespace torvane::wg
