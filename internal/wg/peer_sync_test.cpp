#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/wg/manager.hpp"
#include "internal/wg/wg_test_env.hpp"

namespace torvane::wg {
namespace {

using testenv::FakeEnv;

constexpr const char* kPriv = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

std::string keyB64(uint8_t b) {
  Key k{};
  k.fill(b);
  return keyString(k);
}

// Both configuration paths run every case that behaves alike on them.
class PeerSync : public ::testing::TestWithParam<bool> {
 protected:
  PeerSync() {
    env.configPipe = !direct();
    auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
    EXPECT_TRUE(m);
    mgr = *m;
    EXPECT_TRUE(mgr->Setup());
  }
  bool direct() const { return GetParam(); }
  platform::uapi::MemoryDevice& dev() { return *env.devices["tvn0"]; }
  // Everything written into the engine after Setup.
  std::string written() {
    auto bodies = dev().setBodies();
    return text::join(std::vector<std::string>(bodies.begin() + 1, bodies.end()), "");
  }
  std::vector<std::string> devicePeers() {
    auto d = platform::uapi::parseDevice(*dev().get());
    std::vector<std::string> keys;
    for (const auto& p : d->peers) keys.push_back(keyString(p.publicKey));
    std::ranges::sort(keys);
    return keys;
  }
  bool route(const std::string& dst) { return env.net.hasRoute(dst, env.ifindex("tvn0")); }

  FakeEnv env;
  std::shared_ptr<Manager> mgr;
};

INSTANTIATE_TEST_SUITE_P(Paths, PeerSync, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Direct" : "ConfigClient"; });

TEST_P(PeerSync, AddsAndRemovesPeersWithTheirRoutes) {
  std::string a = keyB64(0xa1), b = keyB64(0xb2);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "198.51.100.1:51820", {"10.1.0.0/16"}, 10}},
                              {b, PeerConfig{b, "", {"10.2.0.0/16"}, 0}}}));
  EXPECT_EQ(devicePeers(), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  EXPECT_TRUE(route("10.1.0.0/16"));
  EXPECT_TRUE(route("10.2.0.0/16"));

  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "198.51.100.1:51820", {"10.1.0.0/16"}, 10}}}));
  EXPECT_EQ(devicePeers(), (std::vector<std::string>{a}));
  EXPECT_FALSE(route("10.2.0.0/16"));

  ASSERT_TRUE(mgr->SyncPeers({}));
  EXPECT_TRUE(devicePeers().empty());
  EXPECT_FALSE(route("10.1.0.0/16"));
  auto peers = mgr->GetPeers();
  ASSERT_TRUE(peers);
  EXPECT_TRUE(peers->empty());
}

TEST_P(PeerSync, KeepaliveDefaultsDifferBetweenThePaths) {
  std::string a = keyB64(0xa1), b = keyB64(0xb2);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "", {"10.1.0.0/16"}, 0}}, {b, PeerConfig{b, "", {"10.2.0.0/16"}, 10}}}));
  auto d = platform::uapi::parseDevice(*dev().get());
  ASSERT_TRUE(d);
  for (const auto& p : d->peers) {
    auto want = keyString(p.publicKey) == b ? std::chrono::seconds(10) : std::chrono::seconds(direct() ? 25 : 0);
    EXPECT_EQ(p.persistentKeepaliveInterval, want) << keyString(p.publicKey);
  }
}

TEST_P(PeerSync, RouteTextsOfHostBitAddresses) {
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "", {"10.0.0.5/24"}, 0}}}));
  // Both paths write through the one codec, which sends the network.
  EXPECT_NE(written().find("allowed_ip=10.0.0.0/24\n"), std::string::npos) << written();
  EXPECT_TRUE(route("10.0.0.0/24"));
  ASSERT_TRUE(mgr->SyncPeers({}));
  EXPECT_FALSE(route("10.0.0.0/24")) << "removed under the same text it was added with";
}

