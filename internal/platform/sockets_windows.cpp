// The Windows half of the socket layer: the interrupt, the server sockets, the batch read and
// the blocked server calls; the rest is sockets.cpp. Every socket is non-blocking: a deadline
// or the interrupt ends a wait because every wait is a select() on the socket and the
// interrupt's own socket together.
#include "internal/platform/winsock_windows.hpp"

#include "internal/platform/sockaddr_ip.hpp"

#include <algorithm>
#include <atomic>

#include "internal/platform/sockets.hpp"
#include "internal/platform/sockets_sys.hpp"

namespace torvane::platform {
namespace {

using winsock::sock;

// How long one wait of a blocked server call lasts before it looks at its shutdown flag:
// Windows has no shutdown of a listening or unconnected socket that wakes a waiting thread.
constexpr int kServerPollMs = 250;
// Accepts and ignored errors taken in one call before it reports "nothing yet" instead.
constexpr int kMaxRetries = 64;

int family(const AddrPort& ap) { return ap.addr.is4() ? AF_INET : AF_INET6; }

// A server's wait for its next datagram or connection: true when the socket became ready
// within one turn.
bool serverWait(std::intptr_t s) {
  auto r = winsock::waitFor(static_cast<SOCKET>(s), false, INVALID_SOCKET, kServerPollMs);
  return r && r->ready;
}

Result<SockFd> serverSocket(const AddrPort& at, int type) {
  auto fd = winsock::open(family(at), type, 0, true);
  if (!fd) return fail(fd.error());
  // Windows keeps a port free of connections in TIME_WAIT for a listener anyway; what it
  // needs is the promise that no other socket binds the same port beside ours.
  BOOL one = TRUE;
  ::setsockopt(sock(*fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (type == SOCK_DGRAM) winsock::ignorePortUnreachable(sock(*fd));
  sockaddr_storage ss;
  const int len = toSockaddr(at, ss);
  if (::bind(sock(*fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(winsock::error(fmt::format("bind {}", at.str()), ::WSAGetLastError()));
  }
  return fd;
}

void setNoDelay(const SockFd& fd) {
  BOOL one = TRUE;
  ::setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

// The interrupt is a loopback UDP socket sent to itself: once the one datagram is queued the
// socket stays readable, and select() and WSAPoll can wait on it beside any other socket.
Result<NetInterrupt> NetInterrupt::make() {
  auto fd = winsock::selfConnectedUdp("interrupt");
  if (!fd) return fail(fd.error());
  NetInterrupt n;
  n.fd_ = std::make_shared<SockFd>(std::move(*fd));
  n.fired_ = std::make_shared<std::atomic<bool>>(false);
  return n;
}

void NetInterrupt::fire() const {
  if (!fired_ || fired_->exchange(true)) return;
  const char one = 1;
  ::send(sock(*fd_), &one, 1, 0);
}

namespace netsys {

Result<size_t> recvBatch(std::intptr_t s, std::span<Datagram> out, bool from, bool skipRefused) {
  // Winsock reads one datagram per call; the batch is those calls in a row, up to the
  // first that finds the queue empty.
  size_t got = 0;
  for (; got < out.size(); got++) {
    sockaddr_storage ss;
    auto n = recvOne(s, out[got].buf, from ? &ss : nullptr, skipRefused);
    if (!n) {
      if (got > 0) break;  // what was read goes out first; the error comes again next call
      return fail(n.error());
    }
    if (!*n) break;
    out[got].n = **n;
    if (from) {
      out[got].from = fromSockaddr(ss);
      out[got].arrived = NetClock::now();  // Winsock keeps no receive time: the read's
    }
  }
  return got;
}

Result<SockFd> datagramServer(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  // Room for a burst while every reader is busy; past it the system drops datagrams.
  int rcvbuf = 4 << 20;
  ::setsockopt(sock(*fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  return fd;
}

Result<SockFd> streamServer(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  if (::listen(sock(*fd), SOMAXCONN) != 0) {
    return fail(winsock::error(fmt::format("listen {}", at.str()), ::WSAGetLastError()));
  }
  return fd;
}

void awaitConnection(std::intptr_t s) { serverWait(s); }

// Nothing wakes a waiting thread here: each wait is short and looks at the flag after it.
void wakeServerCalls(std::intptr_t) {}

}  // namespace netsys

void UdpConn::setReceiveBuffer(int bytes) {
  ::setsockopt(sock(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

Result<size_t> UdpListener::recvFrom(std::span<uint8_t> buf, AddrPort& from) {
  // Blocks until a datagram or shutdown(): each turn waits a bounded time, then looks at
  // the flag again.
  for (;;) {
    auto n = tryRecvFrom(buf, from);
    if (!n) return fail(n.error());
    if (*n) return **n;
    serverWait(fd_.get());
  }
}

Result<std::optional<TcpStream>> TcpListener::tryAccept() {
  for (int i = 0; i < kMaxRetries; i++) {
    if (shut_->load(std::memory_order_acquire)) return fail(Error("accept: " + ErrNetClosed.message(), ErrNetClosed));
    SOCKET s = ::accept(sock(fd_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      SockFd owner(static_cast<std::intptr_t>(s));
      if (shut_->load(std::memory_order_acquire)) continue;
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      if (auto st = winsock::setNonBlocking(s, true); !st) return fail(st.error());
      setNoDelay(owner);
      return std::optional<TcpStream>(TcpStream(std::move(owner)));
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return std::optional<TcpStream>();
    if (err == WSAECONNRESET || err == WSAECONNABORTED) continue;  // the client gave up first
    if (err == WSAEMFILE || err == WSAENOBUFS) {
      ::Sleep(50);  // out of sockets: let running exchanges finish first
      return std::optional<TcpStream>();
    }
    return fail(winsock::error("accept", err));
  }
  return std::optional<TcpStream>();
}

void setExclusiveListenerOptions(SysHandle socket) {
  // Windows' SO_REUSEADDR would let another socket take the port beside ours; the exclusive
  // option is its way to both rebind at once after a restart and never share.
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket.native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&one), sizeof one);
}

bool waitSocket(SysHandle socket, bool write, int ms) {
  auto r = winsock::waitFor(static_cast<SOCKET>(socket.native()), write, INVALID_SOCKET, ms);
  return r && r->ready;
}

}  // namespace torvane::platform
