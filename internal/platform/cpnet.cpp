// The control-plane sockets over the system's socket calls (sockio): socket owners, the
// resolver, the connect with its limit, address classification and the test peers' UDP socket.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>

#include "internal/base/context.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockaddr_ip.hpp"
#include "internal/platform/sockio.hpp"

namespace torvane::platform {
namespace {

// An address text as a socket address; false when it is no IP literal. A zone suffix
// ("%eth0") names the IPv6 scope.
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
    if (pct != std::string::npos) s6->sin6_scope_id = sockio::zoneIndex(ip.substr(pct + 1));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Go prints system errors in lower case ("connect: connection refused"); callers and logs
// compare against that text. The system's error stays the cause, for its sentinels; a refusal
// carries ErrConnRefused for the liveness probes.
Error netError(std::string_view what, int code) {
  const Error system = sockio::systemError(what, code);
  const Error cause = sockio::refused(code) ? Error(system.message(), ErrConnRefused) : system;
  std::string reason = sockio::reason(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{}: {}", what, reason), cause);
}

// A handle that becomes readable when ctx ends, so that a wait can watch both; none for a
// context that can never end, such as the probes' background one.
class CancelHandle {
 public:
  explicit CancelHandle(const Context& ctx) {
    if (!ctx.canEnd()) return;
    auto intr = NetInterrupt::make();
    if (!intr) return;
    intr_.emplace(std::move(*intr));
    cb_.emplace(ctx, [intr = *intr_] { intr.fire(); });
  }
  SysHandle waitable() const { return intr_ ? intr_->waitable() : SysHandle(); }

 private:
  std::optional<NetInterrupt> intr_;
  std::optional<StopCallback> cb_;
};

// Waits for a connect under way until it finishes, `timeout` passes or ctx ends.
Status awaitConnect(const Context& ctx, std::intptr_t s, const std::string& addr, Duration timeout) {
  CancelHandle cancel(ctx);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bounded by the deadline; each turn waits at most a second.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failf("dial tcp {}: i/o timeout", addr);
    auto r = sockio::waitFor(SysHandle::fromNative(s), true, cancel.waitable(),
                             static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (!r) return fail(Error(fmt::format("dial tcp {}: {}", addr, r.error().message()), r.error()));
    if (auto e = ctx.err()) return fail(Error(fmt::format("dial tcp {}: {}", addr, e->message()), *e));
    if (r->ready) return ok();
  }
}

}  // namespace

Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  auto found = sockio::lookup(host, "", SOCK_STREAM, 0);
  if (!found) return fail(found.error());
  if (found->failed) {
    if (found->noSuchHost) return failf("lookup {}: no such host", host);
    return failf("lookup {}: {}", host, found->reason);
  }
  std::vector<std::string> out;
  for (const auto& ss : found->addrs) {
    std::string ip = ipTextOf(reinterpret_cast<const sockaddr*>(&ss));
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (out.empty()) return failf("lookup {}: no such host", host);
  return out;
}

Result<TcpConn> connectTCP(const Context& ctx, const std::string& ip, uint16_t port, Duration timeout) {
  const std::string addr = joinHostPort(ip, std::to_string(port));
  if (auto st = ctx.check(); !st) return fail(Error(fmt::format("dial tcp {}: {}", addr, st.error().message()), st.error()));
  sockaddr_storage ss;
  int len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("dial tcp {}: address {}: not an IP address", addr, ip);
  auto fd = sockio::open(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, true);
  if (!fd) return fail(Error(fmt::format("dial tcp {}: {}", addr, fd.error().message()), fd.error()));
  const std::intptr_t s = fd->get();
  if (int err = sockio::connect(s, ss, len); err != 0) {
    if (!sockio::inProgress(err)) return fail(netError(fmt::format("dial tcp {}: connect", addr), err));
    if (auto st = awaitConnect(ctx, s, addr, timeout); !st) return fail(st.error());
    if (int soerr = sockio::pendingError(s); soerr != 0) {
      return fail(netError(fmt::format("dial tcp {}: connect", addr), soerr));
    }
  }
  // libcurl drives the socket itself; it expects blocking mode to be its own choice.
  sockio::setNoDelay(s);
  return TcpConn(fd->release(), ip, port);
}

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

Result<UdpSocket> UdpSocket::bind(const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  int len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("listen udp {}: not an IP address", ip);
  auto fd = sockio::open(ss.ss_family, SOCK_DGRAM, IPPROTO_UDP, false);
  if (!fd) return fail(Error("listen udp: " + fd.error().message(), fd.error()));
  sockio::ignorePortUnreachable(fd->get());
  if (int err = sockio::bind(fd->get(), ss, len); err != 0) {
    return fail(sockio::systemError(fmt::format("listen udp {}", joinHostPort(ip, std::to_string(port))), err));
  }
  auto local = sockio::localName(fd->get());
  UdpSocket s;
  s.port_ = local ? portOf(reinterpret_cast<const sockaddr*>(&*local)) : 0;
  s.fd_ = fd->release();
  return s;
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::recvFrom(Duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  auto r = sockio::waitFor(SysHandle::fromNative(fd_), false, SysHandle(),
                           static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  if (!r) return fail(Error("read udp: " + r.error().message(), r.error()));
  if (!r->ready) return std::optional<Datagram>{};
  std::string buf(65535, '\0');
  sockaddr_storage from{};
  const long got = sockio::recvFrom(fd_, std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), &from, false);
  if (got < 0) return fail(sockio::systemError("read udp", sockio::lastError()));
  buf.resize(static_cast<size_t>(got));
  Datagram d{std::move(buf), ipTextOf(reinterpret_cast<sockaddr*>(&from)), portOf(reinterpret_cast<sockaddr*>(&from))};
  return std::optional<Datagram>(std::move(d));
}

Status UdpSocket::sendTo(std::string_view data, const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  int len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("write udp {}: not an IP address", ip);
  if (sockio::sendTo(fd_, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), &ss, len, false) < 0) {
    return fail(sockio::systemError("write udp", sockio::lastError()));
  }
  return ok();
}

}  // namespace torvane::platform
