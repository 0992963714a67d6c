// The IP address a system socket address carries, for the readers of the system's interface
// and address lists on either system.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "internal/platform/netaddr.hpp"

namespace torvane::platform {

// The zero Addr for none, or a family other than IPv4 and IPv6.
inline Addr addrOfSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return Addr();
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return Addr::v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return Addr::v6(b);
  }
  return Addr();
}

}  // namespace torvane::platform
