#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "internal/daemon/runtime.hpp"
#include "internal/daemon/test_support.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::CallLog;
using testing::FakeDNSProxy;
using testing::RuntimeFixture;

// Resolver steering that records what it is told and answers verifications as scripted.
class ScriptedDNSManager final : public DNSManager {
 public:
  explicit ScriptedDNSManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::mutex mu;
  std::optional<Error> setError;
  std::string verifyState = "verified";
  // Runs inside SetExitDNS before it answers.
  std::function<void()> duringSet;
  // The servers it was given, as given.
  std::vector<resolver::ServerAddress> servers;

  Status SetExitDNS(const resolver::ServerAddress& server) override {
    log_->add("dns.set(" + server.given + ")");
    if (duringSet) duringSet();
    std::lock_guard lock(mu);
    servers.push_back(server);
    if (setError) return fail(*setError);
    return ok();
  }
  Status ClearExitDNS() override {
    log_->add("dns.clear");
    return ok();
  }
  ResolverVerification VerifyResolver(const std::string& expected) override {
    log_->add("dns.verify(" + expected + ")");
    std::lock_guard lock(mu);
    return {verifyState, verifyState == "drift" ? "resolver points elsewhere" : "", {}};
  }
  std::vector<std::string> DetectConflictingResolvers() override { return {}; }
  void FlushCache() override {}
  void SetTunnelInterface(const std::string&) override {}
  Status ClearHostRecords() override { return ok(); }

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeLeakGuard final : public DNSLeakGuard {
 public:
  explicit FakeLeakGuard(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::atomic<bool> enabled{true};
  Status Enable(const std::vector<std::string>&) override { return ok(); }
  Status Disable() override {
    log_->add("guard.disable");
    enabled = false;
    return ok();
  }
  bool IsEnabled() override { return enabled; }

 private:
  std::shared_ptr<CallLog> log_;
};

// Reports the gateways the test names as unreachable.
class StatusSupervisor final : public failover::Supervisor {
 public:
  StatusSupervisor() : Supervisor(std::chrono::seconds(30), failover::DefaultFailoverThresholds()) {}
  std::set<std::string> unreachable;
  std::string localGatewayStatus(const std::string& id) override {
    return unreachable.contains(id) ? "unreachable" : "healthy";
  }
};

api::PeerConfig gateway(std::string id, std::string tunnel, std::string tunnel6 = "") {
  api::PeerConfig p;
  p.ID = std::move(id);
  p.TunnelAddress = std::move(tunnel);
  p.TunnelIPv6 = std::move(tunnel6);
  return p;
}

class DNSChoiceTest : public RuntimeFixture {
 protected:
  std::shared_ptr<CallLog> dnsCalls;
  std::shared_ptr<ScriptedDNSManager> steering;
  std::shared_ptr<FakeLeakGuard> guard;
  std::shared_ptr<FakeDNSProxy> lastProxy;
  bool proxyCanStart = true;
  std::shared_ptr<Runtime> rt;

  void SetUp() override {
    RuntimeFixture::SetUp();
    build();
  }
  // A new Runtime with new fakes: one per case of a table.
  void build() {
    dnsCalls = std::make_shared<CallLog>();
    steering = std::make_shared<ScriptedDNSManager>(dnsCalls);
    guard = std::make_shared<FakeLeakGuard>(dnsCalls);
    lastProxy = nullptr;
    proxyCanStart = true;
    Services s = services();
    s.dnsManager = steering;
    s.dnsLeakGuard = guard;
    s.newDNSProxy = [this](const std::string& upstream) {
      dnsCalls->add("proxy.new(" + upstream + ")");
      lastProxy = std::make_shared<FakeDNSProxy>(dnsCalls, upstream, proxyCanStart);
      return lastProxy;
    };
    s.newBlockPageServer = [] { return std::make_shared<testing::FakeBlockPage>(); };
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);
  }
  void apply(const api::ConfigResponse& cfg, bool force = false) {
    access(rt).applyDNSConfigWithForce(logger, cfg, force);
  }
  std::string applied() { return access(rt).locked().appliedDNSServer; }
  std::shared_ptr<DNSProxy> proxy() { return access(rt).locked().dnsProxy; }
  size_t count(std::string_view needle) {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST_F(DNSChoiceTest, ChoosesTheResolver) {
  struct Case {
    const char* name;
    std::vector<api::PeerConfig> peers;
    std::string policyServers;                          // the device policy's dns_servers
    std::optional<api::DNSResolverPolicy> resolverPolicy;
    std::string exitDNS;
    std::set<std::string> unreachable;
    bool proxyStarts;
    std::string wantApplied;
    std::vector<std::string> wantUpstreams;  // empty: no proxy runs
    std::optional<std::vector<std::string>> wantPermitted;
  };
  const auto a = gateway("gw-a", "10.100.0.1/32"), b = gateway("gw-b", "10.100.0.2");
  const Case cases[] = {
      {"device-policy server, the first IP address", {a}, "dns.example, 9.9.9.9,1.1.1.1", {}, "", {}, true, "9.9.9.9",
       {}, {}},
      {"device-policy list without an address is ignored", {a}, "dns.example", {}, "", {}, true, "127.0.0.1",
       {"10.100.0.1"}, {}},
      {"exit gateway's IPv6 resolver behind the proxy", {a}, "", {}, "fd00::7", {}, true, "127.0.0.1", {"fd00::7"}, {}},
      {"first gateway unreachable", {a, b}, "", {}, "", {"gw-a"}, true, "127.0.0.1", {"10.100.0.2"}, {}},
      {"every gateway unreachable", {a, b}, "", {}, "", {"gw-a", "gw-b"}, true, "127.0.0.1", {"10.100.0.1"}, {}},
      {"proxy cannot run", {a}, "", {}, "", {}, false, "10.100.0.1", {}, {}},
      {"required pool restricted to the gateways", {a, b}, "", api::DNSResolverPolicy{true, {"8.8.8.8", "10.100.0.2"}},
       "", {}, true, "127.0.0.1", {"10.100.0.2"}, std::vector<std::string>{"10.100.0.2"}},
      {"required pool unknown to every gateway fails closed", {a}, "", api::DNSResolverPolicy{true, {"8.8.8.8"}}, "",
       {}, true, "127.0.0.1", {}, std::vector<std::string>{}},
      {"required empty pool without a proxy still points at the local address", {a}, "",
       api::DNSResolverPolicy{true, {}}, "", {}, false, "127.0.0.1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    proxyCanStart = c.proxyStarts;
    auto sup = std::make_shared<StatusSupervisor>();
    sup->unreachable = c.unreachable;
    {
      auto r = access(rt).locked();
      r.failover = sup;
      r.exitDNSServer = c.exitDNS;
    }
    api::ConfigResponse cfg;
    cfg.Peers = c.peers;
    if (!c.policyServers.empty()) {
      cfg.DevicePolicy = std::make_shared<api::DevicePolicy>();
      cfg.DevicePolicy->DNSServers = c.policyServers;
    }
    if (c.resolverPolicy) cfg.DNSResolverPolicy = std::make_shared<api::DNSResolverPolicy>(*c.resolverPolicy);
    apply(cfg);

    EXPECT_EQ(applied(), c.wantApplied);
    EXPECT_EQ(dnsCalls->count("dns.set(" + c.wantApplied + ")"), 1u);
    {
      // The server reaches the steering with the address it names.
      std::lock_guard lock(steering->mu);
      ASSERT_EQ(steering->servers.size(), 1u);
      EXPECT_EQ(steering->servers.front().addr.str(), c.wantApplied);
    }
    auto running = std::dynamic_pointer_cast<FakeDNSProxy>(proxy());
    if (c.wantUpstreams.empty() && !(c.resolverPolicy && c.proxyStarts)) {
      EXPECT_FALSE(running);
    } else {
      ASSERT_TRUE(running);
      EXPECT_EQ(running->upstreams, c.wantUpstreams);
      EXPECT_EQ(running->permitted, c.wantPermitted);
    }
    EXPECT_EQ(rt->Snapshot().DNSVerificationState,
              c.resolverPolicy && c.resolverPolicy->Required && c.wantUpstreams.empty() ? "unknown" : "verified");
    EXPECT_EQ(rt->Snapshot().DNSRedirectError, "");
  }
}

TEST_F(DNSChoiceTest, EmptyRequiredPoolIsReportedOnceAndRestored) {
  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
  cfg.DNSResolverPolicy = std::make_shared<api::DNSResolverPolicy>(api::DNSResolverPolicy{true, {"8.8.8.8"}});
  apply(cfg);
  apply(cfg);
  EXPECT_EQ(count("filtered DNS pool is empty: no gateway has verified the required policy; failing closed until "
                  "eligibility is restored refresh_interval=5s"),
            1u);
  EXPECT_EQ(rt->Snapshot().DNSVerificationReason, "no eligible filtering DNS resolver is available");
  EXPECT_TRUE(rt->Snapshot().DNSResolverPoolUnavailable);

  cfg.DNSResolverPolicy->Addresses = {"10.100.0.1"};
  apply(cfg);
  EXPECT_TRUE(lines->contains("filtered DNS pool restored resolvers=10.100.0.1"));
  EXPECT_EQ(std::dynamic_pointer_cast<FakeDNSProxy>(proxy())->upstreams, std::vector<std::string>{"10.100.0.1"});
}

TEST_F(DNSChoiceTest, AnUnchangedChoiceIsOnlyVerifiedUnlessItDriftedOrIsForced) {
  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
  apply(cfg);
  ASSERT_EQ(dnsCalls->count("dns.set(127.0.0.1)"), 1u);

  apply(cfg);
  EXPECT_EQ(dnsCalls->count("dns.set(127.0.0.1)"), 1u) << "verified, not applied again";
  EXPECT_EQ(dnsCalls->count("dns.verify(127.0.0.1)"), 2u);

  steering->verifyState = "drift";
  apply(cfg);
  EXPECT_EQ(dnsCalls->count("dns.set(127.0.0.1)"), 2u);
  EXPECT_TRUE(lines->contains("live DNS configuration drifted despite unchanged desired state; re-applying "
                              "dns_server=127.0.0.1 reason=\"resolver points elsewhere\""));

  steering->verifyState = "verified";
  const size_t verifies = dnsCalls->count("dns.verify(127.0.0.1)");
  apply(cfg, /*force=*/true);
  EXPECT_EQ(dnsCalls->count("dns.set(127.0.0.1)"), 3u);
  EXPECT_EQ(dnsCalls->count("dns.verify(127.0.0.1)"), verifies + 1) << "only the check after the apply";
}

TEST_F(DNSChoiceTest, AStoppedProxyFallsBackToTheGatewayResolver) {
  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
  apply(cfg);
  ASSERT_EQ(applied(), "127.0.0.1");
  access(rt).stopDNSProxy();
  proxyCanStart = false;
  apply(cfg);
  EXPECT_EQ(applied(), "10.100.0.1");
  EXPECT_TRUE(lines->contains("DNS proxy failed to start; direct DNS requires an eligible gateway"));
}

TEST_F(DNSChoiceTest, SteeringEndsWhenNothingIsWanted) {
  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
  apply(cfg);
  ASSERT_EQ(applied(), "127.0.0.1");

  apply(api::ConfigResponse{});
  EXPECT_EQ(applied(), "");
  EXPECT_EQ(dnsCalls->count("dns.clear"), 1u);
  EXPECT_EQ(dnsCalls->count("proxy.stop"), 1u);
  EXPECT_FALSE(proxy());
  EXPECT_FALSE(guard->enabled);
  EXPECT_TRUE(lines->contains("DNS configuration cleared previous_dns_server=127.0.0.1"));
  EXPECT_EQ(rt->Snapshot().DNSLeakGuardState, "disabled");

  guard->enabled = true;
  apply(api::ConfigResponse{});
  EXPECT_EQ(dnsCalls->count("dns.clear"), 1u) << "nothing applied, nothing to clear";
  EXPECT_FALSE(guard->enabled) << "the leak guard is off while nothing is steered";
}

TEST_F(DNSChoiceTest, ARepeatedFailureIsLoggedOnceAtErrorLevel) {
  steering->setError = Error("access denied");
  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
  apply(cfg);
  apply(cfg);
  EXPECT_EQ(count("DNS redirection NOT applied"), 1u);
  EXPECT_EQ(count("DNS redirection still failing, will retry next poll"), 1u);
  EXPECT_EQ(applied(), "") << "the next call tries again";
  auto snap = rt->Snapshot();
  EXPECT_EQ(snap.DNSRedirectError, "failed to apply DNS server 127.0.0.1: access denied");
  EXPECT_EQ(snap.DNSVerificationState, "unknown");
  EXPECT_EQ(snap.DNSVerificationReason, "failed to apply DNS server 127.0.0.1: access denied");

  steering->setError.reset();
  apply(cfg);
  EXPECT_EQ(applied(), "127.0.0.1");
  EXPECT_EQ(rt->Snapshot().DNSRedirectError, "");
}

// Two callers at once (the engine's apply and an exit switch): the second must see what the
// first applied instead of deciding from the same stale value.
TEST_F(DNSChoiceTest, ConcurrentChoicesAreSerialised) {
  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};

  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  steering->duringSet = [&] {
    std::unique_lock lock(m);
    inside++;
    cv.notify_all();
    // Give the other caller a chance to arrive at the same point; with the choice
    // serialised it cannot, and the wait ends at its limit.
    cv.wait_for(lock, 300ms, [&] { return inside >= 2; });
  };
  auto first = std::async(std::launch::async, [&] { apply(cfg); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside >= 1; })) << "the first apply never reached the steering";
  }
  auto second = std::async(std::launch::async, [&] { apply(cfg); });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(dnsCalls->count("dns.set(127.0.0.1)"), 1u) << "the second caller only verifies what the first applied";
  EXPECT_EQ(dnsCalls->count("proxy.new(10.100.0.1)"), 1u);
  EXPECT_EQ(applied(), "127.0.0.1");
}

// A proxy whose start waits at a gate the test opens, the slow start of a real proxy.
class GatedProxy final : public DNSProxy {
 public:
  GatedProxy(std::shared_ptr<FakeDNSProxy> inner, std::shared_future<void> gate, std::promise<void>& starting)
      : inner_(std::move(inner)), gate_(std::move(gate)), starting_(starting) {}
  Status Start() override {
    starting_.set_value();
    if (gate_.wait_for(10s) != std::future_status::ready) return fail("the test never opened the gate");
    return inner_->Start();
  }
  Status Stop() override { return inner_->Stop(); }
  void SetPermittedUpstreams(const std::vector<std::string>& a) override { inner_->SetPermittedUpstreams(a); }
  void ClearPermittedUpstreams() override { inner_->ClearPermittedUpstreams(); }
  std::string Upstream() override { return inner_->Upstream(); }
  void SetUpstreams(const std::vector<std::string>& a) override { inner_->SetUpstreams(a); }
  DNSProxyDegradation Degraded() override { return inner_->Degraded(); }
  std::map<std::string, uint64_t> Counters() override { return inner_->Counters(); }

