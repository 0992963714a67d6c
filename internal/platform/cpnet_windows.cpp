#include "internal/platform/winsock_windows.hpp"

#include <netioapi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <stop_token>

#include "internal/base/context.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/platform/sockaddr_ip.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::platform {
namespace {

// An address text as a socket address; false when it is no IP literal. A zone suffix
// ("%12" or "%Ethernet") names the IPv6 scope.
bool toSockaddr(const std::string& ip, uint16_t port, sockaddr_storage& ss, int& len) {
  std::string host = ip;
  const auto pct = host.find('%');
  if (pct != std::string::npos) host.resize(pct);
  std::memset(&ss, 0, sizeof ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    if (pct != std::string::npos) {
      const std::string zone = ip.substr(pct + 1);
      ULONG index = 0;
      auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc() || end != zone.data() + zone.size()) index = ::if_nametoindex(zone.c_str());
      s6->sin6_scope_id = index;
    }
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Go prints system errors in lower case ("connect: connection refused"); callers and logs
// compare against that text. A refusal carries ErrConnRefused for the liveness probes.
Error netError(std::string_view what, int code) {
  std::string reason = winsock::reason(code);
  const Error cause = code == WSAECONNREFUSED ? Error(fmt::format("{}: {}", what, reason), ErrConnRefused)
                                              : Error(fmt::format("{}: {}", what, reason));
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{}: {}", what, reason), cause);
}

// A socket that becomes readable when ctx ends, so that select() can wait on both.
class CancelSocket {
 public:
  explicit CancelSocket(const Context& ctx) {
    auto intr = NetInterrupt::make();
    if (!intr) return;
    intr_.emplace(std::move(*intr));
    cb_.emplace(ctx.stopToken(), [intr = *intr_] { intr.fire(); });
  }
  SOCKET socket() const {
    return intr_ && intr_->waitable().valid() ? static_cast<SOCKET>(intr_->waitable().native()) : INVALID_SOCKET;
  }

 private:
  std::optional<NetInterrupt> intr_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  if (auto st = winsock::start(); !st) return fail(st.error());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  const int rc = ::GetAddrInfoW(win32::widen(host).c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSANO_RECOVERY) {
      return failf("lookup {}: no such host", host);
    }
    return failf("lookup {}: {}", host, winsock::reason(rc));
  }
  std::vector<std::string> out;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string ip = ipTextOf(ai->ai_addr);
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::FreeAddrInfoW(res);
  if (out.empty()) return failf("lookup {}: no such host", host);
  return out;
}

Result<TcpConn> connectTCP(const Context& ctx, const std::string& ip, uint16_t port, Duration timeout) {
  const std::string addr = joinHostPort(ip, std::to_string(port));
  if (auto st = ctx.check(); !st) return fail(Error(fmt::format("dial tcp {}: {}", addr, st.error().message()), st.error()));
  sockaddr_storage ss;
  int len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("dial tcp {}: address {}: not an IP address", addr, ip);
  auto fd = winsock::open(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, true);
  if (!fd) return fail(Error(fmt::format("dial tcp {}: {}", addr, fd.error().message()), fd.error()));
  const SOCKET s = winsock::sock(*fd);
  TcpConn conn(fd->release(), ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(netError(fmt::format("dial tcp {}: connect", addr), err));
    CancelSocket cancel(ctx);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bounded by the deadline; each turn waits at most a second.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failf("dial tcp {}: i/o timeout", addr);
      auto r = winsock::waitFor(s, true, cancel.socket(), static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
      if (!r) return fail(Error(fmt::format("dial tcp {}: {}", addr, r.error().message()), r.error()));
      if (auto e = ctx.err()) return fail(Error(fmt::format("dial tcp {}: {}", addr, e->message()), *e));
      if (r->ready) break;
    }
    int soerr = 0;
    int sl = sizeof soerr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl) != 0) soerr = ::WSAGetLastError();
    if (soerr != 0) return fail(netError(fmt::format("dial tcp {}: connect", addr), soerr));
  }
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return conn;
}

NativeSocket openStreamSocket(int family, int socktype, int protocol) {
  auto fd = winsock::open(family, socktype, protocol, false);
  return fd ? fd->release() : kInvalidSocket;
}

void closeSocket(NativeSocket fd) {
  if (fd != kInvalidSocket) ::closesocket(static_cast<SOCKET>(fd));
}

Result<UdpSocket> UdpSocket::bind(const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  int len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("listen udp {}: not an IP address", ip);
  auto fd = winsock::open(ss.ss_family, SOCK_DGRAM, IPPROTO_UDP, false);
  if (!fd) return fail(Error("listen udp: " + fd.error().message(), fd.error()));
  winsock::ignorePortUnreachable(winsock::sock(*fd));
  if (::bind(winsock::sock(*fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(winsock::error(fmt::format("listen udp {}", joinHostPort(ip, std::to_string(port))),
                               ::WSAGetLastError()));
  }
  sockaddr_storage local{};
  int ll = sizeof local;
  ::getsockname(winsock::sock(*fd), reinterpret_cast<sockaddr*>(&local), &ll);
  UdpSocket s;
  s.fd_ = fd->release();
  s.port_ = portOf(reinterpret_cast<sockaddr*>(&local));
  return s;
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::recvFrom(Duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  auto r = winsock::waitFor(static_cast<SOCKET>(fd_), false, INVALID_SOCKET,
                            static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  if (!r) return fail(Error("read udp: " + r.error().message(), r.error()));
  if (!r->ready) return std::optional<Datagram>{};
  std::string buf(65535, '\0');
  sockaddr_storage from{};
  int fl = sizeof from;
  const int got = ::recvfrom(static_cast<SOCKET>(fd_), buf.data(), static_cast<int>(buf.size()), 0,
                             reinterpret_cast<sockaddr*>(&from), &fl);
  if (got == SOCKET_ERROR) return fail(winsock::error("read udp", ::WSAGetLastError()));
  buf.resize(static_cast<size_t>(got));
  Datagram d{std::move(buf), ipTextOf(reinterpret_cast<sockaddr*>(&from)),
             portOf(reinterpret_cast<sockaddr*>(&from))};
  return std::optional<Datagram>(std::move(d));
}

Status UdpSocket::sendTo(std::string_view data, const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  int len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("write udp {}: not an IP address", ip);
  if (::sendto(static_cast<SOCKET>(fd_), data.data(), static_cast<int>(data.size()), 0,
               reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
    return fail(winsock::error("write udp", ::WSAGetLastError()));
  }
  return ok();
}

}  // namespace torvane::platform
