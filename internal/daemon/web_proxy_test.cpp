#include <gtest/gtest.h>

#include "internal/daemon/test_support.hpp"
#include "internal/webproxy/steering.hpp"

namespace torvane::daemon {
namespace {

using namespace testing;

api::PeerConfig gateway(std::string id, std::string key, std::string tunnel) {
  api::PeerConfig p;
  p.ID = std::move(id);
  p.PublicKey = std::move(key);
  p.TunnelAddress = std::move(tunnel);
  return p;
}

class WebProxyControl : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    writeConfig();
    Services s = services();
    s.webProxyProbe = [this](const std::string& addr, Duration) {
      std::lock_guard lock(mu);
      probed.push_back(addr);
      return accepting.count(addr) > 0;
    };
    s.webProxyHandshakes = [this]() -> std::optional<std::map<std::string, TimePoint>> {
      std::lock_guard lock(mu);
      return handshakes;
    };
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
    cfg.Peers = {gateway("gw-1", "k1", "10.100.0.1"), gateway("gw-2", "k2", "10.100.0.2"),
                 gateway("gw-3", "k3", "10.100.0.3"), gateway("gw-4", "k4", "10.100.0.4")};
    cfg.WebProxy = std::make_shared<api::WebProxyConfig>();
    cfg.WebProxy->Enabled = true;
    cfg.WebProxy->ProxyURL = "http://proxy.corp.example:3128";
    live({"k1", "k2", "k3", "k4"});
  }
  void live(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu);
    handshakes.clear();
    for (const auto& k : keys) handshakes[k] = clock.now() - std::chrono::seconds(10);
  }
  std::vector<std::string> takeProbed() {
    std::lock_guard lock(mu);
    return std::exchange(probed, {});
  }
  ipc::StatusResult status() { return rt->Snapshot(); }
  // The section's one root, in the trust state "active".
  void activeRoot(const std::string& mode, const std::string& pem, const std::string& fingerprint,
                  int64_t generation) {
    cfg.WebProxy->TLSInspectionMode = mode;
    cfg.WebProxy->TLSInspectionTrustState = "active";
    cfg.WebProxy->TLSInspectionCA = pem;
    cfg.WebProxy->TLSInspectionCAFingerprint = fingerprint;
    cfg.WebProxy->TLSInspectionCAGeneration = generation;
  }

  std::mutex mu;
  std::vector<std::string> probed;
  std::set<std::string> accepting;
  std::map<std::string, TimePoint> handshakes;
  std::shared_ptr<Runtime> rt;
  api::ConfigResponse cfg;
};