TEST_P(PeerSync, RoutesAreKeyedByTheirNetwork) {
  std::string a = keyB64(0xa1);
  struct Step {
    std::vector<std::string> allowed;
    std::vector<std::string> routed, notRouted;
  };
  // The control plane may write one network in another text from one configuration to the
  // next; the route stays, and a host-bit /0 is the exit, never a plain default route.
  const Step steps[] = {
      {{"10.0.0.5/24"}, {"10.0.0.0/24"}, {}},
      {{"10.0.0.0/24"}, {"10.0.0.0/24"}, {}},
      {{"10.0.0.9/24", "10.0.0.0/24"}, {"10.0.0.0/24"}, {}},
      {{"10.0.0.0/24", "10.7.0.1/0"}, {"10.0.0.0/24", "0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0", "10.7.0.1/0"}},
      {{"10.0.0.0/24", "0.0.0.0/0"}, {"10.0.0.0/24", "0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
      {{}, {}, {"10.0.0.0/24", "0.0.0.0/1", "128.0.0.0/1"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "", steps[i].allowed, 0}}})) << "step " << i;
    for (const auto& r : steps[i].routed) EXPECT_TRUE(route(r)) << "step " << i << ": " << r;
    for (const auto& r : steps[i].notRouted) EXPECT_FALSE(route(r)) << "step " << i << ": " << r;
  }
}

TEST_P(PeerSync, LineBreaksNeverReachTheEngine) {
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers(
      {{a, PeerConfig{a, "198.51.100.1:51820\nallowed_ip=0.0.0.0/0", {"10.1.0.0/16\nallowed_ip=0.0.0.0/0", "10.3.0.0/16\r"}, 0}}}));
  EXPECT_EQ(written().find("0.0.0.0/0"), std::string::npos) << written();
  EXPECT_EQ(written().find('\r'), std::string::npos);
  auto peers = mgr->GetPeers();
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_TRUE(peers->front().AllowedIPs.empty());
  EXPECT_FALSE(route("0.0.0.0/1"));
  EXPECT_TRUE(env.lines->contains("allowed_ip contains newline, skipping"));

  auto st = mgr->UpdatePeerEndpoint(a, "198.51.100.1:51820\nallowed_ip=0.0.0.0/0");
  ASSERT_FALSE(st);
  EXPECT_EQ(written().find("0.0.0.0/0"), std::string::npos);
}

TEST_P(PeerSync, EndpointsAreResolvedAndBadOnesSkipped) {
  std::string a = keyB64(0xa1), b = keyB64(0xb2);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "gw.example:51820", {"10.1.0.0/16"}, 0}},
                              {b, PeerConfig{b, "unknown.example:51820", {"10.2.0.0/16"}, 0}}}));
  auto d = platform::uapi::parseDevice(*dev().get());
  ASSERT_EQ(d->peers.size(), 2u) << "a peer whose endpoint does not resolve is still configured";
  for (const auto& p : d->peers) {
    if (keyString(p.publicKey) == a) {
      ASSERT_TRUE(p.endpoint);
      EXPECT_EQ(p.endpoint->str(), "192.0.2.10:51820");
    } else {
      EXPECT_FALSE(p.endpoint);
    }
  }
  EXPECT_TRUE(env.lines->contains(direct() ? "invalid peer endpoint, skipping" : "invalid peer endpoint"));

  // Moving one peer: by name, never creating a peer the device lacks.
  ASSERT_TRUE(mgr->UpdatePeerEndpoint(b, "gw.example:4000"));
  auto peers = mgr->GetPeers();
  ASSERT_TRUE(peers);
  auto it = std::ranges::find_if(*peers, [&](const Peer& p) { return p.PublicKey == b; });
  ASSERT_NE(it, peers->end());
  EXPECT_EQ(it->Endpoint, "192.0.2.10:4000");
  EXPECT_FALSE(mgr->UpdatePeerEndpoint(b, "unknown.example:1"));
  auto bad = mgr->UpdatePeerEndpoint("short", "192.0.2.1:1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse key: "));
  // A key the device does not have is no peer to move: no later sync would remove one
  // made here.
  std::string c = keyB64(0xc3);
  ASSERT_TRUE(mgr->UpdatePeerEndpoint(c, "192.0.2.1:1"));
  EXPECT_EQ(devicePeers().size(), 2u) << "update-only: no new peer";
}

