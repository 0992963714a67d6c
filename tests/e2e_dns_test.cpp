// The DNS proxy on 127.0.0.1:53 inside a network namespace, asked by a real client (dig)
// and forwarding to scripted upstreams on the namespace's own addresses.
#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/dns/proxy.hpp"
#include "internal/dns/upstream_fake_testutil.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using dns::testing::Action;
using dns::testing::FakeUpstream;
using dns::testing::makeReply;

constexpr const char* kUpstream1 = "10.53.0.1";
constexpr const char* kUpstream2 = "10.53.0.2";

std::string qname(const ldns_pkt* q) {
  char* s = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(q), 0)));
  std::string out = s;
  free(s);
  return out;
}

// What both upstreams answer; the first one stays silent for names under "fail.".
Action script(const ldns_pkt* q, const char* who, bool first) {
  std::string name = qname(q);
  if (first && name.starts_with("fail.")) return Action();
  if (name.starts_with("block.")) {
    return Action(makeReply(q, LDNS_RCODE_NXDOMAIN, {}, {}, {name + " 0 IN TXT \"blocked: CF-7Q2\""}));
  }
  if (name.starts_with("big.")) {
    std::vector<std::string> rrs;
    for (int i = 0; i < 100; i++) rrs.push_back(fmt::format("{} 300 IN A 10.1.{}.{}", name, i / 250, i % 250 + 1));
    return Action(makeReply(q, LDNS_RCODE_NOERROR, rrs));
  }
  return Action(makeReply(q, LDNS_RCODE_NOERROR, {fmt::format("{} 60 IN A {}", name, who)}));
}

Result<std::string> dig(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"@127.0.0.1", "+tries=1", "+time=5"};
  args.insert(args.end(), extra.begin(), extra.end());
  return netns::run("dig", args, std::chrono::seconds(30));
}

void agentSide() {
  auto lines = std::make_shared<log::MemoryWriter>();
  struct Dump {
    std::shared_ptr<log::MemoryWriter> l;
    ~Dump() {
      if (::testing::Test::HasFailure()) std::cout << "--- proxy log ---\n" << l->text();
    }
  } dump{lines};
  FakeUpstream up1(kUpstream1, [](const ldns_pkt* q, bool) { return script(q, kUpstream1, true); }, 53);
  FakeUpstream up2(kUpstream2, [](const ldns_pkt* q, bool) { return script(q, kUpstream2, false); }, 53);
  ASSERT_FALSE(up1.addr().empty());
  ASSERT_FALSE(up2.addr().empty());

  dns::ProxyOptions opts;  // the default address, 127.0.0.1:53
  opts.exchangeTimeout = std::chrono::milliseconds(500);
  auto proxy = dns::Proxy::NewProxy(std::make_shared<log::Logger>(log::kDebug, lines), opts);
  std::vector<dns::BlockMetadata> blocks;
  proxy->SetBlockMetadataCallback([&](const dns::BlockMetadata& md) { blocks.push_back(md); });
  proxy->SetPermittedUpstreams({kUpstream1, kUpstream2, "127.0.0.1"});
  proxy->SetUpstreams({kUpstream1, kUpstream2, "127.0.0.1:5353"});  // the last one is not permitted
  ASSERT_EQ(proxy->upstreamsForTest(), (std::vector<std::string>{"10.53.0.1:53", "10.53.0.2:53"}));
  ASSERT_TRUE(proxy->Start());

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // each must appear in dig's output
  } cases[] = {
      {{"+short", "a.example", "A"}, {"10.53.0.1"}},
      {{"+short", "block.example", "A"}, {"127.0.0.1"}},
      {{"+short", "block.example", "AAAA"}, {"::1"}},
      {{"+noedns", "+ignore", "big.example", "A"}, {"flags: qr tc", "MSG SIZE  rcvd: 5"}},
      {{"+bufsize=4096", "+ignore", "big.example", "A"}, {"flags: qr tc", "udp: 1232"}},
      {{"+tcp", "big.example", "A"}, {"ANSWER: 100,"}},
      {{"+short", "fail.example", "A"}, {"10.53.0.2"}},
  };
  for (const auto& c : cases) {
    auto out = dig(c.args);
    ASSERT_TRUE(out) << out.error().message();
    for (const auto& w : c.want) EXPECT_NE(out->find(w), std::string::npos) << text::join(c.args, " ") << ":\n" << *out;
  }
  EXPECT_EQ(proxy->Upstream(), "10.53.0.2:53");  // the failover moved the primary
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].CorrelationID, "CF-7Q2");
  EXPECT_TRUE(lines->contains("DNS proxy failed over"));
  ASSERT_TRUE(proxy->Stop());
}

TEST(DNSProxy, RealClientThroughTheProxy) {
  if (netns::inAgentRole()) {
    agentSide();
    return;
  }
  TORVANE_NETNS_REQUIRE();
  if (!process::lookPath("dig")) GTEST_SKIP() << "needs dig (bind9-dnsutils)";
  netns::Topology topo;
  auto ns = topo.addNamespace("dns");
  ASSERT_TRUE(ns) << ns.error().message();
  for (const char* a : {kUpstream1, kUpstream2}) {
    ASSERT_TRUE(topo.ipIn(*ns, {"addr", "add", std::string(a) + "/32", "dev", "lo"}));
  }
  auto r = topo.runAgent(*ns, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->output;
}

}  // namespace
}  // namespace torvane
