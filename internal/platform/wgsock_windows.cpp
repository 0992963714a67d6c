#include "internal/platform/winsock_windows.hpp"

#include "internal/base/win32_windows.hpp"
#include "internal/platform/sockaddr_ip.hpp"
#include "internal/platform/wgsock.hpp"

namespace torvane::platform {

Result<uint16_t> allocateUdpPort() {
  auto fd = winsock::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false);
  if (!fd) return fail(fd.error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(winsock::sock(*fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(winsock::error("bind udp4 :0", ::WSAGetLastError()));
  }
  sockaddr_storage local{};
  int len = sizeof local;
  if (::getsockname(winsock::sock(*fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return fail(winsock::error("getsockname", ::WSAGetLastError()));
  }
  if (local.ss_family != AF_INET) return failf("unexpected local address type (family {})", local.ss_family);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

Result<AddrPort> resolveUdpAddr(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  const auto& [host, portText] = *hp;
  if (host.empty()) return failf("address {}: missing host", hostport);
  if (auto st = winsock::start(); !st) return fail(st.error());

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  ADDRINFOW* res = nullptr;
  const int rc = ::GetAddrInfoW(win32::widen(host).c_str(), win32::widen(portText).c_str(), &hints, &res);
  if (rc != 0) return failf("lookup {}: {}", host, winsock::reason(rc));
  const ADDRINFOW* pick = nullptr;
  for (const ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
  }
  Result<AddrPort> out = failf("lookup {}: no suitable address", host);
  if (pick != nullptr) {
    sockaddr_storage ss{};
    std::memcpy(&ss, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof ss));
    out = fromSockaddr(ss);
  }
  ::FreeAddrInfoW(res);
  return out;
}

}  // namespace torvane::platform
