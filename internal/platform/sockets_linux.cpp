// This machine's half of the socket layer: the interrupt, the server sockets, the batch read
// and the blocked server calls; the rest is sockets.cpp.
#include "internal/platform/sockets.hpp"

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
#include "internal/platform/sockets_sys.hpp"

namespace torvane::platform {
namespace {

// How often a blocked server read looks at its shutdown flag even if no wake-up reached it.
constexpr int kServerPollMs = 500;
// shutdown() wakes a listener's poll itself (the socket stops listening and reports a hang-up),
// so an idle accept loop needs no frequent look of its own: each look costs a wake-up, for
// every listener, all the time the agent runs. The look is only a safety net.
constexpr int kAcceptPollMs = 60'000;

Error netError(std::string_view what, int errnum) { return sockio::error(what, errnum); }

int family(const AddrPort& ap) { return ap.addr.is4() ? AF_INET : AF_INET6; }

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

namespace netsys {

// `from`: a listener's read, which also learns each datagram's sender and arrival.
Result<size_t> recvBatch(std::intptr_t s, std::span<Datagram> out, bool from, bool skipRefused) {
  const int fd = static_cast<int>(s);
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

Result<SockFd> datagramServer(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_DGRAM);
  if (!fd) return fail(fd.error());
  // Room for a burst while every reader is busy; past it the kernel drops datagrams.
  int rcvbuf = 4 << 20;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // Each datagram's arrival, so that a reader can drop what waited too long in that room.
  int on = 1;
  ::setsockopt(fd->get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return fd;
}

Result<SockFd> streamServer(const AddrPort& at) {
  auto fd = serverSocket(at, SOCK_STREAM);
  if (!fd) return fail(fd.error());
  if (::listen(fd->get(), 1024) != 0) return fail(netError(fmt::format("listen {}", at.str()), errno));
  // Non-blocking, so that an event loop's accept never waits for a connection another
  // thread took first; accept() waits with poll instead.
  if (::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK) != 0) {
    return fail(netError(fmt::format("listen {}", at.str()), errno));
  }
  return fd;
}

void awaitConnection(std::intptr_t s) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  ::poll(&p, 1, kAcceptPollMs);
}

// Wakes blocked readers and accepts, even on an unconnected socket.
void wakeServerCalls(std::intptr_t s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

}  // namespace netsys

void UdpConn::setReceiveBuffer(int bytes) {
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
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