 private:
  std::shared_ptr<FakeDNSProxy> inner_;
  std::shared_future<void> gate_;
  std::promise<void>& starting_;
};

// A teardown that stops the proxy while a choice is still starting one must not miss it:
// the proxy the choice started is stopped, and none is left behind.
TEST_F(DNSChoiceTest, AStopDuringAProxyStartStopsTheNewProxy) {
  std::promise<void> open, starting;
  std::shared_future<void> gate = open.get_future().share();
  Services s = services();
  s.dnsManager = steering;
  s.dnsLeakGuard = guard;
  s.newDNSProxy = [&](const std::string& upstream) {
    return std::make_shared<GatedProxy>(std::make_shared<FakeDNSProxy>(dnsCalls, upstream, true), gate, starting);
  };
  s.newBlockPageServer = [] { return std::make_shared<testing::FakeBlockPage>(); };
  rt = NewRuntime(cfgPath, logger, tamper, s, clock);

  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
  auto choosing = std::async(std::launch::async, [&] { apply(cfg); });
  ASSERT_EQ(starting.get_future().wait_for(10s), std::future_status::ready) << "the choice never started a proxy";
  auto stopping = std::async(std::launch::async, [&] { access(rt).stopDNSProxy(); });
  // The stop has to wait for the start; give a stop that does not a moment to finish first.
  (void)testing::eventually([&] { return stopping.wait_for(0s) == std::future_status::ready; }, 300ms);
  open.set_value();
  ASSERT_EQ(choosing.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(dnsCalls->count("proxy.start"), 1u);
  EXPECT_EQ(dnsCalls->count("proxy.stop"), 1u) << "the proxy started under the stop was left running";
  EXPECT_EQ(proxy(), nullptr);
}

// A block page server whose start waits at a gate the test opens.
class GatedBlockPage final : public BlockPageServer {
 public:
  GatedBlockPage(std::shared_future<void> gate, std::promise<void>& starting) : gate_(std::move(gate)), starting_(starting) {}
  Status Start() override {
    starting_.set_value();
    if (gate_.wait_for(10s) != std::future_status::ready) return fail("the test never opened the gate");
    return ok();
  }
  Status Stop() override { return ok(); }
  void UpdateConfig(const BlockPageSettings&) override {}
  void RecordBlockNotice(const BlockNotice&) override {}
  std::optional<BlockNotice> LatestBlock() override { return std::nullopt; }

 private:
  std::shared_future<void> gate_;
  std::promise<void>& starting_;
};

// A bind may wait seconds; the status must answer meanwhile, and the service started is kept
// once its start ends.
TEST_F(DNSChoiceTest, StatusAnswersWhileAServiceStarts) {
  for (const bool gateProxy : {true, false}) {
    SCOPED_TRACE(gateProxy ? "proxy start blocked" : "block page start blocked");
    build();
    std::promise<void> open, starting;
    std::shared_future<void> gate = open.get_future().share();
    Services s = services();
    s.dnsManager = steering;
    s.dnsLeakGuard = guard;
    s.newDNSProxy = [&](const std::string& upstream) -> std::shared_ptr<DNSProxy> {
      auto inner = std::make_shared<FakeDNSProxy>(dnsCalls, upstream, true);
      if (!gateProxy) return inner;
      return std::make_shared<GatedProxy>(inner, gate, starting);
    };
    s.newBlockPageServer = [&]() -> std::shared_ptr<BlockPageServer> {
      if (gateProxy) return std::make_shared<testing::FakeBlockPage>();
      return std::make_shared<GatedBlockPage>(gate, starting);
    };
    rt = NewRuntime(cfgPath, logger, tamper, s, clock);

    api::ConfigResponse cfg;
    cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
    auto choosing = std::async(std::launch::async, [&] { apply(cfg); });
    ASSERT_EQ(starting.get_future().wait_for(10s), std::future_status::ready) << "the choice never started it";
    auto reading = std::async(std::launch::async, [&] { (void)rt->Snapshot(); });
    const bool answered = testing::eventually([&] { return reading.wait_for(0s) == std::future_status::ready; }, 5s);
    open.set_value();
    ASSERT_EQ(choosing.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answered) << "the status waited for the start";
    EXPECT_NE(proxy(), nullptr);
    EXPECT_EQ(applied(), "127.0.0.1");
  }
}

// The page's texts: the defaults until a configuration brings a block_page record, and again
// when a configuration comes without one; a record replaces all six, empty ones included.
TEST_F(DNSChoiceTest, BlockPageTexts) {
  auto page = std::make_shared<testing::FakeBlockPage>();
  Services s = services();
  s.dnsManager = steering;
  s.dnsLeakGuard = guard;
  s.newDNSProxy = [&](const std::string& upstream) { return std::make_shared<FakeDNSProxy>(dnsCalls, upstream, true); };
  s.newBlockPageServer = [page] { return page; };
  rt = NewRuntime(cfgPath, logger, tamper, s, clock);
  const BlockPageSettings defaults{"Torvane Secure Web", "Access Blocked",
                                   "This website has been blocked by your organization's content filtering policy.",
                                   "", "", true};

  api::ConfigResponse cfg;
  cfg.Peers = {gateway("gw-a", "10.100.0.1/32")};
  apply(cfg);
  ASSERT_TRUE(page->settings) << "the block page was not started";
  EXPECT_TRUE(*page->settings == defaults) << "before any block_page record: " << page->settings->Title;

  cfg.BlockPage = std::make_shared<api::BlockPageConfig>();
  cfg.BlockPage->BrandName = "Acme";
  access(rt).applyBlockPageConfig(cfg);
  EXPECT_TRUE(*page->settings == (BlockPageSettings{"Acme", "", "", "", "", false}));

  cfg.BlockPage = nullptr;
  access(rt).applyBlockPageConfig(cfg);
  EXPECT_TRUE(*page->settings == defaults) << "without a block_page record: " << page->settings->Title;
}

TEST(GatewayResolverAddress, PrefersTheIPv6TunnelAddress) {
  struct Case {
    const char* tunnel;
    const char* tunnel6;
    const char* want;
  } cases[] = {
      {"10.100.0.1/32", "fd00::1/128", "fd00::1"}, {" 10.100.0.1 ", "", "10.100.0.1"},
      {"10.100.0.1/32", "garbage", "10.100.0.1"},   {"", "", ""},
      {"nonsense", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayResolverAddress(gateway("g", c.tunnel, c.tunnel6)), c.want) << c.tunnel;
}

TEST(ResolverPolicyForPeers, KeepsOnlyTunnelAddressesOfTheGateways) {
  EXPECT_EQ(resolverPolicyForPeers(nullptr, {}), nullptr);
  api::PeerConfig viaAllowed;
  viaAllowed.AllowedIPs = {"10.100.0.9/32"};
  api::DNSResolverPolicy policy{true, {"10.100.0.1", "fd00::2", "10.100.0.9", "8.8.8.8", "10.100.0.3"}};
  auto got = resolverPolicyForPeers(&policy, {gateway("a", "10.100.0.1/32"), gateway("b", "", "fd00::2/128"),
                                              viaAllowed});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Required);
  EXPECT_EQ(got->Addresses, (std::vector<std::string>{"10.100.0.1", "fd00::2", "10.100.0.9"}));
}

// The policy's entries come from the control plane and reach the proxy's pool and, when the
// proxy cannot run, the computer's resolver settings: only exact addresses pass, canonical.
TEST(ResolverPolicyForPeers, TakesOnlyExactAddressesInCanonicalForm) {
  api::DNSResolverPolicy policy{true,
                                {"10.100.0.1/32", " 10.100.0.1", "10.100.0.1\nnameserver 192.0.2.53", "FD00::2",
                                 "::ffff:10.100.0.1", "10.100.0.7", "not-an-address", "10.100.0.1"}};
  auto got = resolverPolicyForPeers(&policy, {gateway("a", "10.100.0.1/32", "fd00::2/128")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Addresses, (std::vector<std::string>{"fd00::2", "10.100.0.1", "10.100.0.1"}));
}

}  // namespace
}  // namespace torvane::daemon
