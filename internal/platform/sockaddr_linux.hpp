// Our address type to and from the kernel's socket addresses, for the socket code of this
// machine's implementation.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/platform/netaddr.hpp"

namespace torvane::platform {

// Fills `ss` for `ap` and returns the length the system calls take with it.
inline socklen_t toSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ap.addr.is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ap.port);
    std::memcpy(&sa->sin_addr, ap.addr.bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(ap.port);
  std::memcpy(&sa->sin6_addr, ap.addr.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

// The address in `ss`; the zero AddrPort for a family other than IPv4 and IPv6.
inline AddrPort fromSockaddr(const sockaddr_storage& ss) {
  AddrPort ap;
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sa->sin_addr, 4);
    ap.addr = Addr::v4(b);
    ap.port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    ap.addr = Addr::v6(b);
    ap.port = ntohs(sa->sin6_port);
  }
  return ap;
}

}  // namespace torvane::platform
