// The session's DNS work: drift episodes and their repair, the resolver policy's refresh
// against the development control plane, its delay, and the proxy's upstream order.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "internal/daemon/pipe_fixture.hpp"
#include "internal/daemon/test_support.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::FakeDNSProxy;

// Answers each verification with the next scripted state ("verified" once they run out).
class DriftingDNSManager final : public DNSManager {
 public:
  std::mutex mu;
  std::deque<std::string> states;
  std::vector<std::string> verified;  // the servers it was asked about
  std::vector<std::string> set;

  int setFailures = 0;  // this many SetExitDNS calls fail before they work again

  Status SetExitDNS(const resolver::ServerAddress& server) override {
    std::lock_guard l(mu);
    set.push_back(server.given);
    if (setFailures > 0) {
      --setFailures;
      return fail("add NRPT catch-all rule: /etc/resolv.conf: read-only file system");
    }
    return ok();
  }
  Status ClearExitDNS() override { return ok(); }
  ResolverVerification VerifyResolver(const std::string& expected) override {
    std::lock_guard l(mu);
    verified.push_back(expected);
    std::string state = "verified";
    if (!states.empty()) {
      state = states.front();
      states.pop_front();
    }
    if (state == "drift") return {state, "Torvane NRPT catch-all rule is missing", {"server=8.8.8.8", "comment="}};
    return {state, "", {}};
  }
  std::vector<std::string> DetectConflictingResolvers() override { return {}; }
  void FlushCache() override {}
  void SetTunnelInterface(const std::string&) override {}
  Status ClearHostRecords() override { return ok(); }
};

api::PeerConfig gateway(std::string id, uint8_t key, std::string tunnel, std::string tunnel6) {
  api::PeerConfig p;
  p.ID = std::move(id);
  p.PublicKey = std::string(43, static_cast<char>('A' + key)) + "=";
  p.TunnelAddress = std::move(tunnel);
  p.TunnelIPv6 = std::move(tunnel6);
  return p;
}

class DNSLoopTest : public testing::DevcpFixture {
 protected:
  std::shared_ptr<DriftingDNSManager> steering = std::make_shared<DriftingDNSManager>();
  std::shared_ptr<testing::CallLog> proxyCalls = std::make_shared<testing::CallLog>();
  std::shared_ptr<FakeDNSProxy> proxy;
  std::shared_ptr<Runtime> rt;
  api::PeerConfig a = gateway("gw-a", 1, "10.100.0.1/32", "fd00::1");
  api::PeerConfig b = gateway("gw-b", 2, " 10.100.0.2 ", "fd00::2/128");
  api::PeerConfig c = gateway("gw-c", 3, "10.100.0.3", "not-an-address");

  void SetUp() override {
    DevcpFixture::SetUp();
    writeConfig();
    Services s = services();
    s.dnsManager = steering;
    s.newDNSProxy = [this](const std::string& upstream) {
      proxy = std::make_shared<FakeDNSProxy>(proxyCalls, upstream, true);
      return proxy;
    };
    s.newBlockPageServer = [] { return std::make_shared<testing::FakeBlockPage>(); };
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
  }