// The proxy is always dialled on a gateway's tunnel address, whatever host the URL names,
// and only on a port a TCP listener can have.
TEST_F(WebProxyControl, ProbesOnlyGatewayTunnelAddresses) {
  struct Case {
    const char* name;
    std::string url;
    std::string want;  // the applied URL
  };
  const std::vector<Case> cases = {
      {"named host", "http://proxy.corp.example:8080", "http://10.100.0.2:8080"},
      {"loopback host", "https://127.0.0.1:3128", "https://10.100.0.2:3128"},
      {"port zero", "http://10.9.9.9:0", "http://10.100.0.2:3128"},
      {"port too large", "http://10.9.9.9:70000", "http://10.100.0.2:3128"},
      {"other scheme, no port", "socks5://proxy.corp.example", "http://10.100.0.2:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [scheme, port] = webProxySchemePort(c.url);
    accepting = {"10.100.0.2:" + std::to_string(port)};
    cfg.WebProxy->ProxyURL = c.url;
    access(rt).revertWebProxyOnTeardown();
    (void)takeProbed();
    access(rt).applyWebProxyConfig(cfg);
    for (const auto& addr : takeProbed()) {
      EXPECT_TRUE(addr.starts_with("10.100.0.1:") || addr.starts_with("10.100.0.2:")) << addr;
      EXPECT_NE(addr.substr(addr.rfind(':') + 1), "0");
    }
    EXPECT_EQ(access(rt).webProxyApplied().url, c.want);
    EXPECT_EQ(status().WebProxySteering, "applied");
  }
}

TEST_F(WebProxyControl, CandidatesAndPreference) {
  // Only the fourth accepts: three probes at most, so no proxy.
  accepting = {"10.100.0.4:3128"};
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(takeProbed(), (std::vector<std::string>{"10.100.0.1:3128", "10.100.0.2:3128", "10.100.0.3:3128"}));
  EXPECT_EQ(access(rt).webProxyApplied().url, "");

  // With inspection on, the gateways ready for it are tried first.
  cfg.WebProxy->TLSInspectionMode = "selective";
  cfg.WebProxy->TLSInspectionReadyGatewayIDs = {"gw-3"};
  accepting = {"10.100.0.3:3128"};
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(takeProbed(), std::vector<std::string>{"10.100.0.3:3128"});
  EXPECT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.3:3128");

  // Stale handshakes: no candidate, and the applied proxy is reverted.
  {
    std::lock_guard lock(mu);
    for (auto& [k, t] : handshakes) t = clock.now() - std::chrono::seconds(180);
  }
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_TRUE(takeProbed().empty());
  EXPECT_EQ(access(rt).webProxyApplied().url, "");
  EXPECT_EQ(webProxy->reverts, 1);
  EXPECT_TRUE(lines->contains("web proxy reverted: no connected gateway is accepting proxy connections"));
}

// The first configuration is applied before any handshake: the proxy it asks for is placed
// by the status tick once a gateway is connected, and only then probed.
TEST_F(WebProxyControl, AProxyAwaitingAGatewayIsPlacedOnceOneIsConnected) {
  accepting = {"10.100.0.2:3128"};
  live({});
  access(rt).setLastAPIConfig(std::make_shared<api::ConfigResponse>(cfg));
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(access(rt).webProxyApplied().url, "");
  loopState ls;
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_TRUE(takeProbed().empty()) << "probed with no gateway connected";

  live({"k2"});
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_EQ(takeProbed(), std::vector<std::string>{"10.100.0.2:3128"});
  EXPECT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.2:3128");
  EXPECT_EQ(status().WebProxySteering, "applied");

  // Placed: later ticks leave it alone.
  clock.advance(std::chrono::minutes(1));
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_TRUE(takeProbed().empty());
}

// A connected gateway whose listener refuses is probed again only after a spacing, so that
// the status tick is not held up by probes every second.
TEST_F(WebProxyControl, AwaitedPlacementIsSpacedWhileListenersRefuse) {
  accepting = {};
  live({"k1"});
  access(rt).setLastAPIConfig(std::make_shared<api::ConfigResponse>(cfg));
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(takeProbed(), std::vector<std::string>{"10.100.0.1:3128"});
  loopState ls;
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_EQ(takeProbed().size(), 1u);
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_TRUE(takeProbed().empty()) << "probed again within the spacing";
  clock.advance(std::chrono::seconds(15));
  live({"k1"});
  accepting = {"10.100.0.1:3128"};
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.1:3128");
}

TEST_F(WebProxyControl, RootFirstAndRolledBackWhenTheProxyFails) {
  activeRoot("off", "PEM-A", "sha256:aa", 1);
  accepting = {"10.100.0.1:3128"};
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(trust->applied, std::vector<std::string>{"sha256:aa"});
  EXPECT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.1:3128");
  EXPECT_EQ(status().TLSInspectionTrustState, "active");

  // Both change, and the proxy cannot be set: the new root goes, the old one is reported.
  activeRoot(cfg.WebProxy->TLSInspectionMode, "PEM-B", "sha256:bb", 2);
  accepting = {"10.100.0.2:3128"};
  live({"k2"});
  webProxy->applyError = Error("access denied");
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(trust->reverted, std::vector<std::string>{"sha256:bb"});
  EXPECT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.1:3128");
  EXPECT_EQ(access(rt).webProxyApplied().trust, "sha256:aa");
  EXPECT_EQ(status().TLSInspectionTrustState, "active");
  EXPECT_EQ(status().TLSInspectionTrustFingerprint, "sha256:aa");

  // A root the trust manager cannot install leaves the proxy as it was.
  webProxy->applyError.reset();
  trust->applyError = Error("store is read-only");
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.1:3128");
  EXPECT_EQ(status().TLSInspectionTrustState, "error");
  EXPECT_TRUE(lines->contains("cannot install SWG TLS inspection trust; proxy not changed"));
}

// The trust's record could not be written (a read-only or full state folder): the status
// tick tries it again, and the proxy that waited for it follows, without a new configuration.
TEST_F(WebProxyControl, ATrustThatFailedToInstallIsRetriedOnTheTick) {
  activeRoot("selective", "PEM-A", "sha256:aa", 1);
  accepting = {"10.100.0.1:3128"};
  access(rt).setLastAPIConfig(std::make_shared<api::ConfigResponse>(cfg));
  trust->applyError = Error("persist tenant trust ownership: open /var/lib/Torvane: read-only file system");
  access(rt).applyTLSInspectionConfig(cfg);
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(status().TLSInspectionTrustState, "error");
  EXPECT_EQ(access(rt).webProxyApplied().url, "");

  loopState ls;
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_EQ(status().TLSInspectionTrustState, "error") << "still read-only";
  trust->applyError.reset();
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_EQ(status().TLSInspectionTrustState, "error") << "tried again only after the spacing";
  clock.advance(std::chrono::seconds(15));
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_EQ(status().TLSInspectionTrustState, "active");
  EXPECT_EQ(status().TLSInspectionTrustFingerprint, "sha256:aa");
  EXPECT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.1:3128");
  EXPECT_EQ(status().WebProxySteering, "applied");

  // Installed: later ticks leave it alone.
  const size_t applies = trust->applied.size();
  clock.advance(std::chrono::minutes(1));
  access(rt).placeAwaitedWebProxy(ls);
  EXPECT_EQ(trust->applied.size(), applies);
}

// Removing every managed root leaves a status that names none of them, and nothing still to
// remove; a failed removal names none either.
TEST_F(WebProxyControl, ClearingTheTrustReportsNoRoot) {
  activeRoot("off", "PEM-A", "sha256:aa", 1);
  accepting = {"10.100.0.1:3128"};
  access(rt).applyWebProxyConfig(cfg);
  // Rotated: the old root is still to remove when the session ends.
  activeRoot(cfg.WebProxy->TLSInspectionMode, "PEM-B", "sha256:bb", 2);
  access(rt).applyWebProxyConfig(cfg);
  ASSERT_EQ(access(rt).webProxyApplied().pendingRevert, "sha256:aa");
  ASSERT_EQ(status().TLSInspectionTrustFingerprint, "sha256:bb");

  trust->clearError = Error("remove tenant trust root: access denied");
  access(rt).revertWebProxyOnTeardown();
  EXPECT_EQ(status().TLSInspectionTrustState, "error");
  EXPECT_EQ(status().TLSInspectionTrustError, "remove tenant trust root: access denied");
  EXPECT_EQ(status().TLSInspectionTrustFingerprint, "");
  EXPECT_EQ(status().TLSInspectionTrustGeneration, 0);

  trust->clearError.reset();
  access(rt).revertWebProxyOnTeardown();
  EXPECT_EQ(status().TLSInspectionTrustState, "disabled");
  EXPECT_EQ(status().TLSInspectionTrustError, "");
  EXPECT_EQ(status().TLSInspectionTrustFingerprint, "");
  EXPECT_EQ(status().TLSInspectionTrustGeneration, 0);
  const WebProxyState::Applied after = access(rt).webProxyApplied();
  EXPECT_EQ(after.pendingRevert, "");
  EXPECT_EQ(after.trust, "");
  EXPECT_EQ(after.trustGeneration, 0);
  EXPECT_TRUE(lines->contains("SWG TLS inspection trust removed reason=teardown"));
}

TEST_F(WebProxyControl, UnsupportedSteeringIsReportedOnce) {
  accepting = {"10.100.0.1:3128"};
  webProxy->applyError = webproxy::ErrWebProxyUnsupported;
  access(rt).applyWebProxyConfig(cfg);
  access(rt).applyWebProxyConfig(cfg);
  EXPECT_EQ(status().WebProxySteering, "unsupported");
  const auto all = lines->lines();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) {
                            return l.find("SWG explicit proxy cannot steer on this platform") != std::string::npos;
                          }),
            1);
}

TEST_F(WebProxyControl, TeardownRevertsAndClearsTrust) {
  accepting = {"10.100.0.1:3128"};
  access(rt).applyWebProxyConfig(cfg);
  ASSERT_EQ(access(rt).webProxyApplied().url, "http://10.100.0.1:3128");
  access(rt).revertWebProxyOnTeardown();
  EXPECT_EQ(webProxy->reverts, 1);
  EXPECT_EQ(access(rt).webProxyApplied().url, "");
  EXPECT_EQ(status().WebProxySteering, "");
  EXPECT_EQ(calls->count("trust.clear"), 1u);
}

}  // namespace
}  // namespace torvane::daemon
