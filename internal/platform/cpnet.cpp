// The parts of the control-plane sockets that read the same on every system: socket owners,
// address classification and socket-address reading.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "internal/platform/cpnet.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockaddr_ip.hpp"

namespace torvane::platform {

TcpConn& TcpConn::operator=(TcpConn&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, kInvalidSocket);
    remoteIP_ = std::move(o.remoteIP_);
    remotePort_ = o.remotePort_;
  }
  return *this;
}

std::string TcpConn::remoteAddr() const { return joinHostPort(remoteIP_, std::to_string(remotePort_)); }

NativeSocket TcpConn::release() { return std::exchange(fd_, kInvalidSocket); }

void TcpConn::close() { closeSocket(std::exchange(fd_, kInvalidSocket)); }

std::optional<IPInfo> parseIP(std::string_view text) {
  std::string host(text);
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  IPInfo info;
  in_addr a4{};
  in6_addr a6{};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    const uint32_t v = ntohl(a4.s_addr);
    info.v4 = true;
    info.loopback = (v >> 24) == 127;
    info.unspecified = v == 0;
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    info.canonical = buf;
    return info;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      const uint8_t* b = a6.s6_addr + 12;
      info.v4 = true;
      info.loopback = b[0] == 127;
      info.unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
      info.canonical = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
      return info;
    }
    info.loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    info.unspecified = IN6_IS_ADDR_UNSPECIFIED(&a6);
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    info.canonical = buf;
    return info;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, uint16_t>> sockaddrIPPort(const void* sa, size_t len) {
  const auto* s = static_cast<const sockaddr*>(sa);
  if (len < sizeof(sockaddr_in) || (s->sa_family != AF_INET && s->sa_family != AF_INET6)) return std::nullopt;
  if (s->sa_family == AF_INET6 && len < sizeof(sockaddr_in6)) return std::nullopt;
  return std::make_pair(ipTextOf(s), portOf(s));
}

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& o) noexcept { *this = std::move(o); }

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, kInvalidSocket);
    port_ = o.port_;
  }
  return *this;
}

void UdpSocket::close() { closeSocket(std::exchange(fd_, kInvalidSocket)); }

}  // namespace torvane::platform
