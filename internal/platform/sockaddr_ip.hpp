// Our address types to and from the system's socket addresses, on either system: for the
// socket code and the readers of the interface and address lists.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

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

// Fills `ss` for `ap` and returns the length the socket calls take with it.
inline int toSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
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

// The port in host order; 0 for a family other than IPv4 and IPv6.
inline uint16_t portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// The address in `ss`; the zero AddrPort for a family other than IPv4 and IPv6.
inline AddrPort fromSockaddr(const sockaddr_storage& ss) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  AddrPort ap;
  ap.addr = addrOfSockaddr(sa);
  ap.port = portOf(sa);
  return ap;
}

// The address's text as inet_ntop writes it; empty for a family other than IPv4 and IPv6.
inline std::string ipTextOf(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace torvane::platform
