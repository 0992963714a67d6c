// The system's socket calls under the portable socket code (sockets.cpp, cpnet.cpp, wgsock.cpp):
// each is one call, or one wait, and says what happened in terms both systems share. Error
// codes are errno values here and Winsock's own on Windows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/sockaddr_ip.hpp"
#include "internal/platform/sockets.hpp"
#include "internal/platform/sockfd.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::platform::sockio {

// The error code of the calling thread's last failed socket call.
int lastError();
// The code's reason, worded as the C library's strerror words it ("Connection refused").
std::string reason(int code);
// "<what>: <reason>" with ErrNetwork in its chain.
Error error(std::string_view what, int code);
// "<what>: <reason>" as the system's own error (the kit's sentinels where it has them).
Error systemError(std::string_view what, int code);

// What a code says.
bool refused(int code);     // the far end refused a connection (or a datagram's port)
bool inProgress(int code);  // a non-blocking connect goes on
bool wouldBlock(int code);  // nothing to read, or no room to write, yet
bool interrupted(int code);  // a signal cut the call short: it may be made again

// A new socket that no child process inherits, non-blocking when asked.
Result<SockFd> open(int family, int type, int protocol, bool nonBlocking);
// 0, or the error code.
int bind(std::intptr_t s, const sockaddr_storage& ss, int len);
int connect(std::intptr_t s, const sockaddr_storage& ss, int len);
// What a finished non-blocking connect came to: 0, or its error code.
int pendingError(std::intptr_t s);
void setNoDelay(std::intptr_t s);
// SO_REUSEADDR, before a bind.
Status setReuseAddr(std::intptr_t s);
Result<sockaddr_storage> localName(std::intptr_t s);
// One datagram (cut to buf) and, with `from`, its sender: the bytes read, or -1 and lastError().
// With `dontWait` the call never blocks.
long recvFrom(std::intptr_t s, std::span<uint8_t> buf, sockaddr_storage* from, bool dontWait);
// Data (one datagram), to `to` (len bytes) or, for none, to the connected peer: the bytes sent,
// or -1 and lastError(). With `dontWait` the call never blocks.
long sendTo(std::intptr_t s, std::span<const uint8_t> data, const sockaddr_storage* to, int len, bool dontWait);
// A datagram read's error code in the words both systems use (Windows reports a refused port
// as a reset).
int datagramError(int code);
// Keeps a port-unreachable answer to an earlier send from failing the next read of a UDP socket
// without a connected peer (Windows reports it on the shared socket; this system does not).
void ignorePortUnreachable(std::intptr_t s);

// The interface index a zone text ("%eth0" without the percent sign) names; 0 for none.
uint32_t zoneIndex(const std::string& zone);

// What a wait saw of a socket and of an optional second handle that only wakes it.
struct Readiness {
  bool ready = false;  // the socket is ready for what was asked, or has an error to report
  bool woken = false;  // the second handle became readable
};
// Waits at most `ms` for `s` to become readable (writable with `write`, where a failed connect
// counts as ready), or `wake` (invalid for none) readable. A wait a signal cut short sees
// neither. The error carries only the system's reason.
Result<Readiness> waitFor(SysHandle s, bool write, SysHandle wake, int ms);

// The system resolver's answer for host (and service: a port number or name, or empty).
struct Lookup {
  std::vector<sockaddr_storage> addrs;  // in the order the resolver gives them
  bool failed = false;
  bool noSuchHost = false;  // the resolver knows no such name
  std::string reason;       // the resolver's words, when it failed
};
// The addresses of a resolver's answer list (addrinfo, or ADDRINFOW on Windows), in its order.
template <class AddrInfo>
std::vector<sockaddr_storage> addressesOf(const AddrInfo* list) {
  std::vector<sockaddr_storage> out;
  for (const AddrInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
    out.push_back(ss);
  }
  return out;
}
// Fails only when the system's socket layer cannot start.
Result<Lookup> lookup(const std::string& host, const std::string& service, int socktype, int protocol);

}  // namespace torvane::platform::sockio
