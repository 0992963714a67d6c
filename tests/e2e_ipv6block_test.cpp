// The IPv6 fail-closed block against the kernel's routing table, in a namespace of its own:
// installed on a TUN interface and read back, its marker, removal, and the start-up
// clean-up that removes a left block or re-asserts it for a tunnel that still holds the IPv4
// default route.
#include <sys/stat.h>

#include <iostream>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/log/log.hpp"
#include "internal/wg/ipv6_failclosed.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

struct MemLog {
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, lines);
  ~MemLog() {
    if (::testing::Test::HasFailure()) std::cout << "--- agent log ---\n" << lines->text();
  }
};

// The prefixes of the kernel's IPv6 routes on dev, as `ip` prints them.
std::vector<std::string> routesOn(const std::string& dev) {
  auto out = netns::run("ip", {"-6", "route", "show", "dev", dev});
  if (!out) return {};
  std::vector<std::string> prefixes;
  for (const auto& line : text::split(*out, "\n")) {
    auto words = text::fields(line);
    if (!words.empty()) prefixes.push_back(words[0]);
  }
  return prefixes;
}

bool hasRoute(const std::string& dev, const std::string& prefix) {
  auto r = routesOn(dev);
  return std::find(r.begin(), r.end(), prefix) != r.end();
}

// A TUN interface that no program holds: up, without carrier, but routes go on it.
void addTun(const std::string& name) {
  ASSERT_TRUE(netns::ip({"tuntap", "add", "mode", "tun", "name", name}));
  ASSERT_TRUE(netns::ip({"link", "set", name, "up"}));
}

void agentSide() {
  MemLog log;
  files::TempDir state("ipv6state");
  const std::string stateDir = files::joinPath(state.path(), "state");
  wg::SetFarwayIPv6FailClosedStateDir(stateDir);
  addTun("kelvofarway");
  ASSERT_TRUE(netns::ip({"-6", "route", "add", "8000::/1", "dev", "kelvofarway"}));

  auto st = wg::installFarwayIPv6FailClosed("kelvofarway", log.logger);
  ASSERT_TRUE(st) << st.error().message();
  for (auto p : wg::farwayIPv6FailClosedPrefixes) EXPECT_TRUE(hasRoute("kelvofarway", std::string(p))) << p;
  EXPECT_FALSE(hasRoute("kelvofarway", "8000::/1")) << "the legacy route is gone";
  struct stat dst{}, fst{};
  ASSERT_EQ(::stat(stateDir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(wg::farwayIPv6MarkerPath().c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  auto marker = wg::readFarwayIPv6Marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Iface, "kelvofarway");
  EXPECT_EQ(marker->Prefixes.size(), 7u);

  ASSERT_TRUE(wg::installFarwayIPv6FailClosed("kelvofarway", log.logger)) << "a second install is harmless";

  // A start-up with a marker and no tunnel holding the IPv4 default: the block goes.
  ASSERT_TRUE(wg::cleanupFarwayIPv6Leftovers(log.logger));
  EXPECT_TRUE(routesOn("kelvofarway").empty());
  EXPECT_FALSE(files::exists(wg::farwayIPv6MarkerPath()));

  // A tunnel-like interface still holds 0.0.0.0/1: the block is re-asserted there.
  addTun("wg7");
  ASSERT_TRUE(netns::ip({"route", "add", "0.0.0.0/1", "dev", "wg7"}));
  EXPECT_EQ(wg::farwayIPv6SplitDefaultHolder(), "wg7");
  ASSERT_TRUE(wg::cleanupFarwayIPv6Leftovers(log.logger));
  for (auto p : wg::farwayIPv6FailClosedPrefixes) EXPECT_TRUE(hasRoute("wg7", std::string(p))) << p;
  EXPECT_EQ(wg::readFarwayIPv6Marker().value_or(wg::farwayIPv6Marker{}).Iface, "wg7");

  // A physical-looking holder is no tunnel: the clean-up removes the block instead.
  ASSERT_TRUE(netns::ip({"route", "del", "0.0.0.0/1", "dev", "wg7"}));
  addTun("lan9");
  ASSERT_TRUE(netns::ip({"route", "add", "0.0.0.0/1", "dev", "lan9"}));
  EXPECT_EQ(wg::farwayIPv6SplitDefaultHolder(), "");
  ASSERT_TRUE(wg::cleanupFarwayIPv6Leftovers(log.logger));
  EXPECT_TRUE(routesOn("wg7").empty());
  wg::SetFarwayIPv6FailClosedStateDir("");
}

TEST(IPv6BlockNetns, InstalledReadBackRemovedAndReassertedAtStart) {
  if (netns::inAgentRole()) return agentSide();
  TORVANE_NETNS_REQUIRE();
  netns::Topology topo;
  auto ns = topo.addNamespace("ipv6");
  ASSERT_TRUE(ns) << ns.error().message();
  auto r = topo.runAgent(*ns, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << "agent side failed:\n" << r->output;
}

}  // namespace
}  // namespace torvane
