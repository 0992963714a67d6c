#include "internal/platform/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "internal/platform/sockaddr_linux.hpp"

namespace torvane::platform {
namespace {

// How often a blocked server read looks at its shutdown flag even if no wake-up reached it.
constexpr int kServerPollMs = 500;
// shutdown() wakes a listener's poll itself (the socket stops listening and reports a hang-up),
// so an idle accept loop needs no frequent look of its own: each look costs a wake-up, for
// every listener, all the time the agent runs. The look is only a safety net.
constexpr int kAcceptPollMs = 60'000;
const Error ErrEOF{"EOF"};

Error netError(std::string_view what, int errnum) {
  return Error(fmt::format("{}: {}", what, std::strerror(errnum)), ErrNetwork);
}

int family(const AddrPort& ap) { return ap.addr.is4() ? AF_INET : AF_INET6; }

// Waits until fd is ready for `events`, the deadline passes or the interrupt fires.
Status waitReady(int fd, short events, NetDeadline deadline, const NetInterrupt& intr, std::string_view what) {
  for (;;) {
    if (intr.fired()) return fail(Error(fmt::format("{}: {}", what, ErrNetInterrupted.message()), ErrNetwork));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - NetClock::now()).count();
    if (left <= 0) return fail(Error(fmt::format("{}: {}", what, ErrNetTimeout.message()), ErrNetTimeout));
    const int wake = static_cast<int>(intr.waitable().native());
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(std::min<long>(left, 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(netError(what, errno));
    }
    if (n > 0 && fds[1].revents != 0) continue;  // the loop reports the interrupt
    if (n > 0 && fds[0].revents != 0) return ok();
  }
}

Result<Fd> newSocket(int fam, int type) {
  int fd = ::socket(fam, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(netError("socket", errno));
  return Fd(fd);
}

Result<Fd> serverSocket(const AddrPort& at, int type) {
  int fd = ::socket(family(at), type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(netError("socket", errno));
  Fd owner(fd);
  int one = 1;
  // Only for TCP, against connections in TIME_WAIT; on UDP it would let a second server
  // bind the same port.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Blocking reads that still come back now and then, so a missed wake-up cannot keep a
  // reader past shutdown.
  timeval tv{0, kServerPollMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss;
  socklen_t len = toSockaddr(at, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(netError(fmt::format("bind {}", at.str()), errno));
  }
  return owner;
}

Result<AddrPort> sockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(netError("getsockname", errno));
  return fromSockaddr(ss);
}

}  // namespace

Result<NetInterrupt> NetInterrupt::make() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return fail(netError("eventfd", errno));
  NetInterrupt n;
  n.fd_ = std::make_shared<Fd>(fd);
  n.fired_ = std::make_shared<std::atomic<bool>>(false);
  return n;
}

void NetInterrupt::fire() const {
  if (!fired_ || fired_->exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(fd_->get(), &one, sizeof one);
}

// --- UdpConn ---

Result<UdpConn> UdpConn::dial(const AddrPort& to, const NetInterrupt& intr) {
  if (intr.fired()) return fail(Error(fmt::format("dial udp {}: {}", to.str(), ErrNetInterrupted.message()), ErrNetwork));
  if (!to.addr.valid()) return fail(Error(fmt::format("dial udp {}: invalid address", to.str()), ErrNetwork));
  auto fd = newSocket(family(to), SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  sockaddr_storage ss;
  socklen_t len = toSockaddr(to, ss);
  if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(netError(fmt::format("dial udp {}", to.str()), errno));
  }
  UdpConn c;
  c.fd_ = std::move(*fd);
  return c;
}

Status UdpConn::send(std::span<const uint8_t> data) {
  if (::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) < 0) return fail(netError("write udp", errno));
  return ok();
}

Result<size_t> UdpConn::recv(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(netError("read udp", errno));
    if (auto st = waitReady(fd_.get(), POLLIN, deadline, intr, "read udp"); !st) return fail(st.error());
  }
}

Result<std::optional<size_t>> UdpConn::tryRecv(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return fail(netError("read udp", errno));
  }
}

namespace {

// Up to out.size() queued datagrams in one recvmmsg; senders only when `from` is set.
constexpr size_t kMaxBatch = 64;

// When a datagram arrived on the steady clock, from the kernel's receive time stamp (on the
// wall clock) in its control data; the time of the read when it carries none.
NetDeadline arrivalOf(msghdr& h, NetDeadline readAt, const timespec& wallNow) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    auto queued = std::chrono::seconds(wallNow.tv_sec - ts.tv_sec) + std::chrono::nanoseconds(wallNow.tv_nsec - ts.tv_nsec);
    // A wall clock set back meanwhile would make it negative: then nothing is known.
    if (queued > NetClock::duration::zero()) return readAt - std::chrono::duration_cast<NetClock::duration>(queued);
    return readAt;
  }
  return readAt;
}

