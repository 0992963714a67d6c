// Route and address primitives over the system's network configuration; no lock and no
// route state here.
#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::wg {

using platform::netlink::ErrExists;
using platform::netlink::ErrNotFound;
using platform::netlink::Family;
using platform::netlink::Route;

namespace {

Error wrapf(const Error& cause, std::string message) { return Error(std::move(message) + ": " + cause.message(), cause); }

Family familyOf(const Prefix& p) { return p.addr().is4() ? Family::v4 : Family::v6; }

}  // namespace

Addr unspecifiedNextHop(const Prefix& prefix) {
  const Addr& a = prefix.addr();
  if (!a.valid() || a.is4() || a.is4in6()) return Addr::v4({0, 0, 0, 0});
  return Addr::v6({});
}

Result<uint64_t> interfaceLUID(const std::string& name) {
  auto idx = netlinkOps.interfaceIndex(name);
  if (!idx) return fail(wrapf(idx.error(), fmt::format("interface {}", text::quote(name))));
  return static_cast<uint64_t>(*idx);
}

Result<std::vector<uint8_t>> ipv4Mask(const std::vector<uint8_t>& mask) {
  if (mask.size() == 4) return mask;
  if (mask.size() == 16) return std::vector<uint8_t>(mask.end() - 4, mask.end());
  return failf("unsupported IPv4 mask length {}", mask.size());
}

Status configureInterface(const std::string& name, const Addr& ipAddr, const IPNet& network) {
  if (!ipAddr.valid() || network.empty()) return ok();
  if (network.mask.empty()) return fail("missing network mask for interface configuration");
  if (auto m = ipv4Mask(network.mask); !m) return fail(m.error());
  return osConfigureInterface(name, ipAddr, network);
}

Status osConfigureInterface(const std::string& name, const Addr& ipAddr, const IPNet& network) {
  auto luid = interfaceLUID(name);
  if (!luid) return fail(luid.error());
  if (!ipAddr.is4() && !ipAddr.is4in6()) return failf("interface address {} is not IPv4", ipAddr.str());
  auto mask = ipv4Mask(network.mask);
  if (!mask) return fail(mask.error());
  int ones = maskOnes(*mask);
  Prefix prefix(ipAddr.unmap(), ones < 0 ? 0 : ones);
  auto idx = static_cast<uint32_t>(*luid);
  Status st = netlinkOps.flushAddresses(idx, Family::any);
  if (st) st = netlinkOps.addAddress(idx, prefix);
  if (!st) return fail(wrapf(st.error(), fmt::format("set interface address {}", prefix.str())));
  if (auto m = netlinkOps.setMtu(idx, windowsTunnelMTU); !m) return fail(wrapf(m.error(), "set interface mtu"));
  // A Wintun adapter is up once created; a TUN interface waits to be brought up.
  if (auto up = netlinkOps.setLinkUp(idx); !up) return fail(wrapf(up.error(), "set interface up"));
  return ok();
}

Status configureAdditionalAddress(const std::string& name, const Addr& ipAddr, const IPNet& network) {
  if (!ipAddr.is6() || ipAddr.is4in6()) return failf("invalid IPv6 interface address {}", ipAddr.str());
  auto luid = interfaceLUID(name);
  if (!luid) return fail(luid.error());
  int ones = maskOnes(network.mask);
  Prefix prefix(ipAddr, ones < 0 ? 0 : ones);
  auto idx = static_cast<uint32_t>(*luid);
  Status st = netlinkOps.flushAddresses(idx, Family::v6);
  if (st) st = netlinkOps.addAddress(idx, prefix);
  if (!st) return fail(wrapf(st.error(), fmt::format("set IPv6 interface address {}", prefix.str())));
  // The link has one MTU for both families on this machine.
  if (auto m = netlinkOps.setMtu(idx, windowsTunnelMTU); !m) return fail(wrapf(m.error(), "set IPv6 interface mtu"));
  return ok();
}

Status osAddOnLinkRoute(const std::string& cidr, const std::string& iface) {
  auto luid = interfaceLUID(iface);
  if (!luid) return fail(luid.error());
  auto p = Prefix::parse(cidr);
  if (!p) return fail(wrapf(p.error(), fmt::format("parse cidr {}", text::quote(cidr))));
  Route r{.dst = p->masked(), .gateway = {}, .ifindex = static_cast<uint32_t>(*luid), .metric = 0};
  auto st = netlinkOps.addRoute(r);
  if (!st && !st.error().is(ErrExists)) return fail(wrapf(st.error(), fmt::format("add route {}", cidr)));
  return ok();
}