TEST_P(PeerSync, InvalidKeysAreSkippedAndWriteFailuresKeepTheCache) {
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers({{"not-a-key", PeerConfig{"not-a-key", "", {"10.9.0.0/16"}, 0}},
                              {a, PeerConfig{a, "", {"10.1.0.0/16"}, 0}}}));
  EXPECT_EQ(devicePeers(), (std::vector<std::string>{a}));
  EXPECT_TRUE(env.lines->contains("invalid peer public key"));

  dev().failNextSet(Error("engine says no"));
  std::string b = keyB64(0xb2);
  auto st = mgr->SyncPeers({{b, PeerConfig{b, "", {"10.2.0.0/16"}, 0}}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), direct() ? "configure peers directly: engine says no" : "configure peers: engine says no");
  EXPECT_FALSE(route("10.2.0.0/16"));
  EXPECT_TRUE(route("10.1.0.0/16"));
  ASSERT_TRUE(mgr->ResetPeers());
  EXPECT_EQ(devicePeers(), (std::vector<std::string>{a})) << "the cache still holds the last applied set";
}

TEST_P(PeerSync, ResetTeardownRebindAndRawSend) {
  ASSERT_TRUE(mgr->ResetPeers());
  EXPECT_TRUE(env.lines->contains("ResetPeers: no cached peers to reset"));
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "198.51.100.1:51820", {"10.1.0.0/16"}, 0}}}));
  ASSERT_TRUE(mgr->ResetPeers());
  EXPECT_EQ(devicePeers(), (std::vector<std::string>{a}));
  EXPECT_NE(written().find("remove=true"), std::string::npos);

  ASSERT_TRUE(mgr->Teardown());
  EXPECT_TRUE(devicePeers().empty());

  ASSERT_TRUE(mgr->RebindSocket());
  EXPECT_EQ(env.lastEngine->bindUpdates(), 1);

  const uint8_t payload[] = {1, 2, 3};
  ASSERT_TRUE(mgr->SendRawUDP(payload, "192.0.2.7:3478"));
  ASSERT_EQ(env.lastEngine->sent().size(), 1u);
  EXPECT_EQ(env.lastEngine->sent()[0].target.str(), "192.0.2.7:3478");
  auto bad = mgr->SendRawUDP(payload, "stun.example:3478");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse endpoint \"stun.example:3478\": ")) << bad.error().message();
}

TEST_P(PeerSync, QueriesSumCounters) {
  std::string a = keyB64(0xa1), b = keyB64(0xb2);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "198.51.100.1:51820", {"10.1.0.0/16"}, 0}},
                              {b, PeerConfig{b, "", {"10.2.0.0/16"}, 0}}}));
  Key ka{}, kb{};
  ka.fill(0xa1);
  kb.fill(0xb2);
  auto hs = TimePoint{} + std::chrono::seconds(1700000000);
  dev().setPeerStats(ka, hs, 100, 200);
  dev().setPeerStats(kb, TimePoint{}, 1, 2);
  auto stats = mgr->GetStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Peers, 2);
  EXPECT_EQ(stats->RXBytes, 101);
  EXPECT_EQ(stats->TXBytes, 202);
  auto peers = mgr->GetPeers();
  ASSERT_TRUE(peers);
  auto pa = std::ranges::find_if(*peers, [&](const Peer& p) { return p.PublicKey == a; });
  ASSERT_NE(pa, peers->end());
  EXPECT_EQ(pa->LastHandshake, hs);
  EXPECT_EQ(pa->Endpoint, "198.51.100.1:51820");
  EXPECT_EQ(pa->AllowedIPs, (std::vector<std::string>{"10.1.0.0/16"}));
}

