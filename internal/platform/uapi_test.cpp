#include "internal/platform/uapi.hpp"

#include <gtest/gtest.h>

#include "internal/platform/curve25519.hpp"
#include "internal/platform/uapi_fake.hpp"

namespace torvane::platform::uapi {
namespace {

Key keyOf(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

TEST(UapiProtocol, AnswersAreCheckedForTheirErrnoLine) {
  struct Case {
    const char* raw;
    bool ok;
    const char* body;  // for a good get
    const char* error;
  };
  const Case cases[] = {
      {"listen_port=1\nerrno=0\n\n", true, "listen_port=1\n", nullptr},
      {"errno=0\n\n", true, "", nullptr},
      {"errno=-22\n\n", false, nullptr, "engine returned errno=-22 (invalid argument)"},
      {"errno=-98\n\n", false, nullptr, "engine returned errno=-98 (address already in use)"},
      {"errno=-7\n\n", false, nullptr, "engine returned errno=-7 (unknown error)"},
      {"listen_port=1\nerrno=0\n", false, nullptr, "uapi: answer not terminated by an empty line"},
      {"listen_port=1\n\n", false, nullptr, "uapi: answer lacks its errno line"},
      {"errno=x\n\n", false, nullptr, "uapi: malformed errno line \"errno=x\""},
      {"", false, nullptr, "uapi: answer not terminated by an empty line"},
      {"\n\n", false, nullptr, "uapi: answer lacks its errno line"},
      {"a=1\n\nerrno=0\n\n", false, nullptr, "uapi: empty line inside the answer"},
  };
  for (const auto& c : cases) {
    auto body = parseGetResponse(c.raw);
    ASSERT_EQ(body.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(*body, c.body);
    } else {
      EXPECT_EQ(body.error().message(), c.error) << c.raw;
    }
  }
  EXPECT_TRUE(errors::is(parseSetResponse("errno=-22\n\n"), ErrEngineRejected));
  EXPECT_TRUE(parseSetResponse("errno=0\n\n"));
  EXPECT_FALSE(parseSetResponse("listen_port=1\nerrno=0\n\n"));
}

TEST(UapiProtocol, ValuesWithLineBreaksAreRefused) {
  EXPECT_TRUE(checkValue("endpoint", "192.0.2.1:51820"));
  for (const char* bad : {"a\nb", "a\rb", "a\n", "\r"}) EXPECT_FALSE(checkValue("endpoint", bad)) << bad;
  EXPECT_FALSE(checkValue("endpoint", std::string_view("a\0b", 3)));
}

TEST(UapiProtocol, ConfigTextAndDeviceRoundTrip) {
  Config cfg;
  cfg.privateKey = keyOf(0x11);
  cfg.listenPort = 51820;
  cfg.replacePeers = true;
  PeerConfig add;
  add.publicKey = keyOf(0x22);
  add.endpoint = *AddrPort::parse("[2001:db8::1]:51820");
  add.persistentKeepaliveInterval = std::chrono::seconds(25);
  add.replaceAllowedIPs = true;
  add.allowedIPs = {*Prefix::parse("10.0.0.0/24"), *Prefix::parse("::/0")};
  PeerConfig gone;
  gone.publicKey = keyOf(0x33);
  gone.remove = true;
  gone.endpoint = *AddrPort::parse("192.0.2.1:1");  // ignored for a removal
  cfg.peers = {add, gone};
  std::string text = formatConfig(cfg);
  EXPECT_EQ(text, "private_key=" + keyHex(keyOf(0x11)) +
                      "\nlisten_port=51820\nreplace_peers=true\n"
                      "public_key=" + keyHex(keyOf(0x22)) +
                      "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                      "allowed_ip=10.0.0.0/24\nallowed_ip=::/0\n"
                      "public_key=" + keyHex(keyOf(0x33)) + "\nremove=true\n");

  MemoryDevice dev;
  ASSERT_TRUE(dev.set(text));
  dev.setPeerStats(keyOf(0x22), TimePoint{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5), 10, 20);
  auto body = dev.get();
  ASSERT_TRUE(body);
  auto parsed = parseDevice(*body);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->privateKey, keyOf(0x11));
  EXPECT_EQ(parsed->publicKey, *curve25519::publicKey(keyOf(0x11)));
  EXPECT_EQ(parsed->listenPort, 51820);
  ASSERT_EQ(parsed->peers.size(), 1u);
  const Peer& p = parsed->peers[0];
  EXPECT_EQ(p.publicKey, keyOf(0x22));
  EXPECT_EQ(p.endpoint->str(), "[2001:db8::1]:51820");
  EXPECT_EQ(p.persistentKeepaliveInterval, std::chrono::seconds(25));
  EXPECT_EQ(p.lastHandshakeTime, TimePoint{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  EXPECT_EQ(p.receiveBytes, 10);
  EXPECT_EQ(p.transmitBytes, 20);
  ASSERT_EQ(p.allowedIPs.size(), 2u);
  EXPECT_EQ(p.allowedIPs[1].str(), "::/0");
}

TEST(UapiProtocol, SplitBlocksCutsAtEachPublicKey) {
  const std::string body = "listen_port=1\nno equals\npublic_key=aa\nendpoint=x\n\npublic_key=bb\r\n  rx_bytes=2 \n";
  struct Case {
    LineForm form;
    std::vector<std::string> peerKeys;
    std::vector<size_t> fieldCounts;
    std::string lastField;
  };
  const Case cases[] = {
      {LineForm::Exact, {"aa", "bb\r"}, {1, 1}, "  rx_bytes=2 "},
      {LineForm::Trimmed, {"aa", "bb"}, {1, 1}, "rx_bytes=2"},
  };
  for (const auto& c : cases) {
    Blocks b = splitBlocks(body, c.form);
    ASSERT_EQ(b.device.size(), 1u);
    EXPECT_EQ(b.device[0].key, "listen_port");
    EXPECT_EQ(b.malformed, (std::vector<std::string_view>{"no equals"}));
    ASSERT_EQ(b.peers.size(), c.peerKeys.size());
    for (size_t i = 0; i < b.peers.size(); ++i) {
      EXPECT_EQ(b.peers[i].publicKey, c.peerKeys[i]);
      EXPECT_EQ(b.peers[i].fields.size(), c.fieldCounts[i]);
    }
    const Field& last = b.peers.back().fields.back();
    EXPECT_EQ(std::string(last.key) + "=" + std::string(last.value), c.lastField);
  }
}

TEST(UapiProtocol, ParseDeviceRejectsMalformedValues) {
  const std::string pk = "public_key=" + keyHex(keyOf(1)) + "\n";
  // A peer after the refused line, which the partial reading keeps.
  const std::string good = "public_key=" + keyHex(keyOf(2)) + "\nallowed_ip=10.2.0.0/16\n";
  for (const std::string& body : {std::string("listen_port=x\n"), std::string("private_key=abc\n"),
                                  std::string("no equals sign\n"), pk + "endpoint=host:1\n",
                                  pk + "allowed_ip=10.0.0.0/33\n", pk + "rx_bytes=-1\n",
                                  pk + "last_handshake_time_sec=99999999999999999\n",
                                  pk + "persistent_keepalive_interval=70000\n", std::string("public_key=zz\n")}) {
    EXPECT_FALSE(parseDevice(body + good)) << body;
    DeviceReading r = readDevice(body + good);
    EXPECT_TRUE(r.refused) << body;
    ASSERT_FALSE(r.device.peers.empty()) << body;
    const Peer& last = r.device.peers.back();
    EXPECT_EQ(last.publicKey, keyOf(2)) << body;
    ASSERT_EQ(last.allowedIPs.size(), 1u) << body;
    EXPECT_EQ(last.allowedIPs[0].str(), "10.2.0.0/16") << body;
  }
  // Both readings take what surrounds a line, CRLF included, as the engine's text.
  auto spaced = parseDevice(" listen_port=7 \r\n" + pk + "  allowed_ip=10.0.0.5/24\r\n");
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(spaced->listenPort, 7);
  EXPECT_EQ(spaced->peers.at(0).allowedIPs.at(0).str(), "10.0.0.0/24");
  EXPECT_FALSE(readDevice(" listen_port=7 \r\n").refused);
  auto dev = parseDevice("protocol_version=1\nfuture_key=1\n" + pk + "future_peer_key=2\n");
  ASSERT_TRUE(dev) << "unknown keys are skipped";
  EXPECT_EQ(dev->peers.size(), 1u);
  EXPECT_EQ(dev->peers[0].lastHandshakeTime, TimePoint{});
}

TEST(UapiMemoryDevice, AppliesSetsAsTheEngineDoes) {
  MemoryDevice dev;
  std::string a = "public_key=" + keyHex(keyOf(0xa)) + "\n";
  std::string b = "public_key=" + keyHex(keyOf(0xb)) + "\n";
  ASSERT_TRUE(dev.set(a + "allowed_ip=10.0.0.5/24\n" + b + "allowed_ip=10.1.0.0/16\n"));
  // update_only does not create a peer the device lacks.
  ASSERT_TRUE(dev.set("public_key=" + keyHex(keyOf(0xc)) + "\nupdate_only=true\nendpoint=192.0.2.1:1\n"));
  ASSERT_TRUE(dev.set(a + "update_only=true\nendpoint=192.0.2.1:1\n"));
  ASSERT_TRUE(dev.set(b + "remove=true\n"));
  auto parsed = parseDevice(*dev.get());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->peers.size(), 1u);
  EXPECT_EQ(parsed->peers[0].publicKey, keyOf(0xa));
  EXPECT_EQ(parsed->peers[0].endpoint->str(), "192.0.2.1:1");
  EXPECT_EQ(parsed->peers[0].allowedIPs[0].str(), "10.0.0.0/24");

  // A host name is refused with errno -22, and what came before it stays applied.
  auto st = dev.set(b + "endpoint=gateway.example:51820\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrEngineRejected));
  EXPECT_EQ(parseDevice(*dev.get())->peers.size(), 2u);
  EXPECT_FALSE(dev.set("listen_port=1\nbogus=1\n"));
  EXPECT_FALSE(dev.set(a + "private_key=" + keyHex(keyOf(1)) + "\n")) << "interface key inside a peer";
}

TEST(Curve25519, MatchesTheRfc7748VectorAndClamps) {
  auto hex = [](std::string_view h) {
    Key k{};
    auto parsed = keyFromHex(h);
    EXPECT_TRUE(parsed);
    if (parsed) k = *parsed;
    return k;
  };
  Key alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto pub = curve25519::publicKey(alicePriv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(keyHex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  auto k = curve25519::generatePrivateKey();
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0] & 7, 0);
  EXPECT_EQ((*k)[31] & 0x80, 0);
  EXPECT_EQ((*k)[31] & 0x40, 0x40);
  EXPECT_NE(*k, *curve25519::generatePrivateKey());
}

}  // namespace
}  // namespace torvane::platform::uapi
