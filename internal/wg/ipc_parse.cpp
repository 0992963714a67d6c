#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/text.hpp"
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

std::pair<std::string_view, std::string_view> splitLine(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {line, {}};
  return {line.substr(0, eq), line.substr(eq + 1)};
}

}  // namespace

std::vector<Peer> parseIpcGetPeers(std::string_view ipcOutput) {
  std::vector<Peer> peers;
  std::optional<Peer> current;
  int64_t hsSec = 0, hsNsec = 0;
  auto finish = [&] {
    if (!current) return;
    current->LastHandshake = handshakeTime(hsSec, hsNsec);
    peers.push_back(std::move(*current));
    current.reset();
  };
  for (const auto& raw : text::split(ipcOutput, "\n")) {
    std::string_view line = text::trimSpace(raw);
    if (line.empty() || line.find('=') == std::string_view::npos) continue;
    auto [key, value] = splitLine(line);
    if (key == "public_key") {
      finish();
      auto bytes = text::hexDecode(value);
      if (bytes && bytes->size() == 32) {
        Key k{};
        std::copy(bytes->begin(), bytes->end(), k.begin());
        current = Peer{};
        current->PublicKey = keyString(k);
        hsSec = hsNsec = 0;
      }
      continue;
    }
    if (key == "last_handshake_time_sec") {
      int64_t v = 0;
      if (parseInt64(value, v)) hsSec = v;
      continue;
    }
    if (key == "last_handshake_time_nsec") {
      int64_t v = 0;
      if (parseInt64(value, v)) hsNsec = v;
      continue;
    }
    if (!current) continue;
    if (key == "endpoint") {
      current->Endpoint = std::string(value);
    } else if (key == "allowed_ip") {
      current->AllowedIPs.emplace_back(value);
    } else if (key == "rx_bytes") {
      int64_t v = 0;
      if (parseInt64(value, v)) current->RXBytes = v;
    } else if (key == "tx_bytes") {
      int64_t v = 0;
      if (parseInt64(value, v)) current->TXBytes = v;
    }
  }
  finish();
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
  for (const auto& line : text::split(ipcOutput, "\n")) {
    auto [key, value] = splitLine(line);
    if (line.starts_with("public_key=")) {
      flush();
      peer = Verified{};
      auto bytes = text::hexDecode(value);
      peer->pubkey = shortKey(bytes && bytes->size() == 32 ? text::base64Encode(std::span<const uint8_t>(*bytes))
                                                           : std::string(value));
    } else if (!peer) {
      continue;
    } else if (line.starts_with("allowed_ip=")) {
      peer->allowedIPs.emplace_back(value);
      if (isDefaultCIDR(value)) exitPeers.push_back(peer->pubkey);
    } else if (line.starts_with("persistent_keepalive_interval=")) {
      peer->keepalive = std::string(value);
      if (value != "0") ++withKeepalive;
    } else if (line.starts_with("endpoint=")) {
      peer->endpoint = std::string(value);
    } else if (line.starts_with("last_handshake_time_sec=")) {
      int64_t sec = 0;
      if (value != "0" && parseInt64(value, sec)) {
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - handshakeTime(sec, 0));
        peer->lastHandshake = fmt::format("{}s ago", age.count());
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
