#include "internal/platform/netaddr.hpp"

#include <gtest/gtest.h>

namespace torvane::platform {
namespace {

TEST(NetAddr, ParsesAndPrintsAddressesAsNetipDoes) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: must fail
    int bits;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // first longest run
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"1::", "1::", 128},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8", 128},  // a single zero group is not compressed
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"8000::", "8000::", 128},
      {"", nullptr, 0},
      {"localhost", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"1.2.3.4.5", nullptr, 0},
      {"256.1.1.1", nullptr, 0},
      {"01.2.3.4", nullptr, 0},
      {"1.2.3.4 ", nullptr, 0},
      {"1.2.3.4\n", nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"1:2:3:4:5:6:7:8::", nullptr, 0},
      {"1::2::3", nullptr, 0},
      {":::", nullptr, 0},
      {"1:", nullptr, 0},
      {":1", nullptr, 0},
      {"12345::", nullptr, 0},
      {"fe80::1%eth0", nullptr, 0},
      {"::ffff:1.2.3", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = Addr::parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->str(), c.out) << c.in;
    EXPECT_EQ(a->bitLen(), c.bits) << c.in;
  }
}

TEST(NetAddr, MappedAddressesUnmapToIPv4) {
  auto a = Addr::parse("::ffff:10.0.0.2");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is4in6());
  EXPECT_TRUE(a->unmap().is4());
  EXPECT_EQ(a->unmap().str(), "10.0.0.2");
  EXPECT_EQ(Addr::parse("10.0.0.2")->as16(), a->as16());
}

TEST(NetAddr, PrefixesMaskAndPrint) {
  struct Case {
    const char* in;
    const char* masked;  // nullptr: must fail
  };
  const Case cases[] = {
      {"10.0.0.5/24", "10.0.0.0/24"},  {"0.0.0.0/0", "0.0.0.0/0"},     {"128.0.0.0/1", "128.0.0.0/1"},
      {"10.1.2.3/32", "10.1.2.3/32"},  {"10.1.2.3/13", "10.0.0.0/13"}, {"2001:db8::1/64", "2001:db8::/64"},
      {"::/1", "::/1"},                {"8000::/1", "8000::/1"},       {"10.0.0.0/33", nullptr},
      {"10.0.0.0", nullptr},           {"10.0.0.0/", nullptr},         {"10.0.0.0/08", nullptr},
      {"10.0.0.0/-1", nullptr},        {"::/129", nullptr},            {"x/8", nullptr},
      {"10.0.0.0/-0", nullptr},        {"::/-0", nullptr},             {"10.0.0.0/+8", nullptr},
  };
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.in);
    if (c.masked == nullptr) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->masked().str(), c.masked) << c.in;
  }
  EXPECT_EQ(Prefix::parse("10.0.0.0/-1").error().message(),
            R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")");
  auto p = Prefix::parse("10.0.0.0/8");
  EXPECT_TRUE(p->contains(*Addr::parse("10.255.0.1")));
  EXPECT_FALSE(p->contains(*Addr::parse("11.0.0.1")));
}

TEST(NetAddr, AddrPortsAndHostPorts) {
  auto ap = AddrPort::parse("192.0.2.1:51820");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->str(), "192.0.2.1:51820");
  ap = AddrPort::parse("[2001:db8::1]:443");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->port, 443);
  EXPECT_EQ(ap->str(), "[2001:db8::1]:443");
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "2001:db8::1:443", "[192.0.2.1]:1",
                          "host:1", "192.0.2.1:1\n", ":1"}) {
    EXPECT_FALSE(AddrPort::parse(bad)) << bad;
  }

  auto hp = splitHostPort("example.com:51820");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "example.com");
  EXPECT_EQ(hp->second, "51820");
  hp = splitHostPort("[::1]:53");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_FALSE(splitHostPort("example.com"));
  EXPECT_FALSE(splitHostPort("::1:53"));
  EXPECT_FALSE(splitHostPort("[::1]53"));
  EXPECT_EQ(joinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(joinHostPort("a", "1"), "a:1");
}

}  // namespace
}  // namespace torvane::platform