  size_t linesWith(std::string_view text) {
    return static_cast<size_t>(
        std::ranges::count_if(lines->lines(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  void connectedWith(const std::string& applied) {
    auto r = access(rt).locked();
    r.engineRunning = true;
    r.appliedDNSServer = applied;
  }
  // The configuration a run applied: the three gateways and a resolver policy.
  std::shared_ptr<const api::ConfigResponse> cachedWith(std::shared_ptr<api::DNSResolverPolicy> policy) {
    auto cfg = std::make_shared<api::ConfigResponse>();
    cfg->Peers = {a, b, c};
    cfg->DNSResolverPolicy = std::move(policy);
    access(rt).setLastAPIConfig(cfg);
    rt->SetLastConfig(cfg);
    return cfg;
  }
  // devcp on loopback and a client of it for the refresh.
  std::shared_ptr<api::Client> api;
  void connectToDevcp() {
    startDevcp({});
    auto made = api::NewClient(server->url(), {server->chain().intermediatePin}, true, server->issueAccessToken(),
                               logger);
    ASSERT_TRUE(made) << made.error().message();
    api = *made;
  }
  // A cached configuration whose required pool is gateway a's resolver, applied: the local
  // proxy runs in front of that pool.
  std::shared_ptr<const api::ConfigResponse> proxyBehindRequiredPool() {
    auto cached = cachedWith(std::make_shared<api::DNSResolverPolicy>(api::DNSResolverPolicy{true, {"10.100.0.1"}}));
    access(rt).applyDNSConfigWithForce(logger, *cached, false);
    EXPECT_TRUE(proxy) << "no proxy was started";
    return cached;
  }
  void refresh() { access(rt).refreshDNSResolverPolicy(Context::background(), *api); }
};

TEST_F(DNSLoopTest, DriftEpisodesOpenOnceAndCloseWhenVerified) {
  connectedWith("127.0.0.1");
  steering->states = {"verified", "drift", "drift", "unknown", "verified", "drift"};
  const bool want[] = {false, true, true, false, false, true};
  for (bool w : want) EXPECT_EQ(access(rt).detectDNSDrift(), w);

  EXPECT_EQ(linesWith("WARN agent: system DNS resolver drifted from applied takeover — DNS is bypassing SWG filtering "
                      "(fail-open), re-applying applied_dns_server=127.0.0.1 reason=\"Torvane NRPT catch-all rule is "
                      "missing\" details=\"server=8.8.8.8; comment=\" occurrence=1"),
            1u);
  EXPECT_EQ(linesWith("occurrence=2"), 1u) << "a new episode after the resolver matched again";
  EXPECT_EQ(linesWith("DEBU agent: system DNS resolver still drifted from applied takeover"), 1u);
  EXPECT_EQ(linesWith("system DNS resolver matches the applied takeover again applied_dns_server=127.0.0.1"), 1u)
      << "an unknown result leaves the episode open; the next verified one closes it";
  EXPECT_EQ(access(rt).locked().dnsVerification.State, "drift");
  EXPECT_EQ(steering->verified.size(), 6u);
}

TEST_F(DNSLoopTest, NoDriftCheckWithoutARunningEngineOrAnAppliedServer) {
  steering->states = {"drift", "drift"};
  connectedWith("");
  EXPECT_FALSE(access(rt).detectDNSDrift());
  {
    auto r = access(rt).locked();
    r.engineRunning = false;
    r.appliedDNSServer = "127.0.0.1";
  }
  EXPECT_FALSE(access(rt).detectDNSDrift());
  EXPECT_TRUE(steering->verified.empty());
}

TEST_F(DNSLoopTest, RepairIsConfirmedOrRetried) {
  connectedWith("10.100.0.1");
  steering->states = {"drift", "drift", "unknown", "verified", "verified"};
  ASSERT_TRUE(access(rt).detectDNSDrift());
  access(rt).confirmDNSDriftRepair();
  EXPECT_EQ(linesWith("WARN agent: system DNS resolver still drifted after re-apply, will retry "
                      "applied_dns_server=10.100.0.1"),
            1u);
  access(rt).confirmDNSDriftRepair();  // unknown: nothing
  EXPECT_EQ(linesWith("after re-apply"), 1u);
  access(rt).confirmDNSDriftRepair();
  EXPECT_EQ(linesWith("INFO agent: DNS takeover re-applied after resolver drift applied_dns_server=10.100.0.1"), 1u);
  EXPECT_FALSE(access(rt).detectDNSDrift());
  EXPECT_EQ(linesWith("matches the applied takeover again"), 0u) << "the confirmation already closed the episode";
}

TEST_F(DNSLoopTest, DriftTickRetriesARefusedRedirectionUntilItHolds) {
  connectedWith("");
  steering->setFailures = 2;
  const auto cfg = cachedWith(nullptr);
  access(rt).applyDNSConfigWithForce(logger, *cfg, false);
  EXPECT_EQ(access(rt).locked().dnsRedirectErr,
            "failed to apply DNS server 127.0.0.1: add NRPT catch-all rule: /etc/resolv.conf: read-only file system");
  EXPECT_EQ(access(rt).locked().appliedDNSServer, "");

  access(rt).checkDNSDrift();  // still refused
  EXPECT_NE(access(rt).locked().dnsRedirectErr, "");
  access(rt).checkDNSDrift();  // taken
  EXPECT_EQ(access(rt).locked().dnsRedirectErr, "");
  EXPECT_EQ(access(rt).locked().appliedDNSServer, "127.0.0.1");
  EXPECT_EQ(access(rt).locked().dnsVerification.State, "verified");
  access(rt).checkDNSDrift();  // verified: nothing to apply
  std::lock_guard l(steering->mu);
  EXPECT_EQ(steering->set, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
}

TEST_F(DNSLoopTest, NoRedirectionRetryWithoutARunningEngine) {
  connectedWith("");
  steering->setFailures = 1;
  const auto cfg = cachedWith(nullptr);
  access(rt).applyDNSConfigWithForce(logger, *cfg, false);
  access(rt).locked().engineRunning = false;
  access(rt).checkDNSDrift();
  std::lock_guard l(steering->mu);
  EXPECT_EQ(steering->set.size(), 1u);
}

TEST_F(DNSLoopTest, RefreshDelayIsShortOnlyWhileTheRequiredPoolIsEmpty) {
  struct Case {
    const char* name;
    std::optional<api::DNSResolverPolicy> policy;
    std::string deviceDNS;
    Duration want;
  } cases[] = {
      {"no policy", std::nullopt, "", 60s},
      {"required, empty", api::DNSResolverPolicy{true, {}}, "", 5s},
      {"required, empty, device server", api::DNSResolverPolicy{true, {}}, "resolver.example, 10.1.1.1", 60s},
      {"required, empty, device names no address", api::DNSResolverPolicy{true, {}}, "resolver.example", 5s},
      {"required with addresses", api::DNSResolverPolicy{true, {"10.100.0.1"}}, "", 60s},
      {"not required, empty", api::DNSResolverPolicy{false, {}}, "", 60s},
  };
  for (const auto& k : cases) {
    {
      auto r = access(rt).locked();
      r.dnsResolverPolicy = k.policy ? std::make_shared<api::DNSResolverPolicy>(*k.policy) : nullptr;
      r.devicePolicy = std::make_shared<api::DevicePolicy>();
      r.devicePolicy->DNSServers = k.deviceDNS;
    }
    EXPECT_EQ(access(rt).dnsResolverRefreshDelay(), k.want) << k.name;
  }
}

TEST_F(DNSLoopTest, UpstreamsPutFreshHandshakesFirstOnlyBehindTheLocalProxy) {
  const TimePoint at = clock.now();
  std::map<std::string, TimePoint> hs = {{b.PublicKey, at - 10s}, {c.PublicKey, at - 180s}};
  proxy = std::make_shared<FakeDNSProxy>(proxyCalls, "10.100.0.1", true);
  {
    auto r = access(rt).locked();
    r.dnsProxy = proxy;
    r.appliedDNSServer = "127.0.0.1";
  }
  access(rt).refreshDNSUpstream({a, b, c}, hs, at);
  EXPECT_EQ(proxy->upstreams,
            (std::vector<std::string>{"10.100.0.2", "fd00::2", "10.100.0.1", "fd00::1", "10.100.0.3"}))
      << "b is live; a never had a handshake and c's is exactly 180 s old";

  for (const std::string applied : {"10.100.0.1", "10.1.1.1"}) {
    proxy->upstreams = {"10.100.0.9"};
    access(rt).locked().appliedDNSServer = applied;
    access(rt).refreshDNSUpstream({a, b, c}, hs, at);
    EXPECT_EQ(proxy->upstreams, std::vector<std::string>{"10.100.0.9"}) << "applied " << applied;
  }
  {
    auto r = access(rt).locked();
    r.appliedDNSServer = "127.0.0.1";
    r.dnsProxy = nullptr;
  }
  access(rt).refreshDNSUpstream({a, b, c}, hs, at);
  EXPECT_EQ(proxy->upstreams, std::vector<std::string>{"10.100.0.9"}) << "no proxy runs";
}

TEST_F(DNSLoopTest, RefreshedPolicyIsNarrowedCachedAndApplied) {
  ASSERT_NO_FATAL_FAILURE(connectToDevcp());
  proxyBehindRequiredPool();
  ASSERT_TRUE(proxy);
  server->setOverride("GET", "/v1/agent/dns-resolvers",
                      {200, R"({"required":true,"addresses":["10.100.0.2","192.0.2.53","fd00::1"]})"});
  refresh();

  const api::DNSResolverPolicy narrowed{true, {"10.100.0.2", "fd00::1"}};
  ASSERT_TRUE(access(rt).lastAPIConfig()->DNSResolverPolicy);
  EXPECT_EQ(*access(rt).lastAPIConfig()->DNSResolverPolicy, narrowed);
  EXPECT_EQ(rt->GetLastConfig(), access(rt).lastAPIConfig()) << "both stores keep the same record";
  ASSERT_TRUE(access(rt).locked().dnsResolverPolicy);
  EXPECT_EQ(*access(rt).locked().dnsResolverPolicy, narrowed);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->upstreams, narrowed.Addresses);
  EXPECT_EQ(proxy->permitted, narrowed.Addresses);
  EXPECT_EQ(access(rt).locked().appliedDNSServer, "127.0.0.1");
  EXPECT_EQ(server->requestCount("/v1/agent/dns-resolvers"), 1u);
}

TEST_F(DNSLoopTest, AFailedRefreshKeepsThePool) {
  ASSERT_NO_FATAL_FAILURE(connectToDevcp());
  auto cached = proxyBehindRequiredPool();
  ASSERT_TRUE(proxy);
  const auto policyBefore = access(rt).locked().dnsResolverPolicy;

  server->setOverride("GET", "/v1/agent/dns-resolvers", {503, R"({"error":"unavailable"})"});
  refresh();
  EXPECT_EQ(linesWith("WARN agent: DNS resolver eligibility refresh failed; retaining last authenticated pool "
                      "error=\"DNS resolver eligibility: status 503\""),
            1u);
  EXPECT_EQ(access(rt).lastAPIConfig(), cached);
  EXPECT_EQ(access(rt).locked().dnsResolverPolicy, policyBefore);
  EXPECT_EQ(proxy->upstreams, std::vector<std::string>{"10.100.0.1"});
  EXPECT_EQ(proxy->permitted, std::vector<std::string>{"10.100.0.1"});
}

TEST_F(DNSLoopTest, AFetchThatOutlastsItsLimitKeepsThePool) {
  ASSERT_NO_FATAL_FAILURE(connectToDevcp());
  auto cached = cachedWith(std::make_shared<api::DNSResolverPolicy>(api::DNSResolverPolicy{true, {"10.100.0.1"}}));
  server->setOverride("GET", "/v1/agent/dns-resolvers",
                      {200, R"({"required":true,"addresses":["10.100.0.2"]})", "application/json", 2s});
  std::thread refreshing([&] { refresh(); });
  ASSERT_TRUE(testing::eventually([&] { return clock.pending() >= 1; })) << "the fetch set no time limit";
  clock.advance(5s);
  refreshing.join();
  EXPECT_EQ(linesWith("DNS resolver eligibility refresh failed; retaining last authenticated pool"), 1u);
  EXPECT_EQ(access(rt).lastAPIConfig(), cached);
}

TEST_F(DNSLoopTest, AConfigurationWithoutAPolicyIsNeverRefreshed) {
  ASSERT_NO_FATAL_FAILURE(connectToDevcp());
  cachedWith(nullptr);
  refresh();
  EXPECT_EQ(server->requestCount("/v1/agent/dns-resolvers"), 0u);
}

}  // namespace
}  // namespace torvane::daemon
