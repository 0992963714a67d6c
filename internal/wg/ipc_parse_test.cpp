#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/peers.hpp"

namespace torvane::wg {
namespace {

std::string hexKey(uint8_t b) { return std::string(64, "0123456789abcdef"[b & 0xf]); }
std::string b64Key(uint8_t b) {
  auto bytes = text::hexDecode(hexKey(b));
  return text::base64Encode(std::span<const uint8_t>(*bytes));
}

// The shape of a real get=1 answer from wireguard-go, with its interface lines first.
std::string block(uint8_t key, const std::string& extra = "") {
  return "public_key=" + hexKey(key) +
         "\npreshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
         "protocol_version=1\nendpoint=198.51.100.1:51820\nlast_handshake_time_sec=1700000000\n"
         "last_handshake_time_nsec=250\ntx_bytes=1184\nrx_bytes=1092\npersistent_keepalive_interval=25\n"
         "allowed_ip=10.99.0.1/32\nallowed_ip=10.88.0.0/24\n" +
         extra;
}
const std::string kHeader = "private_key=" + std::string(64, '7') + "\nlisten_port=42579\n";

TEST(ParseIpcGetPeers, ReadsRealAnswers) {
  auto peers = parseIpcGetPeers(kHeader + block(1) + block(2));
  ASSERT_EQ(peers.size(), 2u);
  const Peer& p = peers[0];
  EXPECT_EQ(p.PublicKey, b64Key(1));
  EXPECT_EQ(p.Endpoint, "198.51.100.1:51820");
  EXPECT_EQ(p.AllowedIPs, (std::vector<std::string>{"10.99.0.1/32", "10.88.0.0/24"}));
  EXPECT_EQ(p.LastHandshake, TimePoint{} + std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250));
  EXPECT_EQ(p.RXBytes, 1092);
  EXPECT_EQ(p.TXBytes, 1184);
  EXPECT_EQ(peers[1].PublicKey, b64Key(2));
}

TEST(ParseIpcGetPeers, DamagedBlocks) {
  struct Case {
    const char* name;
    std::string text;
    size_t peers;
    std::function<void(const std::vector<Peer>&)> check;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, nullptr},
      {"interface lines only", kHeader + "errno=0\n", 0, nullptr},
      {"short key drops its block", kHeader + "public_key=abcd\nendpoint=192.0.2.1:1\n" + block(2), 1,
       [](const auto& p) { EXPECT_EQ(p[0].PublicKey, b64Key(2)); }},
      {"non-hex key drops its block", "public_key=" + std::string(64, 'z') + "\nrx_bytes=5\n", 0, nullptr},
      {"33-byte key drops its block", "public_key=" + hexKey(1) + "00\nrx_bytes=5\n", 0, nullptr},
      {"a bad block does not take the previous one", block(1) + "public_key=nope\nallowed_ip=0.0.0.0/0\n", 1,
       [](const auto& p) { EXPECT_EQ(p[0].AllowedIPs.size(), 2u); }},
      {"bad counters are skipped", "public_key=" + hexKey(3) + "\nrx_bytes=lots\ntx_bytes=-\nrx_bytes=7\n", 1,
       [](const auto& p) {
         EXPECT_EQ(p[0].RXBytes, 7);
         EXPECT_EQ(p[0].TXBytes, 0);
       }},
      {"zero handshake is the zero time",
       "public_key=" + hexKey(4) + "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n", 1,
       [](const auto& p) { EXPECT_EQ(p[0].LastHandshake, TimePoint{}); }},
      {"handshake does not leak into the next peer",
       "public_key=" + hexKey(5) + "\nlast_handshake_time_sec=100\npublic_key=" + hexKey(6) + "\n", 2,
       [](const auto& p) {
         EXPECT_EQ(p[0].LastHandshake, TimePoint{} + std::chrono::seconds(100));
         EXPECT_EQ(p[1].LastHandshake, TimePoint{});
       }},
      {"absurd or negative handshakes are left out",
       "public_key=" + hexKey(7) + "\nlast_handshake_time_sec=9223372036854775807\nlast_handshake_time_nsec=9223372036854775807\n" +
           "public_key=" + hexKey(8) + "\nlast_handshake_time_sec=-100\n",
       2, [](const auto& p) {
         EXPECT_EQ(p[0].LastHandshake, TimePoint{});
         EXPECT_EQ(p[1].LastHandshake, TimePoint{});
       }},
      {"values that do not parse are left out, the peer and its other lines kept",
       "public_key=" + hexKey(7) + "\nallowed_ip=banana\nallowed_ip=10.1.0.0/16\nendpoint=nowhere\nrx_bytes=-5\ntx_bytes=9\n", 1,
       [](const auto& p) {
         EXPECT_EQ(p[0].AllowedIPs, (std::vector<std::string>{"10.1.0.0/16"}));
         EXPECT_EQ(p[0].Endpoint, "");
         EXPECT_EQ(p[0].RXBytes, 0);
         EXPECT_EQ(p[0].TXBytes, 9);
       }},
      {"networks as the configuration client reads them", "public_key=" + hexKey(7) + "\nallowed_ip=10.0.0.5/24\n", 1,
       [](const auto& p) { EXPECT_EQ(p[0].AllowedIPs, (std::vector<std::string>{"10.0.0.0/24"})); }},
      {"lines without = and blank lines", "garbage\n\n   \npublic_key=" + hexKey(8) + "\n  endpoint=[::1]:5  \n", 1,
       [](const auto& p) { EXPECT_EQ(p[0].Endpoint, "[::1]:5"); }},
      {"CRLF line ends", "public_key=" + hexKey(9) + "\r\nallowed_ip=10.0.0.0/8\r\n", 1,
       [](const auto& p) { EXPECT_EQ(p[0].AllowedIPs, (std::vector<std::string>{"10.0.0.0/8"})); }},
      {"values before any peer are ignored", "endpoint=192.0.2.1:1\nallowed_ip=0.0.0.0/0\n", 0, nullptr},
  };
  for (const auto& c : cases) {
    auto peers = parseIpcGetPeers(c.text);
    ASSERT_EQ(peers.size(), c.peers) << c.name;
    if (c.check) c.check(peers);
  }
}

TEST(VerifiedPeerState, ExitRouteSummary) {
  struct Case {
    std::string text;
    const char* line;
  };
  std::string exitBlock1 = "public_key=" + hexKey(1) + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  std::string exitBlock2 = "public_key=" + hexKey(2) + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  const Case cases[] = {
      {exitBlock1, "SyncPeers: exit routes verified on single peer"},
      {exitBlock1 + exitBlock2, "SyncPeers: CONFLICT - multiple peers have exit routes!"},
      {block(3), "SyncPeers: no exit routes configured (as expected)"},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<log::MemoryWriter>();
    log::Logger logger(log::kDebug, mem);
    logVerifiedPeerState(logger, kHeader + c.text, 1, TimePoint{} + std::chrono::seconds(1700000060));
    EXPECT_TRUE(mem->contains(c.line)) << mem->text();
  }
  auto mem = std::make_shared<log::MemoryWriter>();
  log::Logger logger(log::kDebug, mem);
  logVerifiedPeerState(logger, kHeader + block(3), 1, TimePoint{} + std::chrono::seconds(1700000060));
  EXPECT_TRUE(mem->contains("last_handshake=\"60s ago\"") || mem->contains("last_handshake=60s ago")) << mem->text();
  EXPECT_TRUE(mem->contains("peers_with_keepalive=1"));
  EXPECT_FALSE(mem->contains(std::string(64, '7'))) << "the private key line is never logged";
}

}  // namespace
}  // namespace torvane::wg
