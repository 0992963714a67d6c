// Peer records of the tunnel: the desired state of one peer, one observed peer, and the
// device's totals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/log/log.hpp"

namespace torvane::wg {

// The desired state of one peer; a map keyed by the peer's public key is the unit of
// SyncPeers, and the key of the map, not PublicKey, is what gets configured.
struct PeerConfig {
  std::string PublicKey;                // standard base64 (44 characters)
  std::string Endpoint;                 // host:port, or empty
  std::vector<std::string> AllowedIPs;  // "0.0.0.0/0" and "::/0" mark an exit peer
  int Keepalive = 0;                    // seconds; 0 or less means "not given"

  bool operator==(const PeerConfig&) const = default;
};

// One peer as the device reports it.
struct Peer {
  std::string PublicKey;  // base64
  std::string Endpoint;   // address:port, IPv6 in brackets; empty when none is known
  std::vector<std::string> AllowedIPs;
  TimePoint LastHandshake{};  // the zero time (the epoch) when there was none
  int64_t RXBytes = 0;
  int64_t TXBytes = 0;
};

struct Stats {
  int Peers = 0;
  int64_t RXBytes = 0;
  int64_t TXBytes = 0;
};

// The peers of a get=1 answer of the engine's configuration protocol. Lenient: a block
// whose public_key is not 32 hex-encoded bytes is dropped up to the next valid one, values
// that do not parse are skipped, unknown keys ignored.
std::vector<Peer> parseIpcGetPeers(std::string_view ipcOutput);

// Logs what the engine holds after a direct peer write (the "VERIFIED peer state" lines and
// the exit-route summary). `totalPeers` is the number of desired peers.
void logVerifiedPeerState(const log::Logger& logger, std::string_view ipcOutput, size_t totalPeers, TimePoint now);

}  // namespace torvane::wg
