#include "internal/platform/cpnet.hpp"

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/platform/sockets.hpp"
#include "internal/platform/wgsock.hpp"

namespace torvane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ParseIP, ClassifiesAddressLiterals) {
  struct Case {
    std::string_view text;
    bool ip, v4, loopback, unspecified;
    std::string_view canonical;
  } cases[] = {
      {"127.0.0.1", true, true, true, false, "127.0.0.1"},
      {"127.255.3.4", true, true, true, false, "127.255.3.4"},
      {"0.0.0.0", true, true, false, true, "0.0.0.0"},
      {"192.0.2.7", true, true, false, false, "192.0.2.7"},
      {"::1", true, false, true, false, "::1"},
      {"::", true, false, false, true, "::"},
      {"2001:DB8:0:0::1", true, false, false, false, "2001:db8::1"},
      {"::ffff:127.0.0.2", true, true, true, false, "127.0.0.2"},
      {"::ffff:0.0.0.0", true, true, false, true, "0.0.0.0"},
      {"fe80::1%2", true, false, false, false, "fe80::1"},
      {"example.com", false, false, false, false, ""},
      {"", false, false, false, false, ""},
      {"1.2.3", false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    auto info = parseIP(c.text);
    ASSERT_EQ(info.has_value(), c.ip) << c.text;
    if (!info) continue;
    EXPECT_EQ(info->v4, c.v4) << c.text;
    EXPECT_EQ(info->loopback, c.loopback) << c.text;
    EXPECT_EQ(info->unspecified, c.unspecified) << c.text;
    EXPECT_EQ(info->canonical, c.canonical) << c.text;
  }
}

// The refusal must be recognisable: liveness probes count it as an answer from the host.
TEST(ConnectTCP, ARefusalReadsAsGoPrintsItAndCarriesItsSentinel) {
  uint16_t port = 0;
  {
    auto l = TcpListener::listen(*AddrPort::parse("127.0.0.1:0"));
    ASSERT_TRUE(l) << l.error().message();
    port = l->localAddr()->port;
  }  // closed: nothing listens there now
  auto c = connectTCP(Context::background(), "127.0.0.1", port, seconds(10));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrConnRefused)) << c.error().message();
  EXPECT_EQ(c.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

TEST(ConnectTCP, ConnectsAndEndsWithItsContext) {
  auto l = TcpListener::listen(*AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = l->localAddr()->port;
  auto c = connectTCP(Context::background(), "127.0.0.1", port, seconds(10));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->valid());
  EXPECT_EQ(c->remoteAddr(), fmt::format("127.0.0.1:{}", port));
  TcpConn moved = std::move(*c);
  EXPECT_FALSE(c->valid());
  EXPECT_TRUE(moved.valid());

  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto ended = connectTCP(ctx, "127.0.0.1", port, seconds(10));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(ErrCanceled)) << ended.error().message();

  auto bad = connectTCP(Context::background(), "not-an-ip", port, seconds(1));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not an IP address"), std::string::npos) << bad.error().message();
}

TEST(LookupHost, LiteralsComeBackAsThemselves) {
  auto v4 = lookupHost(Context::background(), "127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(lookupHost(ctx, "127.0.0.1"));
}

TEST(UdpSocket, ExchangesDatagramsAndWaitsNoLongerThanAsked) {
  auto a = UdpSocket::bind("127.0.0.1", 0);
  auto b = UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  ASSERT_NE(b->localPort(), 0);
  auto none = b->recvFrom(milliseconds(20));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(a->sendTo("query", "127.0.0.1", b->localPort()));
  auto got = b->recvFrom(seconds(5));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->data, "query");
  EXPECT_EQ((*got)->fromIP, "127.0.0.1");
  EXPECT_EQ((*got)->fromPort, a->localPort());
  EXPECT_FALSE(a->sendTo("x", "nowhere", 53));
}

TEST(WgSock, PortsAndEndpoints) {
  auto port = allocateUdpPort();
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_NE(*port, 0);
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: an error
  } cases[] = {
      {"127.0.0.1:51820", "127.0.0.1:51820"},
      {"[::1]:53", "[::1]:53"},
      {"localhost:1", "127.0.0.1:1"},
      {":51820", ""},
      {"127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    auto ap = resolveUdpAddr(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(ap) << c.in;
      continue;
    }
    ASSERT_TRUE(ap) << c.in << ": " << ap.error().message();
    EXPECT_EQ(ap->str(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace torvane::platform
