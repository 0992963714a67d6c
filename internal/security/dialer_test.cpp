#include "internal/security/dialer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/base/hooks.hpp"
#include "internal/security/dnsfake_testutil.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::security {
namespace {

// Every test uses host names of its own: the store lives as long as the process.
std::string uniqueHost(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(++n) + ".test";
}

struct Logged {
  std::shared_ptr<log::MemoryWriter> mem = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, mem);
};

// A base dial that connects nothing: it answers from a table of address -> remote IP (or
// failure) and records what it was asked, with each attempt's deadline.
struct FakeDial {
  std::map<std::string, std::string> answers;  // "host:port" -> remote IP; absent: fails
  std::vector<std::string> asked;
  std::vector<std::optional<TimePoint>> deadlines;
  std::mutex mu;

  DialFunc func() {
    return [this](const Context& ctx, const std::string&, const std::string& addr) -> Result<platform::TcpConn> {
      std::lock_guard lk(mu);
      asked.push_back(addr);
      deadlines.push_back(ctx.deadline());
      auto it = answers.find(addr);
      if (it == answers.end()) return failf("dial tcp {}: connect: connection refused", addr);
      return platform::TcpConn(platform::kInvalidSocket, it->second, 443);
    };
  }
};

TEST(IsLoopbackPeer, LoopbackAndUnspecifiedOnly) {
  struct Case {
    const char* addr;
    bool want;
  } const cases[] = {
      {"127.0.0.1:443", true}, {"127.9.8.7:1", true}, {"[::1]:443", true}, {"0.0.0.0:443", true},
      {"[::]:443", true},      {"[::ffff:127.0.0.1]:443", true}, {"10.0.0.1:443", false},
      {"[fe80::1]:443", false}, {"192.0.2.1", false}, {"not-an-ip:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackPeer(c.addr), c.want) << c.addr;
}

TEST(PrimaryDialContext, HalfTheTimeLeftAtMostFiveSeconds) {
  EXPECT_EQ(primaryDialBudgetFor(Context::background()), primaryDialBudget);
  // Not "near" and "far": Windows' headers define both as empty macros.
  auto [later, c1] = withTimeout(Context::background(), std::chrono::seconds(60));
  EXPECT_EQ(primaryDialBudgetFor(later), primaryDialBudget);
  auto [soon, c2] = withTimeout(Context::background(), std::chrono::seconds(4));
  Duration b = primaryDialBudgetFor(soon);
  EXPECT_LE(b, std::chrono::seconds(2));
  EXPECT_GT(b, std::chrono::seconds(1));
  c1();
  c2();
}

TEST(DNSCache, PutIgnoresEmptyListsAndGetNeedsAddresses) {
  auto cache = newProcessDNSCache(nullptr);
  const std::string host = uniqueHost("store");
  EXPECT_FALSE(cache.get(host).second);
  cache.put(host, {"127.0.0.5"});
  cache.put(host, {});
  EXPECT_EQ(cache.get(host).first, std::vector<std::string>{"127.0.0.5"});
  cache.put(host, {"127.0.0.6", "127.0.0.7"});
  EXPECT_EQ(cache.get(host).first, (std::vector<std::string>{"127.0.0.6", "127.0.0.7"}));
}

class DialContextTest : public ::testing::Test {
 protected:
  // Only 127.0.0.1 counts as local here, so other loopback addresses stand in for real ones.
  ScopedOverride<bool(const std::string&)> loop_{isLoopbackPeerHook,
                                                 [](const std::string& a) { return a.starts_with("127.0.0.1:"); }};
  testing::DNSFake dns_{{}};
  ScopedOverride<std::vector<std::string>()> resolvers_{
      publicResolversHook, [this] { return std::vector<std::string>{dns_.addr()}; }};
  Logged log_;
  dnsCache cache_ = newProcessDNSCache(log_.logger);
  FakeDial base_;
};

TEST_F(DialContextTest, IPLiteralGoesStraightToTheBaseDial) {
  base_.answers["127.0.0.1:443"] = "127.0.0.1";
  auto dial = cache_.dialContext(base_.func());
  auto conn = dial(Context::background(), "tcp", "127.0.0.1:443");
  ASSERT_TRUE(conn);  // not refused although loopback: literals are the caller's choice
  EXPECT_EQ(base_.asked, std::vector<std::string>{"127.0.0.1:443"});
  EXPECT_FALSE(cache_.get("127.0.0.1").second);
  EXPECT_EQ(dns_.questions(), 0u);
}

TEST_F(DialContextTest, SuccessfulDialIsRememberedAndServesLaterFailures) {
  const std::string host = uniqueHost("remember");
  base_.answers[host + ":443"] = "127.0.0.8";
  auto dial = cache_.dialContext(base_.func());
  ASSERT_TRUE(dial(Context::background(), "tcp", host + ":443"));
  EXPECT_EQ(cache_.get(host).first, std::vector<std::string>{"127.0.0.8"});

  // Name resolution now fails; the remembered address still connects.
  base_.answers.erase(host + ":443");
  base_.answers["127.0.0.8:443"] = "127.0.0.8";
  auto conn = dial(Context::background(), "tcp", host + ":443");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remoteIP(), "127.0.0.8");
  EXPECT_TRUE(log_.mem->contains("primary dial failed, trying cached IPs"));
  EXPECT_EQ(dns_.questions(), 0u);
}

TEST_F(DialContextTest, LocalAnswerIsRefusedAndReported) {
  const std::string host = uniqueHost("local");
  base_.answers[host + ":443"] = "127.0.0.1";
  auto dial = cache_.dialContext(base_.func());
  auto conn = dial(Context::background(), "tcp", host + ":443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "hostname \"" + host + "\" resolved to local address 127.0.0.1:443");
  EXPECT_TRUE(log_.mem->contains("rejecting local control-plane resolution"));
  EXPECT_FALSE(cache_.get(host).second);
  EXPECT_EQ(dns_.questions(), 2u);  // A and AAAA, both unanswered
}

TEST_F(DialContextTest, FallbacksRunInOrderAndBypassFillsTheStore) {
  const std::string host = uniqueHost("order");
  testing::DNSFake named(std::map<std::string, std::vector<std::string>>{{host, {"127.0.0.21", "127.0.0.22", "::1"}}});
  ScopedOverride two(publicResolversHook,
                     [&] { return std::vector<std::string>{dns_.addr(), named.addr()}; });  // first knows nothing
  cache_.put(host, {"127.0.0.11", "127.0.0.12"});
  base_.answers["127.0.0.22:443"] = "127.0.0.22";
  auto dial = cache_.dialContext(base_.func());
  auto conn = dial(Context::background(), "tcp", host + ":443");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remoteIP(), "127.0.0.22");
  EXPECT_EQ(base_.asked, (std::vector<std::string>{host + ":443", "127.0.0.11:443", "127.0.0.12:443",
                                                   "127.0.0.21:443", "127.0.0.22:443"}));
  // The rescue stored every address the resolver gave, in its order.
  EXPECT_EQ(cache_.get(host).first, (std::vector<std::string>{"127.0.0.21", "127.0.0.22", "::1"}));
  EXPECT_TRUE(log_.mem->contains("DNS bypass resolved via public resolver"));
  EXPECT_TRUE(log_.mem->contains("trying bypass-resolved IPs"));

  // Next failure tries all of them before asking again.
  base_.asked.clear();
  size_t before = named.questions();
  base_.answers["[::1]:443"] = "::1";
  base_.answers.erase("127.0.0.22:443");
  ASSERT_TRUE(dial(Context::background(), "tcp", host + ":443"));
  EXPECT_EQ(base_.asked,
            (std::vector<std::string>{host + ":443", "127.0.0.21:443", "127.0.0.22:443", "[::1]:443"}));
  EXPECT_EQ(named.questions(), before);
}