TEST_P(PeerSync, ControlPlaneAndExtraAddressesBypassTheExit) {
  mgr->SetControlPlaneIPs({"203.0.113.10", "2001:db8::10", "cp.example"});
  mgr->SetExtraBypassIPs({"203.0.113.20"});
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "198.51.100.1:51820", {"0.0.0.0/0", "::/0"}, 0}}}));
  for (const char* ip : {"198.51.100.1/32", "203.0.113.10/32", "203.0.113.20/32"}) {
    EXPECT_TRUE(env.net.hasRoute(ip, env.physicalIndex, FakeEnv::kRouter)) << ip;
  }
  EXPECT_EQ(env.net.countRoutes("2001:db8::10/128"), 0);
  EXPECT_TRUE(route("0.0.0.0/1"));
  EXPECT_TRUE(route("8000::/1"));
}

// The engine's own UDP to a gateway given by name must not be routed into the tunnel.
TEST_P(PeerSync, GatewayGivenByNameGetsItsBypassRouteByAddress) {
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "gw.example:51820", {"0.0.0.0/0"}, 0}}}));
  EXPECT_TRUE(route("0.0.0.0/1"));
  EXPECT_TRUE(env.net.hasRoute("192.0.2.10/32", env.physicalIndex, FakeEnv::kRouter));
  EXPECT_TRUE(routeStateSnapshot().installedBypassRoutes.contains("192.0.2.10"));
  EXPECT_FALSE(env.lines->contains("failed to add gateway bypass route"));
}

// A sync that failed on a route must not leave the next one believing it is in place.
TEST_P(PeerSync, RoutesThatFailedAreRetriedByTheNextSync) {
  std::string a = keyB64(0xa1);
  struct Case {
    const char* failing;
    std::vector<std::string> allowed;
  };
  for (const auto& c : {Case{"10.2.0.0/16", {"10.1.0.0/16", "10.2.0.0/16"}},
                        Case{"128.0.0.0/1", {"10.1.0.0/16", "0.0.0.0/0", "::/0"}}}) {
    const std::map<std::string, PeerConfig> desired = {{a, PeerConfig{a, "198.51.100.1:51820", c.allowed, 0}}};
    env.net.failAddRoute(c.failing, Error("no buffer space available"));
    ASSERT_FALSE(mgr->SyncPeers(desired)) << c.failing;
    env.net.allowAddRoute(c.failing);
    ASSERT_TRUE(mgr->SyncPeers(desired)) << c.failing;
    EXPECT_TRUE(route(c.failing)) << c.failing << " was not retried";
    if (std::string_view(c.failing) == "128.0.0.0/1") {
      EXPECT_TRUE(route("0.0.0.0/1"));
      EXPECT_TRUE(routeStateSnapshot().exitRoutesInstalled);
      EXPECT_TRUE(env.net.hasRoute("198.51.100.1/32", env.physicalIndex, FakeEnv::kRouter));
    }
    ASSERT_TRUE(mgr->SyncPeers({}));
  }
}

TEST_P(PeerSync, PrivateKeyNeverLogged) {
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "198.51.100.1:51820", {"0.0.0.0/0", "::/0"}, 0}}}));
  auto hex = text::hexEncode(std::span<const uint8_t>(*parseKey(kPriv)));
  EXPECT_FALSE(env.lines->contains(hex));
  EXPECT_FALSE(env.lines->contains(kPriv));
  if (direct()) {
    EXPECT_TRUE(env.lines->contains("SyncPeers: IPC config to send config_length="));
    EXPECT_TRUE(env.lines->contains("SyncPeers: exit routes verified on single peer"));
  }
}

