// The exit-node handshake kick: after a selection, a few one-byte datagrams to port 1 of the
// exit gateway's tunnel address, so that WireGuard performs the handshake at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/wg/peers.hpp"

namespace torvane::daemon {

inline constexpr int kExitKickAttempts = 5;
inline constexpr int kExitKickPort = 1;
inline constexpr Duration kExitKickPause = std::chrono::milliseconds(300);
inline constexpr Duration kExitKickSettle = std::chrono::seconds(2);
// A handshake younger than this counts as working.
inline constexpr Duration kExitHandshakeFresh = std::chrono::seconds(180);

// Sets up a UDP socket to ip:port and sends one byte of value 0 (a failed send is ignored);
// the error is the socket's set-up failure. Tests replace it so that nothing leaves them.
Status sendExitKick(const std::string& ip, int port);
inline std::function<Status(const std::string&, int)> exitKickSendHook = sendExitKick;

// The fallback exit pick: the first peer both exit-capable and exit-enabled, else the first
// exit gateway not marked capable but disabled; empty when none.
std::string firstExitNodeID(const api::ConfigResponse* cfg);
// The address to kick for an exit gateway: its tunnel address, else its first allowed IP in
// the gateways' tunnel range 10.100.0.0/16; empty when none.
std::string exitTunnelIPOf(const api::PeerConfig& gw);
// A public key as logged: its first 8 characters and "...".
std::string shortPeerKey(const std::string& key);

// Logs, for each peer that carries the exit gateway's tunnel address, whether it has a
// handshake and whether that is fresh.
void reportExitHandshake(const log::LoggerPtr& logger, const std::vector<wg::Peer>& peers,
                         const std::string& tunnelIP, const std::string& exitNodeID, TimePoint now);

}  // namespace torvane::daemon
