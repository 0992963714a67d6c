#include "internal/nat/stun_discovery.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "internal/base/hooks.hpp"
#include "internal/nat/resolve.hpp"
#include "internal/nat/udp.hpp"
#include "internal/stun/message.hpp"

namespace torvane::nat {
namespace {

using platform::Addr;
using platform::AddrPort;
using platform::UdpBoundSocket;

const Addr kLoopback = Addr::v4({127, 0, 0, 1});

std::vector<uint8_t> answer(const stun::TransactionID& id, const AddrPort& mapped) {
  // XOR-MAPPED-ADDRESS for IPv4: family 1, port and address XORed with the cookie.
  auto a = mapped.addr.as4();
  std::vector<uint8_t> v = {0x00, 0x01, static_cast<uint8_t>((mapped.port >> 8) ^ 0x21),
                            static_cast<uint8_t>((mapped.port & 0xff) ^ 0x12), static_cast<uint8_t>(a[0] ^ 0x21),
                            static_cast<uint8_t>(a[1] ^ 0x12), static_cast<uint8_t>(a[2] ^ 0xA4),
                            static_cast<uint8_t>(a[3] ^ 0x42)};
  return stun::encode(stun::Message{stun::kBindingSuccess, id, {{stun::kAttrXorMappedAddress, v}}});
}

// A STUN server on loopback that answers one request with the datagrams a script gives,
// each from the server's own socket or from a stranger's. Bounded: it gives up after 5 s.
class ScriptedServer {
 public:
  struct Reply {
    bool fromStranger = false;
    bool sameID = true;
    std::string mapped;  // empty: the address and port the request came from
    std::vector<uint8_t> raw;  // when set, sent as is
  };

  explicit ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) {
    sock_.emplace(std::move(*UdpBoundSocket::bind({kLoopback, 0}, false)));
    stranger_.emplace(std::move(*UdpBoundSocket::bind({kLoopback, 0}, false)));
    addr_ = sock_->localAddr()->str();
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() { thread_.join(); }
  const std::string& addr() const { return addr_; }
  AddrPort lastClient() const { return client_; }

 private:
  void serve() {
    auto intr = platform::NetInterrupt::make();
    std::vector<uint8_t> buf(1500);
    auto n = sock_->recvFrom(buf, client_, platform::NetClock::now() + std::chrono::seconds(5), *intr);
    if (!n) return;
    auto req = stun::decode(std::span<const uint8_t>(buf.data(), *n));
    if (!req || req->type != stun::kBindingRequest) return;
    for (const auto& r : script_) {
      stun::TransactionID id = req->id;
      if (!r.sameID) id[0] ^= 0xff;
      AddrPort mapped = r.mapped.empty() ? client_ : *AddrPort::parse(r.mapped);
      std::vector<uint8_t> out = r.raw.empty() ? answer(id, mapped) : r.raw;
      (void)(r.fromStranger ? stranger_ : sock_)->sendTo(out, client_);
    }
  }

  std::vector<Reply> script_;
  std::optional<UdpBoundSocket> sock_, stranger_;
  std::string addr_;
  AddrPort client_;
  std::thread thread_;
};

std::vector<ScriptedServer::Reply> oneAnswer() { return std::vector<ScriptedServer::Reply>(1); }

TEST(StunProbe, OnlyTheServerAskedWithTheRequestsIDIsTheAnswer) {
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Reply> script;
  };
  const Case cases[] = {
      {"plain answer", oneAnswer()},
      {"forged answer from another port first", {{true, true, "203.0.113.66:1", {}}, {}}},
      {"stray transaction ID first", {{false, false, "203.0.113.67:1", {}}, {}}},
      {"both", {{true, true, "203.0.113.66:1", {}}, {false, false, "203.0.113.67:1", {}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto found = DiscoverPublicEndpointFrom(server.addr(), 0, "127.0.0.1");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->endpoint, server.lastClient().str());
    EXPECT_EQ(found->localPort, server.lastClient().port);
    EXPECT_FALSE(found->portFallback);
  }
}

TEST(StunProbe, ProbesLeaveFromTheProbePortAndFallBackWhenItIsTaken) {
  auto port = ReserveProbePort();
  ASSERT_TRUE(port) << port.error().message();
  {
    ScriptedServer server(oneAnswer());
    auto found = DiscoverPublicEndpointFrom(server.addr(), *port, "127.0.0.1");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(server.lastClient().port, *port);
    EXPECT_FALSE(found->portFallback);
  }
  // A socket without address reuse holds the port: the probe takes another one and says so.
  auto holder = UdpBoundSocket::bind({kLoopback, static_cast<uint16_t>(*port)}, false);
  ASSERT_TRUE(holder);
  ScriptedServer server(oneAnswer());
  auto found = DiscoverPublicEndpointFrom(server.addr(), *port, "127.0.0.1");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->portFallback);
  EXPECT_NE(server.lastClient().port, *port);
  auto type = DetectNATType(*found, *port, "192.0.2.10");
  ASSERT_FALSE(type) << "nothing was learned about the probe port's mapping, yet it gave " << *type;
  EXPECT_EQ(type.error().message(), fmt::format("NAT type unknown: the probe left from port {}, not the probe port {}",
                                                found->localPort, *port));
}

TEST(StunProbe, FailuresNameTheirStep) {
  {
    ScriptedServer server({{false, true, "", {0x01, 0x01, 0x00}}});
    auto found = DiscoverPublicEndpointFrom(server.addr(), 0, "127.0.0.1");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message().rfind("failed to decode STUN response: ", 0), 0u) << found.error().message();
  }
  auto list = DiscoverPublicEndpointListFrom({}, 0, "");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "no STUN servers available");
}

