#include "internal/netmon/netmon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"

namespace torvane::netmon {
namespace {

using platform::NetInterface;
platform::Prefix P(std::string_view s) { return *platform::Prefix::parse(s); }

TEST(Fingerprint, EntriesOfPhysicalInterfaces) {
  const std::vector<NetInterface> ifaces = {
      {"lo", true, true, {P("127.0.0.1/8"), P("::1/128")}},
      {"Wi-Fi", true, false, {P("192.168.1.20/24"), P("2001:db8:1:2:aaaa:bbbb:cccc:dddd/64"), P("2001:db8:1:2::99/64"),
                              P("fe80::1/64"), P("fd00::5/64"), P("169.254.3.3/16")}},
      {"Ethernet 2", true, false, {P("10.0.0.5/8"), P("10.0.0.5/8")}},
      {"vEthernet (Default Switch)", true, false, {P("172.20.0.1/20")}},
      {"tvn0", true, false, {P("10.99.0.2/24")}},
      {"kelvofarway", true, false, {P("100.64.0.2/32")}},
      {"docker0", true, false, {P("172.17.0.1/16")}},
      {"eth9", false, false, {P("10.5.5.5/24")}},
  };
  EXPECT_EQ(addrFingerprint(ifaces), "Ethernet 2:10.0.0.5/8,Wi-Fi:192.168.1.20/24,Wi-Fi:2001:db8:1:2::/64");
  EXPECT_EQ(addrFingerprint(Result<std::vector<NetInterface>>(std::unexpected(Error("no list")))), "<error>");
  EXPECT_EQ(addrFingerprint(std::vector<NetInterface>{{"eth0", true, false, {P("fe80::1/64"), P("fd12::1/64")}}}), "");
}

TEST(Fingerprint, UsableNetworkAndReason) {
  struct Case {
    Result<std::vector<NetInterface>> ifaces;
    bool usable;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {std::vector<NetInterface>{{"eth0", true, false, {P("192.0.2.4/24")}}}, true, ""},
      {std::vector<NetInterface>{{"eth0", true, false, {P("2001:db8::4/64")}}}, false, "ipv6-only"},
      {std::vector<NetInterface>{{"eth0", true, false, {P("fe80::4/64")}}, {"wg0", true, false, {P("10.0.0.1/24")}}},
       false, "no physical address"},
      {std::unexpected(Error("unreadable")), true, ""},
  };
  for (const auto& c : cases) {
    ScopedOverride list(netInterfacesFn, [&]() { return c.ifaces; });
    EXPECT_EQ(HasUsableNetwork(), c.usable) << c.reason;
    EXPECT_EQ(UnusableReason(), c.reason);
  }
  EXPECT_TRUE(fingerprintHasIPv4("eth0:::ffff:10.0.0.1/120"));
  EXPECT_FALSE(fingerprintHasIPv4("nocolon,eth0:junk"));
}

TEST(Fingerprint, PhysicalIPv4Nets) {
  ScopedOverride list(netInterfacesFn, []() -> Result<std::vector<NetInterface>> {
    return std::vector<NetInterface>{
        {"eth0", true, false, {P("192.168.1.20/24"), P("169.254.1.1/16"), P("2001:db8::1/64"), P("10.1.2.3/8")}},
        {"wg0", true, false, {P("10.99.0.2/24")}},
        {"lo", true, true, {P("127.0.0.1/8")}},
    };
  });
  std::vector<std::string> got;
  for (const auto& n : PhysicalIPv4Nets()) got.push_back(n.str());
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8"}));
}

TEST(Signal, APendingSleepIsNeverLost) {
  struct Case {
    std::optional<bool> pending;
    bool signal;
    bool after;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false}, {std::nullopt, true, true}, {false, true, true}, {true, false, true},
      {false, false, false},        {true, true, true},
  };
  for (const auto& c : cases) {
    Chan<bool> q(1);
    if (c.pending) {
      ASSERT_TRUE(q.trySend(*c.pending));
    }
    signalNetworkChange(q, c.signal);
    auto v = q.tryRecv();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.after);
    EXPECT_FALSE(q.tryRecv());
  }
}

// The polling task over a fake interface list, a fake ticker and a wall clock the test sets.
class WatchTest : public ::testing::Test {
 protected:
  FakeClock ticks;
  std::atomic<int64_t> wallSeconds{1000};
  std::mutex mu;
  std::vector<NetInterface> ifaces = {{"eth0", true, false, {P("192.0.2.4/24"), P("2001:db8:1:2::a/64")}}};
  std::atomic<int> reads{0};
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  ScopedOverride<Result<std::vector<NetInterface>>()> list{netInterfacesFn, [this]() -> Result<std::vector<NetInterface>> {
    std::lock_guard lock(mu);
    ++reads;
    return ifaces;
  }};
  std::shared_ptr<Monitor> mon = New(std::make_shared<log::Logger>(log::kDebug, lines), ticks);
  std::pair<Context, CancelFunc> ctx = withCancel(Context::background());
  Chan<bool> q;

  void SetUp() override {
    mon->nowFn = [this] { return TimePoint{} + std::chrono::seconds(wallSeconds.load()); };
    q = mon->Watch(ctx.first);
    ASSERT_TRUE(testing::eventually([&] { return reads.load() == 1; }));
    ticks.blockUntilPending(1);
  }
  void TearDown() override {
    ctx.second();
    auto closed = q.recv(withTimeout(Context::background(), std::chrono::seconds(20)).first);
    ASSERT_TRUE(closed) << "queue not closed when the context ended";
    EXPECT_FALSE(*closed);
    mon.reset();
  }

  // One poll, `gap` wall-clock seconds after the last; returns the signal, if any.
  std::optional<bool> poll(int gap) {
    tick(gap);
    // A second poll with nothing changed signals nothing; once it has read the list, the
    // first poll's signal (if any) is in the queue.
    tick(2);
    return q.tryRecv();
  }
  void tick(int gap) {
    const int before = reads.load();
    wallSeconds += gap;
    ticks.advance(pollInterval);
    EXPECT_TRUE(testing::eventually([&] { return reads.load() == before + 1; })) << "no poll";
  }
  void setAddrs(std::vector<platform::Prefix> addrs) {
    std::lock_guard lock(mu);
    ifaces[0].addrs = std::move(addrs);
  }
};

TEST_F(WatchTest, SignalsChangesAndSleeps) {
  EXPECT_TRUE(lines->contains("network monitor started"));
  EXPECT_EQ(poll(2), std::nullopt) << "nothing changed";
  EXPECT_EQ(poll(10), std::nullopt) << "exactly the threshold is no sleep";

  setAddrs({P("192.0.2.4/24"), P("2001:db8:1:2::a/64"), P("2001:db8:1:2:1234:5678:9abc:def0/64")});
  EXPECT_EQ(poll(2), std::nullopt) << "a temporary address in the same /64 is no change";

  setAddrs({P("192.0.2.5/24")});
  EXPECT_EQ(poll(2), std::optional<bool>(false));
  EXPECT_TRUE(lines->contains("reason=\"address change\""));

  EXPECT_EQ(poll(15), std::optional<bool>(true));
  EXPECT_TRUE(lines->contains("sleep/wake detected (no address change)"));

  setAddrs({P("198.51.100.7/24")});
  EXPECT_EQ(poll(11), std::optional<bool>(true));
  EXPECT_TRUE(lines->contains("sleep/wake + address change"));
}

}  // namespace
}  // namespace torvane::netmon
