// The control-plane sockets' own calls on this machine; the rest is cpnet.cpp over sockio.
#include "internal/platform/cpnet.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace torvane::platform {

NativeSocket openStreamSocket(int family, int socktype, int protocol) {
  int fd = ::socket(family, socktype | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : fd;
}

void closeSocket(NativeSocket fd) {
  if (fd != kInvalidSocket) ::close(static_cast<int>(fd));
}

}  // namespace torvane::platform