TEST(StunProbe, AListProbesAtMostThreeServersAndNamesTheCount) {
  // Five servers that cannot be reached: names that never resolve fail fast.
  std::vector<std::string> asked;
  ScopedOverride lookups(lookupHostHook, [&](const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    return fail("lookup " + host + ": no such host");
  });
  auto found = DiscoverPublicEndpointListFrom({"a.invalid", "b.invalid", "c.invalid", "d.invalid", "e.invalid"}, 0, "");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message().rfind("all 3 attempted STUN servers failed: failed to resolve STUN server: ", 0), 0u)
      << found.error().message();
  EXPECT_EQ(asked, (std::vector<std::string>{"a.invalid", "b.invalid", "c.invalid"}));

  // The first answer wins.
  ScriptedServer server(oneAnswer());
  auto ok = DiscoverPublicEndpointListFrom({"a.invalid", server.addr(), "c.invalid"}, 0, "127.0.0.1");
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(NATType, IsJudgedAgainstTheSourceTheProbeUsed) {
  // The first address of any interface may be the tunnel's own: it must not matter.
  ScopedOverride usable(localAddrUsableHook, [](const Addr& a) { return a.str() == "100.64.0.2"; });
  struct Case {
    std::string endpoint;
    int port;
    std::string source;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.10:40000", 40000, "192.0.2.10", "public"},
      {"192.0.2.10:1234", 40000, "192.0.2.10", "public"},
      {"100.64.0.2:40000", 40000, "192.0.2.10", "cone"},
      {"198.51.100.1:40000", 40000, "192.0.2.10", "cone"},
      {"198.51.100.1:40001", 40000, "192.0.2.10", "symmetric"},
      {"198.51.100.1:40001", 0, "192.0.2.10", "nat"},
      // With no pinned source: public only when the mapped address is one of ours.
      {"100.64.0.2:9", 40000, "", "public"},
      {"198.51.100.1:40000", 40000, "", "cone"},
  };
  for (const auto& c : cases) {
    auto type = DetectNATTypeFromEndpoint(c.endpoint, c.port, c.source);
    ASSERT_TRUE(type) << c.endpoint;
    EXPECT_EQ(*type, c.want) << c.endpoint << " from " << c.source << ":" << c.port;
  }
  EXPECT_EQ(DetectNATTypeFromEndpoint("", 1, "").error().message(), "empty endpoint");
  EXPECT_FALSE(DetectNATTypeFromEndpoint("198.51.100.1", 1, ""));
  // A probe that fell back to another port learned nothing, unless the address is ours.
  EXPECT_FALSE(DetectNATType({"198.51.100.1:40000", 5555, true}, 40000, "192.0.2.10"));
  EXPECT_EQ(*DetectNATType({"192.0.2.10:5555", 5555, true}, 40000, "192.0.2.10"), "public");
  EXPECT_EQ(*DetectNATType({"198.51.100.1:40000", 40000, false}, 40000, "192.0.2.10"), "cone");
}

TEST(PreResolve, NamesBecomeIPv4AddressesAtMostThreeLookups) {
  std::vector<std::string> asked;
  ScopedOverride lookups(lookupHostHook, [&](const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "v6only.example") return std::vector<std::string>{"2001:db8::1"};
    if (host == "gone.example") return fail("lookup gone.example: no such host");
    return std::vector<std::string>{"2001:db8::2", "198.51.100.20", "198.51.100.21"};
  });
  auto out = PreResolveSTUNServers(
      {"192.0.2.1", "stun.example:3479", "v6only.example", "[2001:db8::5]:3478", "gone.example", "late.example"});
  EXPECT_EQ(out, (std::vector<std::string>{"192.0.2.1:3478", "198.51.100.20:3479", "v6only.example:3478",
                                           "[2001:db8::5]:3478", "gone.example:3478", "late.example:3478"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"stun.example", "v6only.example", "gone.example"}));
}

TEST(Candidate, FromAnEndpoint) {
  auto c = ParseEndpointToCandidate("198.51.100.1:40000");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (api::Candidate{"198.51.100.1", 40000, "udp", "srflx"}));
  for (const char* bad : {"198.51.100.1", "198.51.100.1:x", "198.51.100.1:0", "name:1"}) {
    EXPECT_FALSE(ParseEndpointToCandidate(bad)) << bad;
  }
}

TEST(UdpHelpers, BindAddressAndSendTargets) {
  EXPECT_EQ(bindAddr("192.0.2.1", 5), "192.0.2.1:5");
  EXPECT_EQ(bindAddr("::ffff:192.0.2.1", 5), "192.0.2.1:5");
  EXPECT_EQ(bindAddr("", 5), ":5");
  EXPECT_EQ(bindAddr("2001:db8::1", 5), ":5");
  auto s = ListenUDPWithReuseOn("127.0.0.1", 0);
  ASSERT_TRUE(s);
  const std::vector<uint8_t> p = {1};
  EXPECT_EQ(SendUDP(*s, p, "no-port").error().message().rfind("split host port \"no-port\": ", 0), 0u);
  EXPECT_EQ(SendUDP(*s, p, "name:1").error().message(), "invalid target ip \"name\"");
  EXPECT_TRUE(IsClosedConnErr(Error("write: use of closed network connection")));
  EXPECT_FALSE(IsClosedConnErr(Error("connection refused")));
}

}  // namespace
}  // namespace torvane::nat
