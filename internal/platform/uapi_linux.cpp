// The configuration protocol's transport on this machine: a Unix stream socket per
// interface, created by the wireguard-go engine that serves it.
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::platform::uapi {
namespace {

constexpr size_t kMaxAnswer = 32u << 20;  // a device with thousands of peers stays far below
constexpr int kIoTimeoutSec = 10;

}  // namespace

Result<std::string> roundTrip(const std::string& path, std::string_view request) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return failf("uapi: socket path too long: {}", path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(systemError("uapi: socket", errno));
  timeval tv{kIoTimeoutSec, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    // A missing socket, or one left behind by an engine that died, means no such device.
    if (e == ENOENT || e == ECONNREFUSED) {
      return fail(Error(fmt::format("{}: {}", ErrDeviceNotFound.message(), path), ErrDeviceNotFound));
    }
    return fail(systemError(fmt::format("uapi: connect {}", path), e));
  }

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("uapi: write", errno));
    }
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("uapi: read", errno));
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    if (answer.size() > kMaxAnswer) return fail("uapi: answer too large");
    // No line of an answer is empty, so the first blank line ends it.
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0) break;
  }
  return answer;
}

std::string socketDir() { return "/var/run/wireguard"; }

std::string socketPath(std::string_view iface) { return fmt::format("{}/{}.sock", socketDir(), iface); }

}  // namespace torvane::platform::uapi
