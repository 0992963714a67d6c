#include "internal/nat/egress.hpp"

#include <fmt/format.h>

#include "internal/nat/resolve.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::nat {

Result<platform::Addr> EgressSourceIP(const std::string& dst) {
  std::string host = dst, port = "9";
  if (auto hp = platform::splitHostPort(dst)) host = hp->first, port = hp->second;
  auto to = resolveIPv4(platform::joinHostPort(host, port));
  if (!to) return fail(Error(fmt::format("resolve egress source for {}: {}", dst, to.error().message()), to.error()));
  auto intr = platform::NetInterrupt::make();
  if (!intr) return fail(intr.error());
  // Connecting a UDP socket sends nothing; the system only picks the route and source.
  auto conn = platform::UdpConn::dial(*to, *intr);
  if (!conn) {
    return fail(Error(fmt::format("resolve egress source for {}: {}", dst, conn.error().message()), conn.error()));
  }
  auto local = conn->localAddr();
  if (!local) {
    return fail(Error(fmt::format("egress source for {}: unexpected local addr {}", dst, local.error().message()),
                      local.error()));
  }
  const platform::Addr a = local->addr.unmap();
  if (!a.is4()) return failf("egress source for {}: not IPv4 ({})", dst, a.str());
  return a;
}

bool LocalAddrUsable(const platform::Addr& ip) {
  if (!ip.valid()) return false;
  auto ifaces = platform::netInterfaces();
  if (!ifaces) return false;
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& p : iface.addrs) {
      if (p.addr().unmap() == ip.unmap()) return true;
    }
  }
  return false;
}

std::optional<platform::Addr> EgressPin::SourceFor(const std::string& dst) {
  MutexLock lock(mu_);
  if (ip_ && localAddrUsableHook(*ip_)) return ip_;
  auto found = egressSourceIPHook(dst);
  if (!found) {
    ip_.reset();
    return std::nullopt;
  }
  ip_ = *found;
  return ip_;
}

void EgressPin::Reset() {
  MutexLock lock(mu_);
  ip_.reset();
}

}  // namespace torvane::nat