// `from`: a listener's read, which also learns each datagram's sender and arrival.
Result<size_t> recvBatch(int fd, std::span<Datagram> out, bool from, bool skipRefused) {
  size_t n = std::min(out.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> addrs;
  struct alignas(cmsghdr) control {
    char bytes[CMSG_SPACE(sizeof(timespec))];
  };
  std::array<control, kMaxBatch> ctrl;
  for (size_t i = 0; i < n; i++) {
    iov[i] = iovec{out[i].buf.data(), out[i].buf.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (from) {
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_control = ctrl[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i].bytes;
    }
  }
  for (;;) {
    int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got >= 0) {
      NetDeadline readAt{};
      timespec wallNow{};
      if (from && got > 0) {
        readAt = NetClock::now();
        ::clock_gettime(CLOCK_REALTIME, &wallNow);
      }
      for (size_t i = 0; i < static_cast<size_t>(got); i++) {
        out[i].n = std::min<size_t>(msgs[i].msg_len, out[i].buf.size());
        if (from) {
          out[i].from = fromSockaddr(addrs[i]);
          out[i].arrived = arrivalOf(msgs[i].msg_hdr, readAt, wallNow);
        }
      }
      return static_cast<size_t>(got);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno == EINTR || (skipRefused && errno == ECONNREFUSED)) continue;
    return fail(netError("read udp", errno));
  }
}

}  // namespace

Result<size_t> UdpConn::tryRecvBatch(std::span<Datagram> out) { return recvBatch(fd_.get(), out, false, false); }

void UdpConn::setReceiveBuffer(int bytes) {
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Result<AddrPort> UdpConn::localAddr() const { return sockName(fd_.get()); }

// --- UdpBoundSocket ---

Result<UdpBoundSocket> UdpBoundSocket::bind(const AddrPort& at, bool reuseAddr) {
  auto fd = newSocket(family(at), SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  if (reuseAddr) {
    int one = 1;
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      return fail(netError("setsockopt SO_REUSEADDR", errno));
    }
  }
  sockaddr_storage ss;
  socklen_t len = toSockaddr(at, ss);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(netError(fmt::format("listen udp {}", at.str()), errno));
  }
  UdpBoundSocket s;
  s.fd_ = std::move(*fd);
  return s;
}

Status UdpBoundSocket::sendTo(std::span<const uint8_t> data, const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = toSockaddr(to, ss);
  if (::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return fail(netError(fmt::format("write udp {}", to.str()), errno));
  }
  return ok();
}

Result<size_t> UdpBoundSocket::recvFrom(std::span<uint8_t> buf, AddrPort& from, NetDeadline deadline,
                                   const NetInterrupt& intr) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      from = fromSockaddr(ss);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(netError("read udp", errno));
    if (auto st = waitReady(fd_.get(), POLLIN, deadline, intr, "read udp"); !st) return fail(st.error());
  }
}

Result<AddrPort> UdpBoundSocket::localAddr() const { return sockName(fd_.get()); }

// --- TcpStream ---

bool TcpStream::isEOF(const Error& e) { return e.is(ErrEOF); }

Result<TcpStream> TcpStream::dial(const AddrPort& to, NetDeadline deadline, const NetInterrupt& intr) {
  std::string what = fmt::format("dial tcp {}", to.str());
  if (intr.fired()) return fail(Error(fmt::format("{}: {}", what, ErrNetInterrupted.message()), ErrNetwork));
  if (!to.addr.valid()) return fail(Error(what + ": invalid address", ErrNetwork));
  auto fd = newSocket(family(to), SOCK_STREAM);
  if (!fd) return fail(fd.error());
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = toSockaddr(to, ss);
  if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail(netError(what, errno));
    if (auto st = waitReady(fd->get(), POLLOUT, deadline, intr, what); !st) return fail(st.error());
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return fail(netError(what, soerr));
  }
  return TcpStream(std::move(*fd));
}

Status TcpStream::writeAll(std::span<const uint8_t> data, NetDeadline deadline, const NetInterrupt& intr) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(netError("write tcp", errno));
    if (auto st = waitReady(fd_.get(), POLLOUT, deadline, intr, "write tcp"); !st) return st;
  }
  return ok();
}

Status TcpStream::readFull(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr) {
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::recv(fd_.get(), buf.data() + off, buf.size() - off, 0);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (off == 0) return fail(Error("EOF", ErrEOF));
      return fail(Error("read tcp: unexpected EOF", ErrNetwork));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(netError("read tcp", errno));
    if (auto st = waitReady(fd_.get(), POLLIN, deadline, intr, "read tcp"); !st) return st;
  }
  return ok();
}

Result<std::optional<size_t>> TcpStream::tryRead(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return fail(netError("read tcp", errno));
  }
}

