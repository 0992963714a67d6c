#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/platform/wgsock.hpp"

namespace torvane::platform {

Result<uint16_t> allocateUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError("bind udp4 :0", e));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(systemError("getsockname", e));
  if (local.ss_family != AF_INET) return failf("unexpected local address type (family {})", local.ss_family);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

Result<AddrPort> resolveUdpAddr(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  const auto& [host, portText] = *hp;
  if (host.empty()) return failf("address {}: missing host", hostport);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return failf("lookup {}: {}", host, why);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
  }
  Result<AddrPort> out = failf("lookup {}: no suitable address", host);
  if (pick != nullptr && pick->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sa->sin_addr, 4);
    out = AddrPort{Addr::v4(b), ntohs(sa->sin_port)};
  } else if (pick != nullptr) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sa->sin6_addr, 16);
    out = AddrPort{Addr::v6(b), ntohs(sa->sin6_port)};
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace torvane::platform
