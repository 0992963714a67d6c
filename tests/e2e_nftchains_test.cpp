// The packet filter's base chains read over netlink, in a namespace of its own, against what
// nft itself wrote there: the posture's firewall check reads them instead of nft's listing.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/platform/netlink_nftables_linux.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

using platform::netlink::NftBaseChain;

constexpr const char* kRuleset = R"(table inet host_filter {
  chain input {
    type filter hook input priority filter; policy drop;
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
  }
  chain helper {
    counter
  }
}
table ip legacy_like {
  chain INPUT {
    type filter hook input priority filter; policy accept;
  }
}
table ip6 six {
  chain out {
    type filter hook output priority filter; policy drop;
  }
}
table arp arpfilter {
  chain in {
    type filter hook input priority filter; policy drop;
  }
}
table bridge br {
  chain post {
    type filter hook postrouting priority 0;
  }
}
)";

bool sameChain(const NftBaseChain& a, const NftBaseChain& b) {
  return a.family == b.family && a.table == b.table && a.chain == b.chain && a.hook == b.hook &&
         a.policy == b.policy;
}

TEST(NftChainsNetns, EveryBaseChainWithItsHookAndPolicy) {
  TORVANE_NETNS_REQUIRE();
  netns::Topology topo;
  auto ns = topo.addNamespace("fw");
  ASSERT_TRUE(ns) << ns.error().message();
  files::TempDir dir("nftchains");
  const std::string script = dir.path() + "/ruleset.nft";
  ASSERT_TRUE(files::writeAtomic(script, kRuleset));
  auto loaded = netns::run("ip", {"netns", "exec", *ns, "nft", "-f", script});
  ASSERT_TRUE(loaded) << loaded.error().message();

  std::vector<NftBaseChain> got;
  ASSERT_TRUE(netns::inNamespace(*ns, [&]() -> Status {
    auto chains = platform::netlink::listNftBaseChains();
    if (!chains) return fail(chains.error());
    got = *chains;
    return ok();
  }));
  const std::vector<NftBaseChain> want = {
      {"inet", "host_filter", "input", "input", "drop"},   {"inet", "host_filter", "forward", "forward", "accept"},
      {"ip", "legacy_like", "INPUT", "input", "accept"},   {"ip6", "six", "out", "output", "drop"},
      {"arp", "arpfilter", "in", "input", "drop"},         {"bridge", "br", "post", "postrouting", "accept"},
  };
  EXPECT_EQ(got.size(), want.size()) << "a chain on no hook is not a base chain";
  for (const auto& w : want) {
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const NftBaseChain& g) { return sameChain(g, w); }))
        << w.family << " " << w.table << " " << w.chain << " " << w.hook << " " << w.policy;
  }
}

}  // namespace
}  // namespace torvane
