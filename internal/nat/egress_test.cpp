#include "internal/nat/egress.hpp"

#include <gtest/gtest.h>

#include "internal/base/hooks.hpp"

namespace torvane::nat {
namespace {

using platform::Addr;

TEST(EgressPin, PinsTheFirstSourceAndKeepsItWhileUsable) {
  std::vector<std::string> lookups;
  std::string next = "192.0.2.10";
  bool usable = true;
  ScopedOverride src(egressSourceIPHook, [&](const std::string& dst) -> Result<Addr> {
    lookups.push_back(dst);
    if (next.empty()) return fail("no route");
    return *Addr::parse(next);
  });
  ScopedOverride use(localAddrUsableHook, [&](const Addr&) { return usable; });

  EgressPin pin;
  EXPECT_EQ(pin.SourceFor("198.51.100.1:3478")->str(), "192.0.2.10");
  next = "10.8.0.2";  // a route change towards the tunnel: the pin does not follow it
  EXPECT_EQ(pin.SourceFor("203.0.113.5:3478")->str(), "192.0.2.10");
  EXPECT_EQ(lookups.size(), 1u);

  usable = false;  // the address went away
  EXPECT_EQ(pin.SourceFor("203.0.113.5:3478")->str(), "10.8.0.2");
  EXPECT_EQ(lookups.size(), 2u);

  next.clear();
  EXPECT_FALSE(pin.SourceFor("203.0.113.5:3478"));
  usable = true;
  next = "192.0.2.11";
  EXPECT_EQ(pin.SourceFor("203.0.113.5:3478")->str(), "192.0.2.11") << "a failed lookup leaves the pin empty";

  pin.Reset();
  next = "192.0.2.12";
  EXPECT_EQ(pin.SourceFor("203.0.113.5:3478")->str(), "192.0.2.12");
}

TEST(EgressSource, LoopbackDestinationsComeFromLoopbackAndPortsDefault) {
  auto a = EgressSourceIP("127.0.0.1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->str(), "127.0.0.1");
  auto b = EgressSourceIP("127.0.0.1:3478");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(EgressSourceIP("[::1]:3478")) << "IPv4 only";
  EXPECT_FALSE(LocalAddrUsable(Addr::v4({127, 0, 0, 1}))) << "loopback does not count";
  EXPECT_FALSE(LocalAddrUsable(Addr()));
}

}  // namespace
}  // namespace torvane::nat
