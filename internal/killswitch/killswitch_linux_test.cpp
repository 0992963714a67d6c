// The kill switch over this machine's firewall layer and the real nft, each test in a network
// namespace of its own.
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/platform/firewall.hpp"
#include "internal/platform/netns_testing.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::killswitch {
namespace {

bool haveNft() {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  auto nft = process::run(ctx, "nft", {"--version"});
  cancel();
  return nft && nft->success();
}

// How many rules of the allow chain come before the first line of the rule `name`, as the
// kernel walks them; -1 when the listing cannot be read or has no such rule.
int rulesBefore(const std::string& name) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  auto listed = platform::runNft(ctx, {"-j", "list", "table", "inet", std::string(platform::firewall::kTable)});
  cancel();
  if (!listed.status) return -1;
  auto doc = json::parse(listed.output);
  if (!doc || !doc->contains("nftables")) return -1;
  int before = 0;
  for (const auto& item : (*doc)["nftables"]) {
    if (!item.contains("rule") || item["rule"].value("chain", "") != "allow") continue;
    if (item["rule"].value("comment", "") == name) return before;
    ++before;
  }
  return -1;
}

// Every datagram the tunnel carries meets the allow rules in front of the tunnel's own: those
// must stay as many however many gateway addresses the switch lets out, or each datagram
// pays for every gateway.
TEST(KillSwitchNft, TheTunnelsDatagramsMeetAsManyRulesWhateverTheGatewayCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace of its own";
  if (!haveNft()) GTEST_SKIP() << "no nft";
  files::TempDir out;
  const std::string said = out.file("said");
  const int rc = platform::testing::runInNetworkNamespace([&] {
    std::vector<std::string> counts;
    for (int gateways : {1, 500}) {
      std::vector<std::string> addrs;
      for (int i = 1; i <= gateways; ++i) addrs.push_back(fmt::format("198.18.{}.{}", i / 250, i % 250 + 1));
      auto ks = NewKillSwitch(log::Discard());
      ks->SetTunnelInterface("tvn0");
      if (!ks->UpdateGatewayEndpoints(addrs) || !ks->Enable()) return 10;
      counts.push_back(fmt::format("{} gateway addresses: {} rules", gateways,
                                   rulesBefore(std::string(kRulePrefix) + std::string(kAllowTunnel))));
      if (!ks->Disable()) return 11;
    }
    return files::writeAtomic(said, text::join(counts, "\n")) ? 0 : 12;
  }, std::chrono::seconds(40));
  ASSERT_EQ(rc, 0) << "the child's code";
  auto text = files::readFile(said);
  ASSERT_TRUE(text) << text.error().message();
  const auto counts = text::split(*text, "\n");
  ASSERT_EQ(counts.size(), 2u) << *text;
  EXPECT_EQ(counts[0].substr(counts[0].find(':')), counts[1].substr(counts[1].find(':')))
      << "before the tunnel's rule:\n" << *text;
  EXPECT_EQ(counts[0].find("-1 rules"), std::string::npos) << *text;
}

}  // namespace
}  // namespace torvane::killswitch