Status osDeleteOnLinkRoute(const std::string& cidr, const std::string& iface) {
  auto luid = interfaceLUID(iface);
  if (!luid) return fail(luid.error());
  auto p = Prefix::parse(cidr);
  if (!p) return fail(wrapf(p.error(), fmt::format("parse cidr {}", text::quote(cidr))));
  Route r{.dst = p->masked(), .gateway = {}, .ifindex = static_cast<uint32_t>(*luid), .metric = 0};
  auto st = netlinkOps.deleteRoute(r);
  if (!st && !st.error().is(ErrNotFound)) return fail(wrapf(st.error(), fmt::format("delete route {}", cidr)));
  return ok();
}

Result<DefaultGateway> osDefaultGateway() {
  auto table = netlinkOps.routes(Family::v4);
  if (!table) return fail(wrapf(table.error(), "get forward table"));
  const Route* best = nullptr;
  for (const auto& r : *table) {
    // On-link default routes and split routes never count, so the physical gateway stays
    // discoverable while a tunnel carries all traffic.
    if (r.dst.bits() != 0 || !r.gateway.valid() || !r.gateway.unmap().is4() || r.gateway.isUnspecified()) continue;
    if (best == nullptr || r.metric < best->metric) best = &r;
  }
  if (best == nullptr) return fail("no default gateway found");
  return DefaultGateway{best->gateway.unmap().str(), fmt::format("{}", best->ifindex), best->ifindex};
}

Status osAddRouteViaGateway(const std::string& ip, const std::string& gw, uint64_t gwLUID) {
  auto dst = hostPrefix(ip);
  if (!dst) return fail(dst.error());
  auto next = Addr::parse(gw);
  if (!next) return fail(wrapf(next.error(), fmt::format("parse gateway {}", text::quote(gw))));
  Addr host = dst->addr().unmap();
  Route r{.dst = Prefix(host, host.bitLen()),
          .gateway = *next,
          .ifindex = static_cast<uint32_t>(gwLUID),
          .metric = 1};
  auto st = netlinkOps.addRoute(r);
  if (!st && !st.error().is(ErrExists)) {
    return fail(wrapf(st.error(), fmt::format("add route {} via {}", r.dst.str(), gw)));
  }
  return ok();
}

Result<int> osDeleteHostRoutes(const std::string& ip, const std::string& viaGW) {
  auto addr = Addr::parse(ip);
  if (!addr) return fail(addr.error());
  auto table = netlinkOps.routes(Family::v4);
  if (!table) return fail(wrapf(table.error(), "get forward table"));
  if (!addr->unmap().is4()) return 0;
  Prefix host(addr->unmap(), 32);
  int removed = 0;
  for (const auto& r : *table) {
    if (r.dst != host) continue;
    if (!viaGW.empty() && (!r.gateway.valid() || r.gateway.unmap().str() != viaGW)) continue;
    if (netlinkOps.deleteRoute(r)) ++removed;
  }
  return removed;
}

bool osRouteExists(const std::string& cidr, const std::string& iface) {
  auto luid = interfaceLUID(iface);
  if (!luid) return false;
  auto p = Prefix::parse(cidr);
  if (!p) return false;
  Prefix want = p->masked();
  auto table = netlinkOps.routes(familyOf(want));
  if (!table) return false;
  for (const auto& r : *table) {
    if (r.ifindex == *luid && r.dst == want) return true;
  }
  return false;
}

bool RouteExistsOnInterface(const std::string& cidr, const std::string& iface) { return osRouteExists(cidr, iface); }

bool osHostRouteExistsVia(const std::string& ip, const std::string& gw) {
  auto addr = Addr::parse(ip);
  if (!addr || !addr->unmap().is4()) return false;
  auto table = netlinkOps.routes(Family::v4);
  if (!table) return false;
  Prefix host(addr->unmap(), 32);
  for (const auto& r : *table) {
    if (r.dst == host && r.gateway.valid() && r.gateway.unmap().str() == gw) return true;
  }
  return false;
}

Result<std::shared_ptr<userspaceDevice>> ensureInterfaceReady(const std::string& name, const Addr& ipAddr,
                                                              const IPNet& network, const log::LoggerPtr& logger) {
  auto start = std::chrono::steady_clock::now();
  auto dev = startUserspaceDevice(name, logger);
  if (!dev) return fail(wrap("start embedded wireguard device", dev.error()));
  if (auto st = configureInterface((*dev)->Name(), ipAddr, network); !st) {
    // The configuration error is what the caller hears; the device goes either way.
    (void)(*dev)->Close();
    return fail(st.error());
  }
  if (logger) {
    logger->info("interface address/MTU configured",
                 {{"iface", (*dev)->Name()},
                  {"elapsed", std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start)}});
  }
  return dev;
}

}  // namespace torvane::wg
