// The network monitor over the kernel's real interface list, in a namespace of its own:
// adding and removing addresses gives exactly the signals it should, and a second address
// in the same IPv6 /64 (as a temporary address would be) gives none.
#include <atomic>
#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/log/log.hpp"
#include "internal/netmon/netmon.hpp"
#include "tests/netns/netns.hpp"

namespace torvane {
namespace {

void agentSide() {
  auto lines = std::make_shared<log::MemoryWriter>();
  // The real list, counted, so that the test knows when a poll has read it.
  std::atomic<int> reads{0};
  ScopedOverride counted(netmon::netInterfacesFn, [&] {
    ++reads;
    return platform::netInterfaces();
  });
  FakeClock ticks;
  std::atomic<int64_t> wallSeconds{1000};
  auto mon = netmon::New(std::make_shared<log::Logger>(log::kDebug, lines), ticks);
  mon->nowFn = [&] { return TimePoint{} + std::chrono::seconds(wallSeconds.load()); };
  auto [ctx, cancel] = withCancel(Context::background());
  EXPECT_EQ(netmon::UnusableReason(), "") << netmon::currentAddrs();
  const int initial = reads.load();
  auto q = mon->Watch(ctx);
  ASSERT_TRUE(testing::eventually([&] { return reads.load() == initial + 1; }));
  ticks.blockUntilPending(1);

  // The task reads the list once per tick; after a second tick that sees nothing new has
  // read it, the first tick's signal (if any) is in the queue.
  auto poll = [&](int gap) -> std::optional<bool> {
    for (int g : {gap, 2}) {
      const int before = reads.load();
      wallSeconds += g;
      ticks.advance(netmon::pollInterval);
      EXPECT_TRUE(testing::eventually([&] { return reads.load() == before + 1; })) << "no poll";
    }
    return q.tryRecv();
  };

  struct Step {
    std::vector<std::string> ipArgs;
    int gap;
    std::optional<bool> signal;
    std::string why;
  };
  const std::vector<Step> steps = {
      {{"addr", "add", "192.168.51.2/24", "dev", "lan0"}, 2, false, "a new IPv4 address"},
      {{"-6", "addr", "add", "2001:db8:5:6::1/64", "dev", "lan0", "nodad"}, 2, false, "a new IPv6 /64"},
      {{"-6", "addr", "add", "2001:db8:5:6:1234:5678:9abc:def0/64", "dev", "lan0", "nodad"}, 2, std::nullopt,
       "a temporary address in the same /64"},
      {{}, 15, true, "a sleep with the addresses unchanged"},
      {{"addr", "del", "192.168.51.2/24", "dev", "lan0"}, 20, true, "a sleep with an address gone"},
      {{"-6", "addr", "add", "fe80::99/64", "dev", "lan0", "nodad"}, 2, std::nullopt, "a link-local address"},
  };
  for (const auto& s : steps) {
    if (!s.ipArgs.empty()) {
      ASSERT_TRUE(netns::ip(s.ipArgs)) << s.why;
    }
    EXPECT_EQ(poll(s.gap), s.signal) << s.why;
  }
  ASSERT_TRUE(netns::ip({"addr", "flush", "dev", "lan0", "scope", "global", "to", "0.0.0.0/0"}));
  EXPECT_FALSE(netmon::HasUsableNetwork());
  EXPECT_EQ(netmon::UnusableReason(), "ipv6-only") << netmon::currentAddrs();
  cancel();
  if (::testing::Test::HasFailure()) std::cout << "--- agent log ---\n" << lines->text();
}

// Runs this test's agent side in a namespace of its own, whose lan0 leads to a peer.
void runBesideAPeer() {
  TORVANE_NETNS_REQUIRE();
  netns::Topology topo;
  auto a = topo.addNamespace("mon");
  auto b = topo.addNamespace("peer");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(topo.connect(*a, "192.168.50.2/24", *b, "192.168.50.1/24"));
  auto r = topo.runAgent(*a, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << "agent side failed:\n" << r->output;
}

TEST(NetmonNetns, AddressChangesGiveExactlyTheirSignals) {
  if (netns::inAgentRole()) return agentSide();
  runBesideAPeer();
}

// The interface list as the monitor and the failover tick read it: kept while the kernel
// announces nothing, read anew after any link or address change, and then equal to a
// fresh listing.
std::string listingText(const Result<std::vector<platform::NetInterface>>& list) {
  if (!list) return "<error " + list.error().message() + ">";
  std::string out;
  for (const auto& ifc : *list) {
    out += fmt::format("{} up={} lo={} index={} mtu={} flags={}:", ifc.name, ifc.up, ifc.loopback, ifc.index, ifc.mtu,
                       ifc.flags);
    for (const auto& p : ifc.addrs) out += " " + p.str();
    out += "\n";
  }
  return out;
}

void cachedListingSide() {
  std::atomic<int> readings{0};
  ScopedOverride counted(platform::interfaceReadingHook, [&] {
    ++readings;
    return platform::netInterfaces();
  });
  // No link-local address arrives later on its own (after duplicate detection), which would
  // be an announcement the test did not make.
  ASSERT_TRUE(netns::ip({"link", "set", "dev", "lan0", "addrgenmode", "none"}));
  ASSERT_TRUE(netns::ip({"-6", "addr", "flush", "dev", "lan0"}));
  EXPECT_EQ(listingText(platform::netInterfacesCached()), listingText(platform::netInterfaces()));
  const int first = readings.load();
  EXPECT_GE(first, 1);
  for (int i = 0; i < 3; ++i) (void)platform::netInterfacesCached();
  EXPECT_EQ(readings.load(), first) << "an unchanged network was read again";

  const std::vector<std::vector<std::string>> changes = {
      {"addr", "add", "192.168.52.2/24", "dev", "lan0"},
      {"-6", "addr", "add", "2001:db8:7:8::1/64", "dev", "lan0", "nodad"},
      {"link", "set", "lan0", "mtu", "1400"},
      {"addr", "del", "192.168.52.2/24", "dev", "lan0"},
  };
  for (const auto& args : changes) {
    const std::string what = text::join(args, " ");
    ASSERT_TRUE(netns::ip(args)) << what;
    const int before = readings.load();
    // The kernel announces a new IPv6 address from a work item of its own, a moment after
    // the address is listed; the change counts from that announcement.
    EXPECT_TRUE(testing::eventually(
        [&] { return listingText(platform::netInterfacesCached()) == listingText(platform::netInterfaces()); },
        std::chrono::seconds(5)))
        << what << ": the cached list never caught up:\n"
        << listingText(platform::netInterfacesCached()) << "fresh:\n"
        << listingText(platform::netInterfaces());
    EXPECT_GT(readings.load(), before) << what << ": the change was not read";
    const int after = readings.load();
    (void)platform::netInterfacesCached();
    EXPECT_EQ(readings.load(), after) << what << ": read again with nothing new";
  }
}

TEST(NetmonNetns, CachedInterfaceListFollowsEveryChange) {
  if (netns::inAgentRole()) return cachedListingSide();
  runBesideAPeer();
}

}  // namespace
}  // namespace torvane
