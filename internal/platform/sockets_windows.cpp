#include "internal/platform/winsock_windows.hpp"

#include "internal/platform/sockaddr_ip.hpp"

#include <algorithm>
#include <atomic>

#include "internal/platform/sockets.hpp"

// Winsock sockets, all non-blocking: a deadline or the interrupt ends a wait because every
// wait is a select() on the socket and the interrupt's own socket together.
namespace torvane::platform {
namespace {

using winsock::sock;

// How long one wait of a blocked server call lasts before it looks at its shutdown flag:
// Windows has no shutdown of a listening or unconnected socket that wakes a waiting thread.
constexpr int kServerPollMs = 250;
// Accepts and ignored errors taken in one call before it reports "nothing yet" instead.
constexpr int kMaxRetries = 64;
const Error ErrEOF{"EOF"};

int family(const AddrPort& ap) { return ap.addr.is4() ? AF_INET : AF_INET6; }

SOCKET wakeOf(const NetInterrupt& intr) {
  return intr.waitable().valid() ? static_cast<SOCKET>(intr.waitable().native()) : INVALID_SOCKET;
}

// Waits until s is ready (for writing with `write`), the deadline passes or the interrupt fires.
Status waitReady(SOCKET s, bool write, NetDeadline deadline, const NetInterrupt& intr, std::string_view what) {
  // Each turn waits at most a minute, and none outlasts the deadline.
  for (;;) {
    if (intr.fired()) return fail(Error(fmt::format("{}: {}", what, ErrNetInterrupted.message()), ErrNetwork));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - NetClock::now()).count();
    if (left <= 0) return fail(Error(fmt::format("{}: {}", what, ErrNetTimeout.message()), ErrNetTimeout));
    auto r = winsock::waitFor(s, write, wakeOf(intr), static_cast<int>(std::min<long long>(left, 60'000)));
    if (!r) return fail(Error(fmt::format("{}: {}", what, r.error().message()), r.error()));
    if (r->woken) continue;  // the loop reports the interrupt
    if (r->ready) return ok();
  }
}

// A server's wait for its next datagram or connection: true when the socket became ready
// within one turn.
bool serverWait(const SockFd& fd) {
  auto r = winsock::waitFor(sock(fd), false, INVALID_SOCKET, kServerPollMs);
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

Result<AddrPort> sockName(const SockFd& fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(winsock::error("getsockname", ::WSAGetLastError()));
  }
  return fromSockaddr(ss);
}

// One datagram without waiting: its size (cut to buf), nullopt when none is queued. A
// datagram larger than buf fails with WSAEMSGSIZE after filling it, which is the cut the
// callers expect. `skipRefused`: a port-unreachable answer to an earlier send is no failure
// of this read.
Result<std::optional<size_t>> recvOne(const SockFd& fd, std::span<uint8_t> buf, sockaddr_storage* from,
                                      bool skipRefused) {
  for (int i = 0; i < kMaxRetries; i++) {
    int fromLen = sizeof(sockaddr_storage);
    if (from != nullptr) std::memset(from, 0, sizeof *from);
    const int n = ::recvfrom(sock(fd), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                             reinterpret_cast<sockaddr*>(from), from != nullptr ? &fromLen : nullptr);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    const int err = ::WSAGetLastError();
    if (err == WSAEMSGSIZE) return std::optional<size_t>(buf.size());
    if (err == WSAEWOULDBLOCK) return std::optional<size_t>();
    // A UDP socket learns of an unreachable port as a "reset"; Linux calls it a refusal.
    const int code = err == WSAECONNRESET ? WSAECONNREFUSED : err;
    if (skipRefused && code == WSAECONNREFUSED) continue;
    return fail(winsock::error("read udp", code));
  }
  return std::optional<size_t>();
}

Result<size_t> recvBatch(const SockFd& fd, std::span<Datagram> out, bool from, bool skipRefused) {
  // Winsock reads one datagram per call; the batch is those calls in a row, up to the
  // first that finds the queue empty.
  size_t got = 0;
  for (; got < out.size(); got++) {
    sockaddr_storage ss;
    auto n = recvOne(fd, out[got].buf, from ? &ss : nullptr, skipRefused);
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

Status sendDatagram(const SockFd& fd, std::span<const uint8_t> data, const AddrPort* to, std::string_view what) {
  sockaddr_storage ss;
  const int len = to != nullptr ? toSockaddr(*to, ss) : 0;
  const int n = ::sendto(sock(fd), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                         to != nullptr ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len);
  if (n == SOCKET_ERROR) return fail(winsock::error(what, ::WSAGetLastError()));
  return ok();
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

// --- UdpConn ---

Result<UdpConn> UdpConn::dial(const AddrPort& to, const NetInterrupt& intr) {
  if (intr.fired()) return fail(Error(fmt::format("dial udp {}: {}", to.str(), ErrNetInterrupted.message()), ErrNetwork));
  if (!to.addr.valid()) return fail(Error(fmt::format("dial udp {}: invalid address", to.str()), ErrNetwork));
  auto fd = winsock::open(family(to), SOCK_DGRAM, IPPROTO_UDP, true);
  if (!fd) return fail(fd.error());
  sockaddr_storage ss;
  const int len = toSockaddr(to, ss);
  if (::connect(sock(*fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(winsock::error(fmt::format("dial udp {}", to.str()), ::WSAGetLastError()));
  }
  UdpConn c;
  c.fd_ = std::move(*fd);
  return c;
}

Status UdpConn::send(std::span<const uint8_t> data) { return sendDatagram(fd_, data, nullptr, "write udp"); }

Result<size_t> UdpConn::recv(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr) {
  // Bounded by the deadline: every turn without a datagram waits for one.
  for (;;) {
    auto n = recvOne(fd_, buf, nullptr, false);
    if (!n) return fail(n.error());
    if (*n) return **n;
    if (auto st = waitReady(sock(fd_), false, deadline, intr, "read udp"); !st) return fail(st.error());
  }
}

Result<std::optional<size_t>> UdpConn::tryRecv(std::span<uint8_t> buf) { return recvOne(fd_, buf, nullptr, false); }

Result<size_t> UdpConn::tryRecvBatch(std::span<Datagram> out) { return recvBatch(fd_, out, false, false); }

void UdpConn::setReceiveBuffer(int bytes) {
  ::setsockopt(sock(fd_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

Result<AddrPort> UdpConn::localAddr() const { return sockName(fd_); }

// --- UdpBoundSocket ---

Result<UdpBoundSocket> UdpBoundSocket::bind(const AddrPort& at, bool reuseAddr) {
  auto fd = winsock::open(family(at), SOCK_DGRAM, IPPROTO_UDP, true);
  if (!fd) return fail(fd.error());
  if (reuseAddr) {
    BOOL one = TRUE;
    if (::setsockopt(sock(*fd), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
      return fail(winsock::error("setsockopt SO_REUSEADDR", ::WSAGetLastError()));
    }
  }
  winsock::ignorePortUnreachable(sock(*fd));
  sockaddr_storage ss;
  const int len = toSockaddr(at, ss);
  if (::bind(sock(*fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(winsock::error(fmt::format("listen udp {}", at.str()), ::WSAGetLastError()));
  }
  UdpBoundSocket s;
  s.fd_ = std::move(*fd);
  return s;
}

Status UdpBoundSocket::sendTo(std::span<const uint8_t> data, const AddrPort& to) {
  return sendDatagram(fd_, data, &to, fmt::format("write udp {}", to.str()));
}

Result<size_t> UdpBoundSocket::recvFrom(std::span<uint8_t> buf, AddrPort& from, NetDeadline deadline,
                                        const NetInterrupt& intr) {
  // Bounded by the deadline: every turn without a datagram waits for one.
  for (;;) {
    sockaddr_storage ss;
    auto n = recvOne(fd_, buf, &ss, true);
    if (!n) return fail(n.error());
    if (*n) {
      from = fromSockaddr(ss);
      return **n;
    }
    if (auto st = waitReady(sock(fd_), false, deadline, intr, "read udp"); !st) return fail(st.error());
  }
}

Result<AddrPort> UdpBoundSocket::localAddr() const { return sockName(fd_); }

// --- TcpStream ---

bool TcpStream::isEOF(const Error& e) { return e.is(ErrEOF); }

Result<TcpStream> TcpStream::dial(const AddrPort& to, NetDeadline deadline, const NetInterrupt& intr) {
  std::string what = fmt::format("dial tcp {}", to.str());
  if (intr.fired()) return fail(Error(fmt::format("{}: {}", what, ErrNetInterrupted.message()), ErrNetwork));
  if (!to.addr.valid()) return fail(Error(what + ": invalid address", ErrNetwork));
  auto fd = winsock::open(family(to), SOCK_STREAM, IPPROTO_TCP, true);
  if (!fd) return fail(fd.error());
  setNoDelay(*fd);
  sockaddr_storage ss;
  const int len = toSockaddr(to, ss);
  if (::connect(sock(*fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(winsock::error(what, err));
    if (auto st = waitReady(sock(*fd), true, deadline, intr, what); !st) return fail(st.error());
    int soerr = 0;
    int l = sizeof soerr;
    ::getsockopt(sock(*fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &l);
    if (soerr != 0) return fail(winsock::error(what, soerr));
  }
  return TcpStream(std::move(*fd));
}

Status TcpStream::writeAll(std::span<const uint8_t> data, NetDeadline deadline, const NetInterrupt& intr) {
  // Bounded by the deadline: a turn that sends nothing waits for room.
  size_t off = 0;
  while (off < data.size()) {
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20));
    const int n = ::send(sock(fd_), reinterpret_cast<const char*>(data.data() + off), chunk, 0);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(winsock::error("write tcp", err));
    if (auto st = waitReady(sock(fd_), true, deadline, intr, "write tcp"); !st) return st;
  }
  return ok();
}

Status TcpStream::readFull(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr) {
  // Bounded by the deadline: a turn that reads nothing waits for data.
  size_t off = 0;
  while (off < buf.size()) {
    const int chunk = static_cast<int>(std::min<size_t>(buf.size() - off, 1 << 20));
    const int n = ::recv(sock(fd_), reinterpret_cast<char*>(buf.data() + off), chunk, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (off == 0) return fail(Error("EOF", ErrEOF));
      return fail(Error("read tcp: unexpected EOF", ErrNetwork));
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(winsock::error("read tcp", err));
    if (auto st = waitReady(sock(fd_), false, deadline, intr, "read tcp"); !st) return st;
  }
  return ok();
}

Result<std::optional<size_t>> TcpStream::tryRead(std::span<uint8_t> buf) {
  const int chunk = static_cast<int>(std::min<size_t>(buf.size(), 1 << 20));
  const int n = ::recv(sock(fd_), reinterpret_cast<char*>(buf.data()), chunk, 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  const int err = ::WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return std::optional<size_t>();
  return fail(winsock::error("read tcp", err));
}

// --- UdpListener ---

UdpListener::UdpListener(UdpListener&&) noexcept = default;
UdpListener& UdpListener::operator=(UdpListener&&) noexcept = default;
UdpListener::~UdpListener() = default;

Result<UdpListener> UdpListener::listen(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  // Room for a burst while every reader is busy; past it the system drops datagrams.
  int rcvbuf = 4 << 20;
  ::setsockopt(sock(*fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  UdpListener l;
  l.fd_ = std::move(*fd);
  l.shut_ = std::make_unique<std::atomic<bool>>(false);
  return l;
}

Result<size_t> UdpListener::recvFrom(std::span<uint8_t> buf, AddrPort& from) {
  // Blocks until a datagram or shutdown(): each turn waits a bounded time, then looks at
  // the flag again.
  for (;;) {
    auto n = tryRecvFrom(buf, from);
    if (!n) return fail(n.error());
    if (*n) return **n;
    serverWait(fd_);
  }
}

Status UdpListener::sendTo(std::span<const uint8_t> data, const AddrPort& to) {
  return sendDatagram(fd_, data, &to, "write udp");
}

Result<std::optional<size_t>> UdpListener::tryRecvFrom(std::span<uint8_t> buf, AddrPort& from) {
  if (shut_->load(std::memory_order_acquire)) return fail(Error("read udp: " + ErrNetClosed.message(), ErrNetClosed));
  sockaddr_storage ss;
  // A client's ICMP error reported on the shared socket says nothing about the next datagram.
  auto n = recvOne(fd_, buf, &ss, true);
  if (n && *n) from = fromSockaddr(ss);
  return n;
}

Result<size_t> UdpListener::tryRecvBatch(std::span<Datagram> out) {
  if (shut_->load(std::memory_order_acquire)) return fail(Error("read udp: " + ErrNetClosed.message(), ErrNetClosed));
  return recvBatch(fd_, out, true, true);
}

Status UdpListener::trySendTo(std::span<const uint8_t> data, const AddrPort& to) {
  // The socket is non-blocking already: a full send buffer fails the send, dropping it.
  return sendDatagram(fd_, data, &to, "write udp");
}

void UdpListener::shutdown() {
  if (!shut_) return;
  shut_->store(true, std::memory_order_release);
}

Result<AddrPort> UdpListener::localAddr() const { return sockName(fd_); }

// --- TcpListener ---

TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::listen(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  if (::listen(sock(*fd), SOMAXCONN) != 0) {
    return fail(winsock::error(fmt::format("listen {}", at.str()), ::WSAGetLastError()));
  }
  TcpListener l;
  l.fd_ = std::move(*fd);
  l.shut_ = std::make_unique<std::atomic<bool>>(false);
  return l;
}

Result<TcpStream> TcpListener::accept() {
  // Blocks until a connection or shutdown(): each turn waits a bounded time, then looks at
  // the flag again.
  for (;;) {
    auto c = tryAccept();
    if (!c) return fail(c.error());
    if (*c) return std::move(**c);
    serverWait(fd_);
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

void TcpListener::shutdown() {
  if (!shut_) return;
  shut_->store(true, std::memory_order_release);
}

Result<AddrPort> TcpListener::localAddr() const { return sockName(fd_); }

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
