#include "internal/platform/sockio.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace torvane::platform::sockio {

int lastError() { return errno; }

std::string reason(int code) { return std::strerror(code); }

Error error(std::string_view what, int code) { return Error(fmt::format("{}: {}", what, reason(code)), ErrNetwork); }

Error systemError(std::string_view what, int code) { return torvane::systemError(what, code); }

bool refused(int code) { return code == ECONNREFUSED; }
bool inProgress(int code) { return code == EINPROGRESS; }
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool interrupted(int code) { return code == EINTR; }

Result<SockFd> open(int family, int type, int protocol, bool nonBlocking) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
  if (fd < 0) return fail(error("socket", errno));
  return Fd(fd);
}

int bind(std::intptr_t s, const sockaddr_storage& ss, int len) {
  return ::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len)) == 0 ? 0 : errno;
}

int connect(std::intptr_t s, const sockaddr_storage& ss, int len) {
  return ::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&ss), static_cast<socklen_t>(len)) == 0 ? 0 : errno;
}

int pendingError(std::intptr_t s) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
  return soerr;
}

void setNoDelay(std::intptr_t s) {
  int one = 1;
  ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Status setReuseAddr(std::intptr_t s) {
  int one = 1;
  if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(error("setsockopt SO_REUSEADDR", errno));
  }
  return ok();
}

Result<sockaddr_storage> localName(std::intptr_t s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(error("getsockname", errno));
  return ss;
}

long recvFrom(std::intptr_t s, std::span<uint8_t> buf, sockaddr_storage* from, bool dontWait) {
  socklen_t len = sizeof(sockaddr_storage);
  if (from != nullptr) *from = sockaddr_storage{};
  return ::recvfrom(static_cast<int>(s), buf.data(), buf.size(), dontWait ? MSG_DONTWAIT : 0,
                    reinterpret_cast<sockaddr*>(from), from != nullptr ? &len : nullptr);
}

long sendTo(std::intptr_t s, std::span<const uint8_t> data, const sockaddr_storage* to, int len, bool dontWait) {
  return ::sendto(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0),
                  reinterpret_cast<const sockaddr*>(to), static_cast<socklen_t>(len));
}

int datagramError(int code) { return code; }

void ignorePortUnreachable(std::intptr_t) {}

uint32_t zoneIndex(const std::string& zone) { return ::if_nametoindex(zone.c_str()); }

Result<Readiness> waitFor(SysHandle s, bool write, SysHandle wake, int ms) {
  const int w = static_cast<int>(wake.native());
  pollfd fds[2] = {{static_cast<int>(s.native()), static_cast<short>(write ? POLLOUT : POLLIN), 0}, {w, POLLIN, 0}};
  const int n = ::poll(fds, wake.valid() ? 2 : 1, std::max(ms, 0));
  if (n < 0) {
    if (errno == EINTR) return Readiness{};
    return fail(Error(reason(errno), ErrNetwork));
  }
  Readiness r;
  r.ready = n > 0 && fds[0].revents != 0;
  r.woken = n > 0 && wake.valid() && fds[1].revents != 0;
  return r;
}

Result<Lookup> lookup(const std::string& host, const std::string& service, int socktype, int protocol) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  addrinfo* res = nullptr;
  Lookup out;
  const int rc = ::getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &res);
  if (rc != 0) {
    out.failed = true;
    out.noSuchHost = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL;
    out.reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return out;
  }
  out.addrs = addressesOf(res);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace torvane::platform::sockio
