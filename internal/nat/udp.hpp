// The small UDP helpers that punching and STUN discovery share: a probe socket bound with
// address reuse, one datagram to a host:port text, and the closed-socket test that ends a
// punch run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::nat {

// An IPv4 UDP socket on localIP (empty: all addresses). A non-zero port is bound with
// SO_REUSEADDR, so the probe port kept for an engine run can be bound by every probe; port 0
// takes a port the system chooses, without the option.
Result<platform::UdpBoundSocket> ListenUDPWithReuseOn(const std::string& localIP, int port);
inline Result<platform::UdpBoundSocket> ListenUDPWithReuse(int port) { return ListenUDPWithReuseOn("", port); }

// The local address text a listen binds to: an IPv4 localIP (also in the mapped form) with
// the port, or only a colon and the port.
std::string bindAddr(const std::string& localIP, int port);

// One datagram to target (an address literal with a port).
Status SendUDP(platform::UdpBoundSocket& conn, std::span<const uint8_t> payload, const std::string& target);

bool IsClosedConnErr(const Error& err);

}  // namespace torvane::nat