TEST_F(DialContextTest, NothingWorksReturnsTheFirstError) {
  const std::string host = uniqueHost("nothing");
  cache_.put(host, {"127.0.0.31"});
  auto dial = cache_.dialContext(base_.func());
  auto conn = dial(Context::background(), "tcp", host + ":443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + host + ":443: connect: connection refused");
}

TEST_F(DialContextTest, EveryDialIsBoundByTheCallersContext) {
  const std::string host = uniqueHost("bounded");
  cache_.put(host, {"127.0.0.41", "127.0.0.42"});
  auto dial = cache_.dialContext(base_.func());
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(3));
  ASSERT_FALSE(dial(ctx, "tcp", host + ":443"));
  ASSERT_EQ(base_.deadlines.size(), 3u);
  for (const auto& d : base_.deadlines) {
    ASSERT_TRUE(d);
    EXPECT_LE(*d, *ctx.deadline());  // never a fresh 10 s past the caller's end
  }
  EXPECT_LE(*base_.deadlines[0], *ctx.deadline() - std::chrono::milliseconds(1400));  // half of 3 s

  // An ended context stops the fallbacks altogether.
  cancel();
  base_.asked.clear();
  ASSERT_FALSE(dial(ctx, "tcp", host + ":443"));
  EXPECT_EQ(base_.asked.size(), 1u);
}

// The whole path over real TLS: the system resolver says local, the public resolver rescues.
TEST(DialerOverTLS, PublicResolverRescuesALocalAnswer) {
  const std::string host = uniqueHost("cp");
  devcp::Options o;
  o.dnsNames = {host};
  auto srv = devcp::Server::Start(o);
  ASSERT_TRUE(srv) << srv.error().message();
  ScopedOverride roots(rootCAsPEMHook, [pem = (*srv)->chain().rootPEM] { return pem; });
  ScopedOverride lookup(lookupHostHook, [](const Context&, const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  });
  testing::DNSFake named(std::map<std::string, std::vector<std::string>>{{host, {"127.0.0.1"}}});
  ScopedOverride resolvers(publicResolversHook, [&] { return std::vector<std::string>{named.addr()}; });

  Logged log;
  auto transport = NewPinnedHTTPTransport({(*srv)->chain().rootPin}, true, log.logger);
  ASSERT_TRUE(transport);
  auto cache = newProcessDNSCache(log.logger);
  (*transport)->setDialContext(cache.dialContext((*transport)->dialContext()));
  HTTPClient client(*transport, std::chrono::seconds(10));
  auto resp = client.Do(Context::background(), *NewRequest("GET", (*srv)->urlFor(host) + "/v1/agent/config"), 1024);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_TRUE(log.mem->contains("rejecting local control-plane resolution"));
  EXPECT_EQ(cache.get(host).first, std::vector<std::string>{"127.0.0.1"});

  // Later the system resolver fails outright: the remembered address carries the request.
  ScopedOverride broken(lookupHostHook, [](const Context&, const std::string& h) {
    return Result<std::vector<std::string>>(failf("lookup {}: no such host", h));
  });
  (*transport)->closeIdleConnections();
  resp = client.Do(Context::background(), *NewRequest("GET", (*srv)->urlFor(host) + "/v1/agent/config"), 1024);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
}

}  // namespace
}  // namespace torvane::security
