#include "internal/platform/winsock_windows.hpp"

#include <netioapi.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/sockio.hpp"

namespace torvane::platform::sockio {

int lastError() { return ::WSAGetLastError(); }

std::string reason(int code) { return winsock::reason(code); }

Error error(std::string_view what, int code) { return winsock::error(what, code); }

Error systemError(std::string_view what, int code) { return Error(fmt::format("{}: {}", what, reason(code))); }

bool refused(int code) { return code == WSAECONNREFUSED; }
// A non-blocking connect that goes on reports that it would block.
bool inProgress(int code) { return code == WSAEWOULDBLOCK; }
bool wouldBlock(int code) { return code == WSAEWOULDBLOCK; }
// Winsock's blocking calls are not cut short by anything the agent uses.
bool interrupted(int) { return false; }

Result<SockFd> open(int family, int type, int protocol, bool nonBlocking) {
  return winsock::open(family, type, protocol, nonBlocking);
}

int bind(std::intptr_t s, const sockaddr_storage& ss, int len) {
  return ::bind(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : ::WSAGetLastError();
}

int connect(std::intptr_t s, const sockaddr_storage& ss, int len) {
  return ::connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 0 : ::WSAGetLastError();
}

int pendingError(std::intptr_t s) {
  int soerr = 0;
  int len = sizeof soerr;
  if (::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
    return ::WSAGetLastError();
  }
  return soerr;
}

void setNoDelay(std::intptr_t s) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

Status setReuseAddr(std::intptr_t s) {
  BOOL one = TRUE;
  if (::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) !=
      0) {
    return fail(winsock::error("setsockopt SO_REUSEADDR", ::WSAGetLastError()));
  }
  return ok();
}

Result<sockaddr_storage> localName(std::intptr_t s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(winsock::error("getsockname", ::WSAGetLastError()));
  }
  return ss;
}

// A datagram larger than buf fails with WSAEMSGSIZE after filling it, which is the cut callers
// expect. Every socket of the layer is non-blocking, so `dontWait` is already so.
long recvFrom(std::intptr_t s, std::span<uint8_t> buf, sockaddr_storage* from, bool) {
  int fromLen = sizeof(sockaddr_storage);
  if (from != nullptr) *from = sockaddr_storage{};
  const int n = ::recvfrom(static_cast<SOCKET>(s), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                           reinterpret_cast<sockaddr*>(from), from != nullptr ? &fromLen : nullptr);
  if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) return static_cast<long>(buf.size());
  return n;
}

// Every socket of the layer is non-blocking: a full send buffer fails the send, dropping it.
long sendTo(std::intptr_t s, std::span<const uint8_t> data, const sockaddr_storage* to, int len, bool) {
  return ::sendto(static_cast<SOCKET>(s), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                  reinterpret_cast<const sockaddr*>(to), to != nullptr ? len : 0);
}

// A UDP socket learns of an unreachable port as a "reset"; Linux calls it a refusal.
int datagramError(int code) { return code == WSAECONNRESET ? WSAECONNREFUSED : code; }

void ignorePortUnreachable(std::intptr_t s) { winsock::ignorePortUnreachable(static_cast<SOCKET>(s)); }

// A zone is an interface index ("%12") or an interface's name ("%Ethernet").
uint32_t zoneIndex(const std::string& zone) {
  ULONG index = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  if (ec != std::errc() || end != zone.data() + zone.size()) index = ::if_nametoindex(zone.c_str());
  return index;
}

Result<Readiness> waitFor(SysHandle s, bool write, SysHandle wake, int ms) {
  auto r = winsock::waitFor(static_cast<SOCKET>(s.native()), write,
                            wake.valid() ? static_cast<SOCKET>(wake.native()) : INVALID_SOCKET, ms);
  if (!r) return fail(r.error());
  return Readiness{r->ready, r->woken};
}

Result<Lookup> lookup(const std::string& host, const std::string& service, int socktype, int protocol) {
  if (auto st = winsock::start(); !st) return fail(st.error());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  ADDRINFOW* res = nullptr;
  const std::wstring wideService = win32::widen(service);
  Lookup out;
  const int rc = ::GetAddrInfoW(win32::widen(host).c_str(), service.empty() ? nullptr : wideService.c_str(), &hints,
                                &res);
  if (rc != 0) {
    out.failed = true;
    out.noSuchHost = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSANO_RECOVERY;
    out.reason = winsock::reason(rc);
    return out;
  }
  out.addrs = addressesOf(res);
  ::FreeAddrInfoW(res);
  return out;
}

}  // namespace torvane::platform::sockio
