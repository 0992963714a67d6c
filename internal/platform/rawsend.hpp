// One UDP datagram sent with a chosen source port through a raw socket, so that it leaves
// from a port that another process (the WireGuard engine) holds: NAT mappings made by it
// then belong to that port.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform {

// Needs the privilege to open raw sockets. The source address is the one the system would
// choose for the target.
Status sendRawUdp(uint16_t srcPort, const AddrPort& target, std::span<const uint8_t> payload);

}  // namespace torvane::platform
