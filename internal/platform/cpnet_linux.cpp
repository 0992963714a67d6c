#include "internal/platform/cpnet.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stop_token>

#include "internal/base/context.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockaddr_ip.hpp"

namespace torvane::platform {
namespace {

// Splits an address text into a sockaddr; false when it is no IP literal.
bool toSockaddr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::string host = ip;
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  memset(&ss, 0, sizeof ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    if (auto pct = ip.find('%'); pct != std::string::npos) {
      s6->sin6_scope_id = if_nametoindex(ip.c_str() + pct + 1);
    }
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Go prints system errors in lower case ("connect: connection refused"); callers and logs
// compare against that text. The kit's error stays the cause, for its sentinels.
Error netError(std::string_view what, int errnum) {
  Error cause = errnum == ECONNREFUSED ? Error(systemError(what, errnum).message(), ErrConnRefused)
                                       : systemError(what, errnum);
  std::string reason = strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{}: {}", what, reason), cause);
}

// An eventfd that becomes readable when ctx ends, so that poll() can wait on both; none
// (fd() is -1) for a context that can never end, such as the probes' background one.
class CancelFd {
 public:
  explicit CancelFd(const Context& ctx)
      : fd_(ctx.stopToken().stop_possible() ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
    if (fd_ >= 0) {
      cb_.emplace(ctx.stopToken(), [fd = fd_] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~CancelFd() {
    cb_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace

Result<std::vector<std::string>> lookupHost(const Context& ctx, const std::string& host) {
  if (auto st = ctx.check(); !st) return fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return failf("lookup {}: no such host", host);
    return failf("lookup {}: {}", host, gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string ip = ipTextOf(ai->ai_addr);
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return failf("lookup {}: no such host", host);
  return out;
}

Result<TcpConn> connectTCP(const Context& ctx, const std::string& ip, uint16_t port, Duration timeout) {
  const std::string addr = joinHostPort(ip, std::to_string(port));
  if (auto st = ctx.check(); !st) return fail(Error(fmt::format("dial tcp {}: {}", addr, st.error().message()), st.error()));
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("dial tcp {}: address {}: not an IP address", addr, ip);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return fail(netError(fmt::format("dial tcp {}: socket", addr), errno));
  TcpConn conn(fd, ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail(netError(fmt::format("dial tcp {}: connect", addr), errno));
    CancelFd cancel(ctx);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failf("dial tcp {}: i/o timeout", addr);
      pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
      int n = ::poll(fds, cancel.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
      if (n < 0 && errno != EINTR) return fail(netError(fmt::format("dial tcp {}: poll", addr), errno));
      if (auto err = ctx.err()) return fail(Error(fmt::format("dial tcp {}: {}", addr, err->message()), *err));
      if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return fail(netError(fmt::format("dial tcp {}: connect", addr), soerr));
  }
  // libcurl drives the socket itself; it expects blocking mode to be its own choice.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return conn;
}

NativeSocket openStreamSocket(int family, int socktype, int protocol) {
  int fd = ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : fd;
}

void closeSocket(NativeSocket fd) {
  if (fd != kInvalidSocket) ::close(static_cast<int>(fd));
}

Result<std::string> hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return fail(systemError("gethostname", errno));
  return std::string(buf);
}

Result<UdpSocket> UdpSocket::bind(const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("listen udp {}: not an IP address", ip);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(systemError("listen udp: socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError(fmt::format("listen udp {}", joinHostPort(ip, std::to_string(port))), e));
  }
  sockaddr_storage local{};
  socklen_t ll = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  UdpSocket s;
  s.fd_ = fd;
  s.port_ = portOf(reinterpret_cast<sockaddr*>(&local));
  return s;
}

Result<std::optional<UdpSocket::Datagram>> UdpSocket::recvFrom(Duration timeout) {
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  if (n < 0) {
    if (errno == EINTR) return std::optional<Datagram>{};
    return fail(systemError("read udp: poll", errno));
  }
  if (n == 0) return std::optional<Datagram>{};
  std::string buf(65535, '\0');
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  ssize_t got = ::recvfrom(static_cast<int>(fd_), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (got < 0) return fail(systemError("read udp", errno));
  buf.resize(static_cast<size_t>(got));
  Datagram d{std::move(buf), ipTextOf(reinterpret_cast<sockaddr*>(&from)),
             portOf(reinterpret_cast<sockaddr*>(&from))};
  return std::optional<Datagram>(std::move(d));
}

Status UdpSocket::sendTo(std::string_view data, const std::string& ip, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return failf("write udp {}: not an IP address", ip);
  if (::sendto(static_cast<int>(fd_), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return fail(systemError("write udp", errno));
  }
  return ok();
}

}  // namespace torvane::platform
