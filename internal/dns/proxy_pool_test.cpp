#include <gtest/gtest.h>

#include "internal/dns/proxy.hpp"

namespace torvane::dns {
namespace {

using Strings = std::vector<std::string>;

TEST(Pool, NormalizeUpstream) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" 10.1.0.1 ", "10.1.0.1:53"},   {"10.1.0.1:53", "10.1.0.1:53"},         {"", ""},
      {"fd00::53", "[fd00::53]:53"},   {"[fd00::53]:5353", "[fd00::53]:5353"}, {"   ", ""},
      {"gw.example", "gw.example:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeUpstream(c.in), c.want) << c.in;
}

TEST(Pool, SetUpstreamsDropsEmptyAndRepeats) {
  auto p = Proxy::NewProxy(nullptr);
  p->SetUpstreams({" 10.1.0.1 ", "10.1.0.1:53", ""});
  EXPECT_EQ(p->upstreamsForTest(), Strings{"10.1.0.1:53"});
  EXPECT_EQ(p->Upstream(), "10.1.0.1:53");
}

TEST(Pool, SameListTwiceChangesNothingOtherOrderResets) {
  auto p = Proxy::NewProxy(nullptr);
  p->SetUpstreams({"10.1.0.1", "10.1.0.2"});
  uint64_t epoch = p->poolEpochForTest();
  p->SetUpstreams({"10.1.0.1", "10.1.0.2"});
  EXPECT_EQ(p->poolEpochForTest(), epoch);
  p->SetUpstreams({"10.1.0.2", "10.1.0.1"});
  EXPECT_EQ(p->poolEpochForTest(), epoch + 1);
  EXPECT_EQ(p->Upstream(), "10.1.0.2:53");
}

TEST(Pool, SetUpstreamMembers) {
  auto p = Proxy::NewProxy(nullptr);
  p->SetUpstreams({"10.1.0.1", "10.1.0.2"});
  uint64_t epoch = p->poolEpochForTest();
  p->SetUpstreamMembers({"10.1.0.2", "10.1.0.1"});
  EXPECT_EQ(p->poolEpochForTest(), epoch);
  EXPECT_EQ(p->upstreamsForTest(), (Strings{"10.1.0.1:53", "10.1.0.2:53"}));
  p->SetUpstreamMembers({"10.1.0.3", "10.1.0.2", "10.1.0.1"});
  EXPECT_EQ(p->upstreamsForTest(), (Strings{"10.1.0.3:53", "10.1.0.2:53", "10.1.0.1:53"}));
  EXPECT_EQ(p->poolEpochForTest(), epoch + 1);
}

TEST(Pool, PermittedSetFiltersAndRejectsUnusableAddresses) {
  ProxyOptions opts;
  opts.bindAddr = "127.0.0.1:0";
  opts.udpInFlight = opts.tcpWorkers = 2;
  auto p = Proxy::NewProxy(nullptr, opts);
  p->SetUpstreams({"10.1.0.1"});
  p->SetPermittedUpstreams({"127.0.0.1", "0.0.0.0", "224.0.0.1", "no address", "::1", "ff02::1"});
  EXPECT_TRUE(p->upstreamsForTest().empty());
  EXPECT_TRUE(p->Start());  // a permitted set lets it start with an empty pool
  EXPECT_TRUE(p->Stop());

  auto q = Proxy::NewProxy(nullptr);
  q->SetPermittedUpstreams({"10.1.0.1", "::ffff:10.1.0.9", "FD00::0053"});
  q->SetUpstreams({"10.1.0.1", "10.2.0.1", "10.1.0.9", "[fd00::53]:53"});
  EXPECT_EQ(q->upstreamsForTest(), (Strings{"10.1.0.1:53", "10.1.0.9:53", "[fd00::53]:53"}));
}

TEST(Pool, PermittedSetChangesEpochAndCache) {
  auto p = Proxy::NewProxy(nullptr);
  p->SetUpstreams({"10.1.0.1", "10.2.0.1"});
  auto cache0 = p->cacheForTest();
  p->ClearPermittedUpstreams();  // nothing in place: nothing changes
  EXPECT_EQ(p->cacheForTest(), cache0);
  uint64_t e0 = p->poolEpochForTest();

  p->SetPermittedUpstreams({"10.1.0.1"});
  EXPECT_EQ(p->poolEpochForTest(), e0 + 1);
  EXPECT_NE(p->cacheForTest(), cache0);
  auto cache1 = p->cacheForTest();
  p->SetPermittedUpstreams({"10.1.0.1"});  // the same set: no change
  EXPECT_EQ(p->poolEpochForTest(), e0 + 1);
  EXPECT_EQ(p->cacheForTest(), cache1);

  p->ClearPermittedUpstreams();
  EXPECT_EQ(p->poolEpochForTest(), e0 + 2);
  EXPECT_NE(p->cacheForTest(), cache1);
  EXPECT_EQ(p->upstreamsForTest(), Strings{"10.1.0.1:53"});  // dropped entries do not come back
}

TEST(Pool, StartNeedsAnUpstream) {
  auto p = Proxy::NewProxy(nullptr);
  auto st = p->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "at least one upstream DNS server is required");
}

}  // namespace
}  // namespace torvane::dns
