#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/platform/rawsend.hpp"
#include "internal/platform/sockaddr_linux.hpp"

namespace torvane::platform {
namespace {

constexpr size_t kMaxPayload = 65507;

// The source address the routing table picks for `target`: connecting a UDP socket sends
// nothing but fixes its local address.
Result<Addr> sourceFor(const AddrPort& target) {
  int family = target.addr.is4() ? AF_INET : AF_INET6;
  Fd s(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return fail(systemError("raw send: socket", errno));
  sockaddr_storage ss;
  const socklen_t len = toSockaddr(target, ss);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(systemError("raw send: no route to " + target.str(), errno));
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    return fail(systemError("raw send: getsockname", errno));
  }
  return fromSockaddr(local).addr;
}

uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 == 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}

uint16_t udpChecksum(const Addr& src, const Addr& dst, const std::vector<uint8_t>& udp) {
  uint32_t sum = 0;
  size_t alen = src.bitLen() / 8;
  sum = sumWords(src.bytes().data(), alen, sum);
  sum = sumWords(dst.bytes().data(), alen, sum);
  sum += IPPROTO_UDP;
  sum += static_cast<uint32_t>(udp.size());  // below 65536, so one word for both families
  sum = sumWords(udp.data(), udp.size(), sum);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = static_cast<uint16_t>(~sum);
  return c == 0 ? 0xffff : c;  // 0 would mean "no checksum"
}

}  // namespace

Status sendRawUdp(uint16_t srcPort, const AddrPort& target0, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) return fail("raw send: payload too large");
  AddrPort target{target0.addr.unmap(), target0.port};
  if (!target.addr.valid()) return fail("raw send: invalid target address");
  auto src = sourceFor(target);
  if (!src) return fail(src.error());

  std::vector<uint8_t> udp(8 + payload.size());
  size_t len = udp.size();
  udp[0] = static_cast<uint8_t>(srcPort >> 8);
  udp[1] = static_cast<uint8_t>(srcPort);
  udp[2] = static_cast<uint8_t>(target.port >> 8);
  udp[3] = static_cast<uint8_t>(target.port);
  udp[4] = static_cast<uint8_t>(len >> 8);
  udp[5] = static_cast<uint8_t>(len);
  if (!payload.empty()) std::memcpy(udp.data() + 8, payload.data(), payload.size());
  uint16_t sum = udpChecksum(*src, target.addr, udp);
  udp[6] = static_cast<uint8_t>(sum >> 8);
  udp[7] = static_cast<uint8_t>(sum);

  int family = target.addr.is4() ? AF_INET : AF_INET6;
  // Without IP_HDRINCL the system writes the IP header and picks the same source address.
  Fd s(::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
  if (s.get() < 0) return fail(systemError("raw send: raw socket", errno));
  if (family == AF_INET6) {
    // The checksum above already covers the header; tell the system not to touch it.
    int off = -1;
    ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_CHECKSUM, &off, sizeof off);
  }
  sockaddr_storage ss;
  // Raw sockets take no port in the destination: it is in the UDP header.
  const socklen_t slen = toSockaddr(AddrPort{target.addr, 0}, ss);
  ssize_t n = ::sendto(s.get(), udp.data(), udp.size(), 0, reinterpret_cast<sockaddr*>(&ss), slen);
  if (n < 0) return fail(systemError("raw send: sendto " + target.str(), errno));
  if (static_cast<size_t>(n) != udp.size()) return fail("raw send: short write");
  return ok();
}

}  // namespace torvane::platform
