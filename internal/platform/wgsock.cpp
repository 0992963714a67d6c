#include "internal/platform/wgsock.hpp"

#include "internal/platform/sockio.hpp"

namespace torvane::platform {

Result<uint16_t> allocateUdpPort() {
  auto fd = sockio::open(AF_INET, SOCK_DGRAM, IPPROTO_UDP, false);
  if (!fd) return fail(fd.error());
  sockaddr_storage any;
  const int len = toSockaddr(AddrPort{Addr::v4({0, 0, 0, 0}), 0}, any);
  if (int err = sockio::bind(fd->get(), any, len); err != 0) return fail(sockio::systemError("bind udp4 :0", err));
  auto local = sockio::localName(fd->get());
  if (!local) return fail(local.error());
  if (local->ss_family != AF_INET) return failf("unexpected local address type (family {})", local->ss_family);
  return fromSockaddr(*local).port;
}

Result<AddrPort> resolveUdpAddr(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  const auto& [host, portText] = *hp;
  if (host.empty()) return failf("address {}: missing host", hostport);
  auto found = sockio::lookup(host, portText, SOCK_DGRAM, IPPROTO_UDP);
  if (!found) return fail(found.error());
  if (found->failed) return failf("lookup {}: {}", host, found->reason);
  // The first IPv4 address, else the first IPv6 one.
  const sockaddr_storage* pick = nullptr;
  for (const auto& ss : found->addrs) {
    if (ss.ss_family == AF_INET) {
      pick = &ss;
      break;
    }
    if (pick == nullptr && ss.ss_family == AF_INET6) pick = &ss;
  }
  if (pick == nullptr) return failf("lookup {}: no suitable address", host);
  return fromSockaddr(*pick);
}

}  // namespace torvane::platform
