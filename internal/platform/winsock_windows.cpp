#include "internal/platform/winsock_windows.hpp"

#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <array>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/sockaddr_ip.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::platform::winsock {

Status start() {
  // A function-local static: C++ runs its initialiser once even when threads race here.
  static const int rc = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return fail(error("WSAStartup", rc));
  return ok();
}

std::string reason(int code) {
  // The codes the socket layer meets in normal operation, in strerror's words.
  static constexpr std::array<std::pair<int, std::string_view>, 17> kWords{{
      {WSAECONNREFUSED, "Connection refused"},
      {WSAECONNRESET, "Connection reset by peer"},
      {WSAECONNABORTED, "Software caused connection abort"},
      {WSAETIMEDOUT, "Connection timed out"},
      {WSAEHOSTUNREACH, "No route to host"},
      {WSAENETUNREACH, "Network is unreachable"},
      {WSAENETDOWN, "Network is down"},
      {WSAEADDRINUSE, "Address already in use"},
      {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
      {WSAEACCES, "Permission denied"},
      {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
      {WSAEINVAL, "Invalid argument"},
      {WSAENOTCONN, "Transport endpoint is not connected"},
      {WSAEMSGSIZE, "Message too long"},
      {WSAENOBUFS, "No buffer space available"},
      {WSAEMFILE, "Too many open files"},
      {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
  }};
  for (const auto& [c, w] : kWords) {
    if (c == code) return std::string(w);
  }
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? win32::narrow(std::wstring_view(text, n)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? fmt::format("socket error {}", code) : out;
}

Error error(std::string_view what, int code) {
  return Error(fmt::format("{}: {}", what, reason(code)), ErrNetwork);
}

Status setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(s, FIONBIO, &mode) != 0) return fail(error("ioctlsocket", ::WSAGetLastError()));
  return ok();
}

Result<SockFd> open(int family, int type, int protocol, bool nonBlocking) {
  if (auto st = start(); !st) return fail(st.error());
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(error("socket", ::WSAGetLastError()));
  SockFd owner(static_cast<std::intptr_t>(s));
  if (nonBlocking) {
    if (auto st = setNonBlocking(s, true); !st) return fail(st.error());
  }
  return owner;
}

void ignorePortUnreachable(SOCKET s) {
  BOOL report = FALSE;
  DWORD got = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
}

Result<SockFd> selfConnectedUdp(std::string_view what) {
  auto fd = open(AF_INET, SOCK_DGRAM, IPPROTO_UDP, true);
  if (!fd) return fail(fd.error());
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SOCKET s = sock(*fd);
  int len = sizeof self;
  if (::bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    return fail(error(what, ::WSAGetLastError()));
  }
  return fd;
}

Result<Readiness> waitFor(SOCKET s, bool write, SOCKET wake, int ms) {
  // select() rather than WSAPoll: older WSAPoll never reports a connect that failed.
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (write) {
    FD_SET(s, &writable);
    FD_SET(s, &failed);
  } else {
    FD_SET(s, &readable);
  }
  if (wake != INVALID_SOCKET) FD_SET(wake, &readable);
  ms = std::max(ms, 0);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::select(0, &readable, &writable, &failed, &tv) == SOCKET_ERROR) {
    return fail(error("select", ::WSAGetLastError()));
  }
  Readiness r;
  r.woken = wake != INVALID_SOCKET && FD_ISSET(wake, &readable);
  r.ready = FD_ISSET(s, &readable) || FD_ISSET(s, &writable) || FD_ISSET(s, &failed);
  return r;
}

}  // namespace torvane::platform::winsock
