// The socket layer over the system's socket calls (sockio) and each system's server sockets
// (sockets_sys.hpp): every wait here is bounded by a deadline or a shutdown flag.
#include "internal/platform/sockets.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/platform/sockets_sys.hpp"

namespace torvane::platform {
namespace {

using netsys::ErrEOF;
using netsys::recvOne;

// Accepts and ignored errors taken in one call before it reports "nothing yet" instead.
constexpr int kMaxRetries = 64;
// The most one send or receive call is given, so that its size fits every system's calls.
constexpr size_t kMaxChunk = 1 << 20;

int family(const AddrPort& ap) { return ap.addr.is4() ? AF_INET : AF_INET6; }

Error interrupted(std::string_view what) {
  return Error(fmt::format("{}: {}", what, ErrNetInterrupted.message()), ErrNetwork);
}

Error closed(std::string_view what) { return Error(fmt::format("{}: {}", what, ErrNetClosed.message()), ErrNetClosed); }

// Waits until s is ready (for writing with `write`), the deadline passes or the interrupt fires.
Status waitReady(std::intptr_t s, bool write, NetDeadline deadline, const NetInterrupt& intr, std::string_view what) {
  // Each turn waits at most a minute, and none outlasts the deadline.
  for (;;) {
    if (intr.fired()) return fail(interrupted(what));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - NetClock::now()).count();
    if (left <= 0) return fail(Error(fmt::format("{}: {}", what, ErrNetTimeout.message()), ErrNetTimeout));
    auto r = sockio::waitFor(SysHandle::fromNative(s), write, intr.waitable(),
                             static_cast<int>(std::min<long long>(left, 60'000)));
    if (!r) return fail(Error(fmt::format("{}: {}", what, r.error().message()), r.error()));
    if (r->woken) continue;  // the loop reports the interrupt
    if (r->ready) return ok();
  }
}

// A new non-blocking client socket for `to`, refused before anything is made when the
// interrupt has fired or the address is none.
Result<SockFd> clientSocket(const AddrPort& to, int type, int protocol, const NetInterrupt& intr, std::string_view what) {
  if (intr.fired()) return fail(interrupted(what));
  if (!to.addr.valid()) return fail(Error(fmt::format("{}: invalid address", what), ErrNetwork));
  return sockio::open(family(to), type, protocol, true);
}

Status sendDatagram(std::intptr_t s, std::span<const uint8_t> data, const AddrPort* to, bool dontWait,
                    std::string_view what) {
  sockaddr_storage ss;
  const int len = to != nullptr ? toSockaddr(*to, ss) : 0;
  if (sockio::sendTo(s, data, to != nullptr ? &ss : nullptr, len, dontWait) < 0) {
    return fail(sockio::error(what, sockio::lastError()));
  }
  return ok();
}

// Bounded by the deadline: every turn without a datagram waits for one.
Result<size_t> awaitDatagram(std::intptr_t s, std::span<uint8_t> buf, AddrPort* from, NetDeadline deadline,
                             const NetInterrupt& intr) {
  for (;;) {
    sockaddr_storage ss;
    auto n = recvOne(s, buf, from != nullptr ? &ss : nullptr, from != nullptr);
    if (!n) return fail(n.error());
    if (*n) {
      if (from != nullptr) *from = fromSockaddr(ss);
      return **n;
    }
    if (auto st = waitReady(s, false, deadline, intr, "read udp"); !st) return fail(st.error());
  }
}

Result<AddrPort> sockName(const SockFd& fd) {
  auto ss = sockio::localName(fd.get());
  if (!ss) return fail(ss.error());
  return fromSockaddr(*ss);
}

}  // namespace

namespace netsys {

Result<std::optional<size_t>> recvOne(std::intptr_t s, std::span<uint8_t> buf, sockaddr_storage* from,
                                      bool skipRefused) {
  for (int i = 0; i < kMaxRetries; i++) {
    const long n = sockio::recvFrom(s, buf, from, true);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    const int err = sockio::datagramError(sockio::lastError());
    if (sockio::wouldBlock(err)) return std::optional<size_t>();
    if (sockio::interrupted(err) || (skipRefused && sockio::refused(err))) continue;
    return fail(sockio::error("read udp", err));
  }
  return std::optional<size_t>();
}

}  // namespace netsys

// --- UdpConn ---

Result<UdpConn> UdpConn::dial(const AddrPort& to, const NetInterrupt& intr) {
  const std::string what = fmt::format("dial udp {}", to.str());
  auto fd = clientSocket(to, SOCK_DGRAM, IPPROTO_UDP, intr, what);
  if (!fd) return fail(fd.error());
  sockaddr_storage ss;
  const int len = toSockaddr(to, ss);
  if (int err = sockio::connect(fd->get(), ss, len); err != 0) return fail(sockio::error(what, err));
  UdpConn c;
  c.fd_ = std::move(*fd);
  return c;
}

Status UdpConn::send(std::span<const uint8_t> data) { return sendDatagram(fd_.get(), data, nullptr, false, "write udp"); }

Result<size_t> UdpConn::recv(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr) {
  return awaitDatagram(fd_.get(), buf, nullptr, deadline, intr);
}

Result<std::optional<size_t>> UdpConn::tryRecv(std::span<uint8_t> buf) { return recvOne(fd_.get(), buf, nullptr, false); }

Result<size_t> UdpConn::tryRecvBatch(std::span<Datagram> out) { return netsys::recvBatch(fd_.get(), out, false, false); }

Result<AddrPort> UdpConn::localAddr() const { return sockName(fd_); }

// --- UdpBoundSocket ---

Result<UdpBoundSocket> UdpBoundSocket::bind(const AddrPort& at, bool reuseAddr) {
  auto fd = sockio::open(family(at), SOCK_DGRAM, IPPROTO_UDP, true);
  if (!fd) return fail(fd.error());
  if (reuseAddr) {
    if (auto st = sockio::setReuseAddr(fd->get()); !st) return fail(st.error());
  }
  sockio::ignorePortUnreachable(fd->get());
  sockaddr_storage ss;
  const int len = toSockaddr(at, ss);
  if (int err = sockio::bind(fd->get(), ss, len); err != 0) {
    return fail(sockio::error(fmt::format("listen udp {}", at.str()), err));
  }
  UdpBoundSocket s;
  s.fd_ = std::move(*fd);
  return s;
}

Status UdpBoundSocket::sendTo(std::span<const uint8_t> data, const AddrPort& to) {
  return sendDatagram(fd_.get(), data, &to, false, fmt::format("write udp {}", to.str()));
}

Result<size_t> UdpBoundSocket::recvFrom(std::span<uint8_t> buf, AddrPort& from, NetDeadline deadline,
                                        const NetInterrupt& intr) {
  return awaitDatagram(fd_.get(), buf, &from, deadline, intr);
}

Result<AddrPort> UdpBoundSocket::localAddr() const { return sockName(fd_); }

// --- TcpStream ---

bool TcpStream::isEOF(const Error& e) { return e.is(ErrEOF); }

Result<TcpStream> TcpStream::dial(const AddrPort& to, NetDeadline deadline, const NetInterrupt& intr) {
  const std::string what = fmt::format("dial tcp {}", to.str());
  auto fd = clientSocket(to, SOCK_STREAM, IPPROTO_TCP, intr, what);
  if (!fd) return fail(fd.error());
  sockio::setNoDelay(fd->get());
  sockaddr_storage ss;
  const int len = toSockaddr(to, ss);
  if (int err = sockio::connect(fd->get(), ss, len); err != 0) {
    if (!sockio::inProgress(err)) return fail(sockio::error(what, err));
    if (auto st = waitReady(fd->get(), true, deadline, intr, what); !st) return fail(st.error());
    if (int soerr = sockio::pendingError(fd->get()); soerr != 0) return fail(sockio::error(what, soerr));
  }
  return TcpStream(std::move(*fd));
}

Status TcpStream::writeAll(std::span<const uint8_t> data, NetDeadline deadline, const NetInterrupt& intr) {
  // Bounded by the deadline: a turn that sends nothing waits for room.
  size_t off = 0;
  while (off < data.size()) {
    const long n = sockio::sendTo(fd_.get(), data.subspan(off, std::min(data.size() - off, kMaxChunk)), nullptr, 0, true);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    const int err = sockio::lastError();
    if (sockio::interrupted(err)) continue;
    if (!sockio::wouldBlock(err)) return fail(sockio::error("write tcp", err));
    if (auto st = waitReady(fd_.get(), true, deadline, intr, "write tcp"); !st) return st;
  }
  return ok();
}

Status TcpStream::readFull(std::span<uint8_t> buf, NetDeadline deadline, const NetInterrupt& intr) {
  // Bounded by the deadline: a turn that reads nothing waits for data.
  size_t off = 0;
  while (off < buf.size()) {
    auto n = tryRead(buf.subspan(off));
    if (!n) return fail(n.error());
    if (*n && **n == 0) {
      if (off == 0) return fail(Error("EOF", ErrEOF));
      return fail(Error("read tcp: unexpected EOF", ErrNetwork));
    }
    if (*n) {
      off += **n;
      continue;
    }
    if (auto st = waitReady(fd_.get(), false, deadline, intr, "read tcp"); !st) return st;
  }
  return ok();
}

Result<std::optional<size_t>> TcpStream::tryRead(std::span<uint8_t> buf) {
  for (;;) {
    const long n = sockio::recvFrom(fd_.get(), buf.first(std::min(buf.size(), kMaxChunk)), nullptr, true);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    const int err = sockio::lastError();
    if (sockio::interrupted(err)) continue;
    if (sockio::wouldBlock(err)) return std::optional<size_t>();
    return fail(sockio::error("read tcp", err));
  }
}

// --- UdpListener ---

UdpListener::UdpListener(UdpListener&&) noexcept = default;
UdpListener& UdpListener::operator=(UdpListener&&) noexcept = default;
UdpListener::~UdpListener() = default;

Result<UdpListener> UdpListener::listen(const AddrPort& at) {
  auto fd = netsys::datagramServer(at);
  if (!fd) return fail(fd.error());
  UdpListener l;
  l.fd_ = std::move(*fd);
  l.shut_ = std::make_unique<std::atomic<bool>>(false);
  return l;
}

Status UdpListener::sendTo(std::span<const uint8_t> data, const AddrPort& to) {
  return sendDatagram(fd_.get(), data, &to, false, "write udp");
}

Result<std::optional<size_t>> UdpListener::tryRecvFrom(std::span<uint8_t> buf, AddrPort& from) {
  if (shut_->load(std::memory_order_acquire)) return fail(closed("read udp"));
  sockaddr_storage ss;
  // A client's ICMP error reported on the shared socket says nothing about the next datagram.
  auto n = recvOne(fd_.get(), buf, &ss, true);
  if (n && *n) from = fromSockaddr(ss);
  return n;
}

Result<size_t> UdpListener::tryRecvBatch(std::span<Datagram> out) {
  if (shut_->load(std::memory_order_acquire)) return fail(closed("read udp"));
  // A client's ICMP error reported on the shared socket says nothing about the next datagram.
  return netsys::recvBatch(fd_.get(), out, true, true);
}

Status UdpListener::trySendTo(std::span<const uint8_t> data, const AddrPort& to) {
  return sendDatagram(fd_.get(), data, &to, true, "write udp");
}

void UdpListener::shutdown() {
  if (!shut_ || shut_->exchange(true)) return;
  netsys::wakeServerCalls(fd_.get());
}

Result<AddrPort> UdpListener::localAddr() const { return sockName(fd_); }

// --- TcpListener ---

TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::listen(const AddrPort& at) {
  auto fd = netsys::streamServer(at);
  if (!fd) return fail(fd.error());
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
    netsys::awaitConnection(fd_.get());
  }
}

void TcpListener::shutdown() {
  if (!shut_ || shut_->exchange(true)) return;
  netsys::wakeServerCalls(fd_.get());
}

Result<AddrPort> TcpListener::localAddr() const { return sockName(fd_); }

}  // namespace torvane::platform
