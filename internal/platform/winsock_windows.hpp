// What the Windows socket files share: Winsock started once per process, Winsock error codes
// in the words the Linux side's messages use, and our address type to and from socket
// addresses.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockfd.hpp"

namespace torvane::platform::winsock {

// Starts Winsock 2.2 the first time any thread asks (never stopped: the process's end does
// that); the failure of that one start is kept and returned to every later caller.
Status start();

// The reason for a Winsock error code, worded as the C library's strerror words its errno
// twin ("Connection refused"), so that messages read alike on both systems; the system's
// own text for codes without a twin.
std::string reason(int code);
// "<what>: <reason>" with ErrNetwork in its chain (the sockets' own sentinel).
Error error(std::string_view what, int code);

// A new socket that no child process inherits, non-blocking when asked.
Result<SockFd> open(int family, int type, int protocol, bool nonBlocking);
Status setNonBlocking(SOCKET s, bool on);
// Keeps a port-unreachable answer to an earlier send from failing the next read of an
// unbound-peer UDP socket (Windows reports it as a reset on the shared socket).
void ignorePortUnreachable(SOCKET s);

inline SOCKET sock(const SockFd& fd) { return static_cast<SOCKET>(fd.get()); }

// A non-blocking loopback UDP socket connected to itself: a datagram sent on it makes it
// readable, so it wakes a select() or WSAPoll that waits on it beside other sockets.
Result<SockFd> selfConnectedUdp(std::string_view what);

// What select() saw of one socket and of an optional second one that only wakes the wait.
struct Readiness {
  bool ready = false;  // the socket is ready for what was asked, or has an error to report
  bool woken = false;  // the second socket became readable
};
// Waits at most `ms` for `s` to become readable (or writable with `write`, where a failed
// connect counts as ready), or `wake` (INVALID_SOCKET for none) readable.
Result<Readiness> waitFor(SOCKET s, bool write, SOCKET wake, int ms);

}  // namespace torvane::platform::winsock
