#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/platform/uapi.hpp"
#include "internal/wg/keys.hpp"
#include "internal/wg/netutil.hpp"
#include "internal/wg/peers.hpp"

namespace torvane::wg {
namespace {

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Handshake times are bounded before they become a time point, so that absurd values
// cannot overflow the nanosecond clock (2^32 s is past the year 2100).
constexpr int64_t kMaxAbsSec = int64_t{1} << 32;
constexpr int64_t kMaxAbsNsec = int64_t{1} << 62;

TimePoint handshakeTime(int64_t sec, int64_t nsec) {
  if (sec <= 0 && nsec <= 0) return TimePoint{};
  sec = std::clamp(sec, -kMaxAbsSec, kMaxAbsSec);
  nsec = std::clamp(nsec, -kMaxAbsNsec, kMaxAbsNsec);
  return TimePoint{} + std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
}

}  // namespace

// The configuration client's reader: a line it refuses is left out here and the rest kept, as
// a query answers with what the engine said, while the client refuses the whole answer.
std::vector<Peer> parseIpcGetPeers(std::string_view ipcOutput) {
  std::vector<Peer> peers;
  for (const auto& p : platform::uapi::readDevice(ipcOutput).device.peers) {
    Peer& peer = peers.emplace_back();
    peer.PublicKey = keyString(p.publicKey);
    if (p.endpoint) peer.Endpoint = p.endpoint->str();
    for (const auto& ip : p.allowedIPs) peer.AllowedIPs.push_back(ip.str());
    peer.LastHandshake = p.lastHandshakeTime;
    peer.RXBytes = p.receiveBytes;
    peer.TXBytes = p.transmitBytes;
  }
  return peers;
}

void logVerifiedPeerState(const log::Logger& logger, std::string_view ipcOutput, size_t totalPeers, TimePoint now) {
  struct Verified {
    std::string pubkey, keepalive = "0", endpoint, lastHandshake = "never";
    std::vector<std::string> allowedIPs;
  };
  std::optional<Verified> peer;
  std::vector<std::string> exitPeers;
  int withKeepalive = 0;
  auto flush = [&] {
    if (!peer) return;
    logger.info("SyncPeers: VERIFIED peer state", {{"peer_pubkey", peer->pubkey},
                                                     {"allowed_ips", fmt::format("[{}]", text::join(peer->allowedIPs, " "))},
                                                     {"keepalive", peer->keepalive},
                                                     {"endpoint", peer->endpoint},
                                                     {"last_handshake", peer->lastHandshake}});
  };
  for (const auto& block : platform::uapi::splitBlocks(ipcOutput).peers) {
    flush();
    peer = Verified{};
    auto bytes = text::hexDecode(block.publicKey);
    peer->pubkey = shortKey(bytes && bytes->size() == 32 ? text::base64Encode(std::span<const uint8_t>(*bytes))
                                                         : std::string(block.publicKey));
    for (const auto& [key, value] : block.fields) {
      if (key == "allowed_ip") {
        peer->allowedIPs.emplace_back(value);
        if (isDefaultCIDR(value)) exitPeers.push_back(peer->pubkey);
      } else if (key == "persistent_keepalive_interval") {
        peer->keepalive = std::string(value);
        if (value != "0") ++withKeepalive;
      } else if (key == "endpoint") {
        peer->endpoint = std::string(value);
      } else if (key == "last_handshake_time_sec") {
        int64_t sec = 0;
        if (value != "0" && parseInt64(value, sec)) {
          auto age = std::chrono::duration_cast<std::chrono::seconds>(now - handshakeTime(sec, 0));
          peer->lastHandshake = fmt::format("{}s ago", age.count());
        }
      }
    }
  }
  flush();
  logger.info("SyncPeers: config summary", {{"peers_with_keepalive", withKeepalive}, {"total_peers", totalPeers}});
  if (exitPeers.size() > 2) {
    logger.warn("SyncPeers: CONFLICT - multiple peers have exit routes!",
                {{"peers", fmt::format("[{}]", text::join(exitPeers, " "))}});
  } else if (exitPeers.size() == 2) {
    logger.info("SyncPeers: exit routes verified on single peer", {{"peer", exitPeers.front()}});
  } else if (exitPeers.empty()) {
    logger.info("SyncPeers: no exit routes configured (as expected)");
  }
}

}  // namespace torvane::wg