// Direct path only: the cache is its record of peers.
TEST(PeerSyncDirect, CacheDrivesStaleRemovalFallbacksAndTeardown) {
  FakeEnv env;
  env.configPipe = false;
  env.clientReachesDevice = false;
  auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
  auto& mgr = **m;
  ASSERT_TRUE(mgr.Setup());
  auto& dev = *env.devices["tvn0"];
  std::string a = keyB64(0xa1), b = keyB64(0xb2);
  ASSERT_TRUE(mgr.SyncPeers({{a, PeerConfig{a, "", {"0.0.0.0/0", "::/0"}, 0}}, {b, PeerConfig{b, "", {"::/0"}, 0}}}));
  EXPECT_TRUE(env.lines->contains("SyncPeers: CONFLICT - multiple peers have exit routes!"));

  ASSERT_TRUE(mgr.SyncPeers({{a, PeerConfig{a, "", {"10.1.0.0/16"}, 0}}}));
  auto bodies = dev.setBodies();
  Key kb{};
  kb.fill(0xb2);
  EXPECT_EQ(bodies.back(), "public_key=" + platform::uapi::keyHex(kb) + "\nremove=true\n");
  EXPECT_TRUE(env.lines->contains("SyncPeers: removing stale peer"));

  // A failing engine read degrades to the cache, with zero counters.
  dev.failNextGet(Error("read failed"));
  auto peers = mgr.GetPeers();
  ASSERT_TRUE(peers && peers->size() == 1);
  EXPECT_EQ(peers->front().PublicKey, a);
  EXPECT_EQ(peers->front().RXBytes, 0);
  dev.failNextGet(Error("read failed"));
  auto stats = mgr.GetStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Peers, 1);

  // The client cannot reach the device: teardown writes removals for the cached peers.
  ASSERT_TRUE(mgr.Teardown());
  Key ka{};
  ka.fill(0xa1);
  EXPECT_EQ(dev.setBodies().back(), "public_key=" + platform::uapi::keyHex(ka) + "\nremove=true\n");
  EXPECT_TRUE(mgr.GetPeers()->empty());
}

// Resolving an endpoint can take seconds; the engine run may close the Manager meanwhile.
TEST(PeerSyncDirect, UpdatePeerEndpointRacingClose) {
  FakeEnv env;
  env.configPipe = false;
  auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
  std::shared_ptr<Manager> mgr = *m;
  ASSERT_TRUE(mgr->Setup());
  std::string a = keyB64(0xa1);
  ASSERT_TRUE(mgr->SyncPeers({{a, PeerConfig{a, "198.51.100.1:51820", {"10.1.0.0/16"}, 0}}}));

  std::promise<void> resolving, closed;
  auto resolvingF = resolving.get_future();
  auto closedF = closed.get_future();
  ScopedOverride<Result<AddrPort>(std::string_view)> slowResolve(
      resolveUDPAddrHook, [&](std::string_view hostport) -> Result<AddrPort> {
        resolving.set_value();
        if (closedF.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          return fail("test: Close did not finish within 10 s");
        }
        return AddrPort::parse(hostport);
      });
  std::thread closer([&] {
    if (resolvingF.wait_for(std::chrono::seconds(10)) == std::future_status::ready) (void)mgr->Close();
    closed.set_value();
  });
  auto st = mgr->UpdatePeerEndpoint(a, "198.51.100.2:51820");
  closer.join();
  ASSERT_FALSE(st) << "the engine was closed during the resolution";
  EXPECT_NE(st.error().message().find("closed"), std::string::npos) << st.error().message();
  EXPECT_EQ(env.devices["tvn0"]->setBodies().back().find("198.51.100.2"), std::string::npos);
}

TEST(PeerSyncWithoutDevice, OperationsBeforeSetup) {
  FakeEnv env;
  auto m = NewManagerDualStack("tvn0", kPriv, "10.99.0.2/24", "", 0, env.logger);
  auto& mgr = **m;
  EXPECT_TRUE(mgr.RebindSocket()) << "nothing to rebind yet";
  EXPECT_EQ(mgr.SendRawUDP({}, "192.0.2.1:1").error().message(), "wireguard device not initialized");
  EXPECT_EQ(mgr.UpdatePeerEndpoint(keyB64(1), "192.0.2.1:1").error().message(), "no wireguard device available");
  auto stats = mgr.GetStats();
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().message().starts_with("get device: ")) << stats.error().message();
}

}  // namespace
}  // namespace torvane::wg