// --- UdpListener ---

UdpListener::UdpListener(UdpListener&&) noexcept = default;
UdpListener& UdpListener::operator=(UdpListener&&) noexcept = default;
UdpListener::~UdpListener() = default;

Result<UdpListener> UdpListener::listen(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  // Room for a burst while every reader is busy; past it the kernel drops datagrams.
  int rcvbuf = 4 << 20;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Each datagram's arrival, so that a reader can drop what waited too long in that room.
  int on = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  UdpListener l;
  l.fd_ = std::move(*fd);
  l.shut_ = std::make_unique<std::atomic<bool>>(false);
  return l;
}

Result<size_t> UdpListener::recvFrom(std::span<uint8_t> buf, AddrPort& from) {
  for (;;) {
    if (shut_->load(std::memory_order_acquire)) return fail(Error("read udp: " + ErrNetClosed.message(), ErrNetClosed));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (shut_->load(std::memory_order_acquire)) continue;
    if (n >= 0) {
      from = fromSockaddr(ss);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) continue;
    return fail(netError("read udp", errno));
  }
}

Status UdpListener::sendTo(std::span<const uint8_t> data, const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = toSockaddr(to, ss);
  if (::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return fail(netError("write udp", errno));
  }
  return ok();
}

Result<std::optional<size_t>> UdpListener::tryRecvFrom(std::span<uint8_t> buf, AddrPort& from) {
  for (;;) {
    if (shut_->load(std::memory_order_acquire)) return fail(Error("read udp: " + ErrNetClosed.message(), ErrNetClosed));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      from = fromSockaddr(ss);
      return std::optional<size_t>(static_cast<size_t>(n));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    // A client's ICMP error reported on the shared socket says nothing about the next datagram.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    return fail(netError("read udp", errno));
  }
}

Result<size_t> UdpListener::tryRecvBatch(std::span<Datagram> out) {
  if (shut_->load(std::memory_order_acquire)) return fail(Error("read udp: " + ErrNetClosed.message(), ErrNetClosed));
  // A client's ICMP error reported on the shared socket says nothing about the next datagram.
  return recvBatch(fd_.get(), out, true, true);
}

Status UdpListener::trySendTo(std::span<const uint8_t> data, const AddrPort& to) {
  sockaddr_storage ss;
  socklen_t len = toSockaddr(to, ss);
  if (::sendto(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
               len) < 0) {
    return fail(netError("write udp", errno));
  }
  return ok();
}

void UdpListener::shutdown() {
  if (!shut_ || shut_->exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes blocked readers, even on an unconnected socket
}

Result<AddrPort> UdpListener::localAddr() const { return sockName(fd_.get()); }

// --- TcpListener ---

TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::listen(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  if (::listen(fd->get(), 1024) != 0) return fail(netError(fmt::format("listen {}", at.str()), errno));
  // Non-blocking, so that an event loop's accept never waits for a connection another
  // thread took first; accept() waits with poll instead.
  if (::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK) != 0) {
    return fail(netError(fmt::format("listen {}", at.str()), errno));
  }
  TcpListener l;
  l.fd_ = std::move(*fd);
  l.shut_ = std::make_unique<std::atomic<bool>>(false);
  return l;
}

Result<TcpStream> TcpListener::accept() {
  for (;;) {
    auto c = tryAccept();
    if (!c) return fail(c.error());
    if (*c) return std::move(**c);
    pollfd p{fd_.get(), POLLIN, 0};
    ::poll(&p, 1, kAcceptPollMs);
  }
}

Result<std::optional<TcpStream>> TcpListener::tryAccept() {
  for (;;) {
    if (shut_->load(std::memory_order_acquire)) return fail(Error("accept: " + ErrNetClosed.message(), ErrNetClosed));
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Fd owner(fd);
      if (shut_->load(std::memory_order_acquire)) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::optional<TcpStream>(TcpStream(std::move(owner)));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpStream>();
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EINVAL) {
      // shutdown() turns the socket into one that no longer listens.
      if (shut_->load(std::memory_order_acquire)) continue;
      return fail(netError("accept", errno));
    }
    if (errno == EMFILE || errno == ENFILE) {
      ::poll(nullptr, 0, 50);  // out of descriptors: let running exchanges finish first
      return std::optional<TcpStream>();
    }
    return fail(netError("accept", errno));
  }
}

void TcpListener::shutdown() {
  if (!shut_ || shut_->exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes threads blocked in accept
}

Result<AddrPort> TcpListener::localAddr() const { return sockName(fd_.get()); }

void setExclusiveListenerOptions(SysHandle socket) {
  const int fd = static_cast<int>(socket.native());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

bool waitSocket(SysHandle socket, bool write, int ms) {
  pollfd p{static_cast<int>(socket.native()), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, std::max(ms, 0));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace torvane::platform
