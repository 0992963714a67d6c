// Socket-level helpers of the tunnel layer: choosing a free UDP port and resolving an
// endpoint text to an address.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform {

// Opens an IPv4 UDP socket on port 0 of all local addresses, reads the port the system
// gave it and closes it again.
Result<uint16_t> allocateUdpPort();

// Go's net.ResolveUDPAddr("udp", hostport): a literal address as it is, a host name through
// the system resolver (its first IPv4 address, else its first address); the port may be a
// number or a service name.
Result<AddrPort> resolveUdpAddr(std::string_view hostport);

}  // namespace torvane::platform
