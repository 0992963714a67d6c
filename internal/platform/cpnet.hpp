// Sockets for the control-plane client: outgoing TCP connections with a time limit that a
// context can cut short, the system's host-name resolver, IP address classification, the
// host name, and a small UDP socket for loopback test peers (a DNS fake).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane {
class Context;
}

namespace torvane::platform {

// The operating system's socket handle (a file descriptor here, a SOCKET on Windows).
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

// Owns one connected TCP socket; closes it on destruction unless released.
class TcpConn {
 public:
  TcpConn() = default;
  TcpConn(NativeSocket fd, std::string remoteIP, uint16_t remotePort)
      : fd_(fd), remoteIP_(std::move(remoteIP)), remotePort_(remotePort) {}
  ~TcpConn() { close(); }
  TcpConn(TcpConn&& o) noexcept { *this = std::move(o); }
  TcpConn& operator=(TcpConn&& o) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  bool valid() const { return fd_ != kInvalidSocket; }
  NativeSocket fd() const { return fd_; }
  const std::string& remoteIP() const { return remoteIP_; }
  uint16_t remotePort() const { return remotePort_; }
  // "ip:port", with brackets around an IPv6 address.
  std::string remoteAddr() const;
  // Hands the socket to a new owner (libcurl); this object no longer closes it.
  NativeSocket release();
  void close();

 private:
  NativeSocket fd_ = kInvalidSocket;
  std::string remoteIP_;
  uint16_t remotePort_ = 0;
};

// The system resolver: every IPv4 and IPv6 address of host, in the order the system
// returns them. Fails with "lookup <host>: no such host" (or the resolver's own reason).
Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host);

// In the chain of a connect error when the far end refused the connection: an answer from
// the host itself, which liveness probes count as reachable.
inline const Error ErrConnRefused{"connection refused"};

// Connects to ip:port, giving up after `timeout` or when ctx ends, whichever comes first.
// Errors read "dial tcp <ip:port>: connect: <reason>" or "dial tcp <ip:port>: i/o timeout",
// or carry ctx's error when ctx ended; a refusal carries ErrConnRefused.
Result<TcpConn> connectTCP(const Context& ctx, const std::string& ip, uint16_t port, Duration timeout);

// An unconnected stream socket of the given address family (libcurl's own connect path).
NativeSocket openStreamSocket(int family, int socktype, int protocol);
void closeSocket(NativeSocket fd);

struct IPInfo {
  bool v4 = false;           // IPv4, or IPv4-mapped IPv6
  bool loopback = false;     // 127.0.0.0/8, ::1, ::ffff:127.x.x.x
  bool unspecified = false;  // 0.0.0.0, ::
  std::string canonical;     // standard text form
};
// nullopt when text is not an IP address literal (a zone suffix "%eth0" is accepted).
std::optional<IPInfo> parseIP(std::string_view text);

// The IP address and port of a socket address as libcurl hands it over (a sockaddr of
// len bytes); nullopt for other families.
std::optional<std::pair<std::string, uint16_t>> sockaddrIPPort(const void* sa, size_t len);

// A UDP socket bound to a local address, for test peers on loopback.
class UdpSocket {
 public:
  struct Datagram {
    std::string data;
    std::string fromIP;
    uint16_t fromPort = 0;
  };

  // Binds to ip:port (port 0 picks a free one).
  static Result<UdpSocket> bind(const std::string& ip, uint16_t port);
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t localPort() const { return port_; }
  // Waits up to timeout for one datagram; nullopt when none came.
  Result<std::optional<Datagram>> recvFrom(Duration timeout);
  Status sendTo(std::string_view data, const std::string& ip, uint16_t port);
  void close();

 private:
  NativeSocket fd_ = kInvalidSocket;
  uint16_t port_ = 0;
};

}  // namespace torvane::platform
