// UDP and TCP sockets for servers and short client exchanges, with deadlines and a shared
// interrupt: every blocking call here returns as soon as its deadline passes or its
// interrupt fires, so one interrupt ends all exchanges of a component at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockfd.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::platform {

using NetClock = std::chrono::steady_clock;
using NetDeadline = NetClock::time_point;

// Every socket failure carries ErrNetwork in its chain; a deadline that passed carries
// ErrNetTimeout as well, and a call on a listener that was shut down ErrNetClosed.
inline const Error ErrNetwork{"network error"};
inline const Error ErrNetTimeout{"i/o timeout", ErrNetwork};
inline const Error ErrNetClosed{"use of closed network connection", ErrNetwork};
// Returned (with ErrNetwork) by a call that the interrupt ended.
inline const Error ErrNetInterrupted{"operation interrupted"};

// A one-way latch that wakes every call waiting on it; it never resets.
class NetInterrupt {
 public:
  static Result<NetInterrupt> make();
  void fire() const;
  bool fired() const { return fired_ && fired_->load(std::memory_order_acquire); }
  // For event loops: readable once fired.
  SysHandle waitable() const { return SysHandle::fromNative(fd_ ? fd_->get() : -1); }

 private:
  std::shared_ptr<SockFd> fd_;
  std::shared_ptr<std::atomic<bool>> fired_;
};

// One datagram of a batch read: the buffer it goes to, and what came (a datagram larger
// than the buffer is cut to its size).
struct Datagram {
  std::span<uint8_t> buf;
  size_t n = 0;
  AddrPort from;  // the sender, for a listener's reads
  // For a listener's reads: when the datagram arrived, as far as the system tells (the time
  // of the read where it does not), so that a reader can tell how long it was queued.
  NetDeadline arrived{};
};

// A connected, non-blocking UDP socket for one exchange with a server.
class UdpConn {
 public:
  static Result<UdpConn> dial(const AddrPort& to, const NetInterrupt& intr);
  Status send(std::span<const uint8_t> data);
  // One datagram; a datagram larger than buf is cut to buf's size.
  Result<size_t> recv(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr);
  // For event loops: the handle to wait on (Poller), and a read that never blocks (nullopt when
  // no datagram is queued).
  SysHandle waitable() const { return SysHandle::fromNative(fd_.get()); }
  Result<std::optional<size_t>> tryRecv(std::span<uint8_t> buf);
  // What is queued, up to out.size() datagrams, in one call: the number read, 0 when none
  // is queued.
  Result<size_t> tryRecvBatch(std::span<Datagram> out);
  // Room for a burst of datagrams while the reader is busy (the system's limit applies).
  void setReceiveBuffer(int bytes);
  // The local address and port the system chose for this destination.
  Result<AddrPort> localAddr() const;

 private:
  SockFd fd_;
};

// An unconnected, non-blocking UDP socket bound to a chosen local address and port, for
// client exchanges that must leave from that port and see who answered.
class UdpBoundSocket {
 public:
  // `reuseAddr`: SO_REUSEADDR before the bind, so the port may be bound again while another
  // socket still holds it (a probe port kept for a whole session). Failing to set the
  // option fails the bind.
  static Result<UdpBoundSocket> bind(const AddrPort& at, bool reuseAddr);
  Status sendTo(std::span<const uint8_t> data, const AddrPort& to);
  // One datagram and its sender; ErrNetTimeout once the deadline passes.
  Result<size_t> recvFrom(std::span<uint8_t> buf, AddrPort& from, NetDeadline deadline, const NetInterrupt& intr);
  Result<AddrPort> localAddr() const;

 private:
  SockFd fd_;
};

// A non-blocking TCP connection.
class TcpStream {
 public:
  static Result<TcpStream> dial(const AddrPort& to, NetDeadline deadline, const NetInterrupt& intr);
  Status writeAll(std::span<const uint8_t> data, NetDeadline deadline, const NetInterrupt& intr);
  // Reads exactly buf.size() bytes; the peer closing first is an error ("EOF").
  Status readFull(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr);
  // True when the peer closed before sending anything of the next read (for servers).
  static bool isEOF(const Error& e);

  // For event loops: the handle to wait on (Poller), and a read that never blocks (nullopt when
  // nothing is queued, 0 when the peer has closed).
  SysHandle waitable() const { return SysHandle::fromNative(fd_.get()); }
  Result<std::optional<size_t>> tryRead(std::span<uint8_t> buf);

 private:
  friend class TcpListener;
  explicit TcpStream(SockFd fd) : fd_(std::move(fd)) {}
  SockFd fd_;
};

// A bound UDP server socket that many threads may read at once; each datagram goes to one
// reader.
class UdpListener {
 public:
  static Result<UdpListener> listen(const AddrPort& at);
  UdpListener(UdpListener&&) noexcept;
  UdpListener& operator=(UdpListener&&) noexcept;
  ~UdpListener();
  // Blocks for the next datagram; ErrNetClosed once shutdown() was called.
  Result<size_t> recvFrom(std::span<uint8_t> buf, AddrPort& from);
  Status sendTo(std::span<const uint8_t> data, const AddrPort& to);
  // Wakes every reader; later reads fail with ErrNetClosed. Safe from any thread.
  void shutdown();
  Result<AddrPort> localAddr() const;

  // For event loops: the handle to wait on (Poller), and calls that never block. tryRecvFrom
  // gives nullopt when no datagram is queued; trySendTo drops a datagram the socket has no
  // room for, as a full network would.
  SysHandle waitable() const { return SysHandle::fromNative(fd_.get()); }
  Result<std::optional<size_t>> tryRecvFrom(std::span<uint8_t> buf, AddrPort& from);
  // What is queued, up to out.size() datagrams with their senders, in one call: the number
  // read, 0 when none is queued.
  Result<size_t> tryRecvBatch(std::span<Datagram> out);
  Status trySendTo(std::span<const uint8_t> data, const AddrPort& to);

 private:
  UdpListener() = default;
  SockFd fd_;
  std::unique_ptr<std::atomic<bool>> shut_;
};

// The options of a listening socket that a library opens (an HTTP server's): the address is
// reusable at once after a restart, but the port is never shared with another listener, so
// a second server on a taken port fails instead of receiving part of its connections.
void setExclusiveListenerOptions(SysHandle socket);

// Whether a connection that a library accepted (an HTTP server's) becomes readable (writable
// with `write`) within `ms`; an error on it counts as ready, for the next call to report.
bool waitSocket(SysHandle socket, bool write, int ms);

// A listening TCP socket that many threads may accept on at once.
class TcpListener {
 public:
  static Result<TcpListener> listen(const AddrPort& at);
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();
  // Blocks for the next connection; ErrNetClosed once shutdown() was called.
  Result<TcpStream> accept();
  // For event loops: the handle to wait on (Poller), and an accept that never blocks (nullopt
  // when no connection is waiting).
  SysHandle waitable() const { return SysHandle::fromNative(fd_.get()); }
  Result<std::optional<TcpStream>> tryAccept();
  void shutdown();
  Result<AddrPort> localAddr() const;

 private:
  TcpListener() = default;
  SockFd fd_;
  std::unique_ptr<std::atomic<bool>> shut_;
};

}  // namespace torvane::platform
