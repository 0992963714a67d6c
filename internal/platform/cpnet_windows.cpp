// The control-plane sockets' own calls on Windows; the rest is cpnet.cpp over sockio.
#include "internal/platform/winsock_windows.hpp"

#include "internal/platform/cpnet.hpp"

namespace torvane::platform {

NativeSocket openStreamSocket(int family, int socktype, int protocol) {
  auto fd = winsock::open(family, socktype, protocol, false);
  return fd ? fd->release() : kInvalidSocket;
}

void closeSocket(NativeSocket fd) {
  if (fd != kInvalidSocket) ::closesocket(static_cast<SOCKET>(fd));
}

}  // namespace torvane::platform
