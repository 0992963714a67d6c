#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include "internal/platform/netlink.hpp"
#include "internal/platform/netlink_linux.hpp"
#include "internal/platform/netlink_socket_linux.hpp"
#include "internal/platform/netlink_sys.hpp"

namespace torvane::platform::netlink {

namespace {

std::atomic<uint32_t> seqCounter{static_cast<uint32_t>(std::time(nullptr))};

}  // namespace

Error netlinkError(std::string_view what, int errnum) {
  std::string text = fmt::format("{}: {}", what, std::strerror(errnum));
  if (errnum == EEXIST) return Error(std::move(text), ErrExists);
  // EADDRNOTAVAIL: the address to delete is not on the interface.
  if (errnum == ESRCH || errnum == ENOENT || errnum == EADDRNOTAVAIL) return Error(std::move(text), ErrNotFound);
  return systemError(what, errnum);
}

Socket::Socket(int protocol) : nl_(mnl_socket_open(protocol)) {
  if (nl_ != nullptr && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    err_ = errno;
    mnl_socket_close(nl_);
    nl_ = nullptr;
  } else if (nl_ == nullptr) {
    err_ = errno;
  }
}

Socket::~Socket() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

Status Socket::run(nlmsghdr* nlh, std::string_view what, mnl_cb_t cb, void* data) {
  if (nl_ == nullptr) return fail(netlinkError("netlink socket", err_));
  uint32_t seq = ++seqCounter;
  nlh->nlmsg_seq = seq;
  uint32_t portid = mnl_socket_get_portid(nl_);
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return fail(netlinkError(what, errno));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE > 32768 ? MNL_SOCKET_BUFFER_SIZE : 32768);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(netlinkError(what, errno));
    }
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
    if (rc < 0) return fail(netlinkError(what, errno));
    if (rc == MNL_CB_STOP) return ok();
  }
}

namespace {

uint8_t afOf(const Addr& a) { return a.is4() ? AF_INET : AF_INET6; }

uint8_t afOf(Family f) {
  switch (f) {
    case Family::v4: return AF_INET;
    case Family::v6: return AF_INET6;
    case Family::any: break;
  }
  return AF_UNSPEC;
}

struct Buffer {
  std::vector<char> bytes = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header(uint16_t type, uint16_t flags) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(bytes.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    return nlh;
  }
};

void putAddr(nlmsghdr* nlh, uint16_t type, const Addr& a) {
  mnl_attr_put(nlh, type, static_cast<size_t>(a.bitLen() / 8), a.bytes().data());
}

Addr addrFromAttr(const nlattr* attr, uint8_t family) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  size_t len = mnl_attr_get_payload_len(attr);
  if (family == AF_INET && len == 4) return Addr::v4({p[0], p[1], p[2], p[3]});
  if (family == AF_INET6 && len == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), p, 16);
    return Addr::v6(b);
  }
  return Addr();
}

// --- addresses ---

struct AddrEntry {
  uint8_t family;
  uint8_t prefixlen;
  Addr local;    // IFA_LOCAL (IPv4)
  Addr address;  // IFA_ADDRESS
};

struct AddrDump {
  uint32_t ifindex;
  std::vector<AddrEntry> entries;
};

int addrAttrCb(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, IFA_MAX) < 0) return MNL_CB_OK;
  tb[type] = attr;
  return MNL_CB_OK;
}

int addrCb(const nlmsghdr* nlh, void* data) {
  auto* dump = static_cast<AddrDump*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_index != dump->ifindex) return MNL_CB_OK;
  const nlattr* tb[IFA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*ifa), addrAttrCb, tb);
  AddrEntry e{ifa->ifa_family, ifa->ifa_prefixlen, {}, {}};
  if (tb[IFA_LOCAL]) e.local = addrFromAttr(tb[IFA_LOCAL], ifa->ifa_family);
  if (tb[IFA_ADDRESS]) e.address = addrFromAttr(tb[IFA_ADDRESS], ifa->ifa_family);
  dump->entries.push_back(e);
  return MNL_CB_OK;
}

// --- link ---

Status setLink(uint32_t ifindex, std::string_view what, uint32_t mtu, bool up) {
  Buffer b;
  nlmsghdr* nlh = b.header(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(ifindex);
  if (up) {
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
  }
  if (mtu != 0) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  Socket s;
  return s.run(nlh, what);
}

// --- routes ---

struct RouteDump {
  std::vector<Route> routes;
};

int routeAttrCb(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  if (mnl_attr_type_valid(attr, RTA_MAX) < 0) return MNL_CB_OK;
  tb[mnl_attr_get_type(attr)] = attr;
  return MNL_CB_OK;
}

int routeCb(const nlmsghdr* nlh, void* data) {
  auto* dump = static_cast<RouteDump*>(data);
  for (auto& r : decodeRouteMessage(nlh)) dump->routes.push_back(std::move(r));
  return MNL_CB_OK;
}

nlmsghdr* routeMessage(Buffer& b, uint16_t type, uint16_t flags, const Route& r) {
  nlmsghdr* nlh = b.header(type, flags);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  Prefix dst = r.dst.masked();
  rtm->rtm_family = afOf(dst.addr());
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  rtm->rtm_scope = r.gateway.valid() ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  if (type == RTM_DELROUTE) {
    // Any scope and protocol: delete what matches destination, interface and gateway.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
    rtm->rtm_protocol = 0;
  }
  if (dst.bits() > 0) putAddr(nlh, RTA_DST, dst.addr());
  if (r.gateway.valid()) putAddr(nlh, RTA_GATEWAY, r.gateway);
  if (r.ifindex != 0) mnl_attr_put_u32(nlh, RTA_OIF, r.ifindex);
  if (r.metric != 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
  return nlh;
}

}  // namespace

namespace sys {

Result<uint32_t> interfaceIndex(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(Error(fmt::format("no such network interface {}", name), ErrNotFound));
  }
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) {
    int e = errno;
    if (e == ENODEV || e == ENXIO || e == ENOENT) {
      return fail(Error(fmt::format("no such network interface {}", name), ErrNotFound));
    }
    return fail(systemError("if_nametoindex", e));
  }
  return static_cast<uint32_t>(idx);
}

Result<std::string> interfaceName(uint32_t ifindex) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(ifindex, name) == nullptr) {
    int e = errno;
    if (e == ENXIO || e == ENODEV) {
      return fail(Error(fmt::format("no network interface with index {}", ifindex), ErrNotFound));
    }
    return fail(systemError("if_indextoname", e));
  }
  return std::string(name);
}

Status flushAddresses(uint32_t ifindex, Family family) {
  AddrDump dump{ifindex, {}};
  {
    Buffer b;
    nlmsghdr* nlh = b.header(RTM_GETADDR, NLM_F_DUMP);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = afOf(family);
    Socket s;
    if (auto st = s.run(nlh, "RTM_GETADDR", addrCb, &dump); !st) return st;
  }
  for (const auto& e : dump.entries) {
    Buffer b;
    nlmsghdr* nlh = b.header(RTM_DELADDR, NLM_F_ACK);
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = e.family;
    ifa->ifa_prefixlen = e.prefixlen;
    ifa->ifa_index = ifindex;
    if (e.local.valid()) putAddr(nlh, IFA_LOCAL, e.local);
    if (e.address.valid()) putAddr(nlh, IFA_ADDRESS, e.address);
    Socket s;
    auto st = s.run(nlh, "RTM_DELADDR");
    // Removing a primary IPv4 address can take its secondaries with it.
    if (!st && !st.error().is(ErrNotFound)) return st;
  }
  return ok();
}

Status addAddress(uint32_t ifindex, const Prefix& p) {
  Buffer b;
  nlmsghdr* nlh = b.header(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  const Addr& a = p.addr();
  ifa->ifa_family = afOf(a);
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.bits());
  ifa->ifa_index = ifindex;
  if (a.is4()) {
    putAddr(nlh, IFA_LOCAL, a);
    putAddr(nlh, IFA_ADDRESS, a);
  } else {
    ifa->ifa_flags = IFA_F_NODAD;
    putAddr(nlh, IFA_ADDRESS, a);
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  }
  Socket s;
  return s.run(nlh, "RTM_NEWADDR");
}

Result<std::vector<Route>> routes(Family family) {
  RouteDump dump;
  Buffer b;
  nlmsghdr* nlh = b.header(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = afOf(family);
  Socket s;
  if (auto st = s.run(nlh, "RTM_GETROUTE", routeCb, &dump); !st) return fail(st.error());
  return std::move(dump.routes);
}

Status addRoute(const Route& r) {
  if (!r.dst.valid()) return fail("add route: invalid destination");
  if (r.gateway.valid() && r.gateway.bitLen() != r.dst.addr().bitLen()) {
    return failf("add route {}: gateway {} of another family", r.dst.str(), r.gateway.str());
  }
  Buffer b;
  // Without NLM_F_EXCL and with NLM_F_APPEND a route to the same destination via another
  // gateway or interface goes in beside the existing one (as rows of the Windows forward
  // table do), so a host route can move to a new gateway before the old one is deleted;
  // only an identical route answers EEXIST.
  nlmsghdr* nlh = routeMessage(b, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_APPEND | NLM_F_ACK, r);
  Socket s;
  return s.run(nlh, "RTM_NEWROUTE");
}

Status deleteRoute(const Route& r) {
  if (!r.dst.valid()) return fail("delete route: invalid destination");
  Buffer b;
  nlmsghdr* nlh = routeMessage(b, RTM_DELROUTE, NLM_F_ACK, r);
  Socket s;
  return s.run(nlh, "RTM_DELROUTE");
}

Status setMtu(uint32_t ifindex, uint32_t mtu) { return setLink(ifindex, "RTM_NEWLINK mtu", mtu, false); }

Status setLinkUp(uint32_t ifindex) { return setLink(ifindex, "RTM_NEWLINK up", 0, true); }

}  // namespace sys

std::vector<Route> decodeRouteMessage(const nlmsghdr* nlh) {
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_type != RTN_UNICAST || (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6)) return {};
  const nlattr* tb[RTA_MAX + 1] = {};
  mnl_attr_parse(nlh, sizeof(*rtm), routeAttrCb, tb);
  uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return {};
  Route r;
  Addr dst = tb[RTA_DST] ? addrFromAttr(tb[RTA_DST], rtm->rtm_family)
                         : (rtm->rtm_family == AF_INET ? Addr::v4({0, 0, 0, 0}) : Addr::v6({}));
  if (!dst.valid()) return {};
  r.dst = Prefix(dst, rtm->rtm_dst_len);
  if (tb[RTA_GATEWAY]) r.gateway = addrFromAttr(tb[RTA_GATEWAY], rtm->rtm_family);
  if (tb[RTA_OIF]) r.ifindex = mnl_attr_get_u32(tb[RTA_OIF]);
  if (tb[RTA_PRIORITY]) r.metric = mnl_attr_get_u32(tb[RTA_PRIORITY]);
  if (!tb[RTA_MULTIPATH]) return {r};

  // A route with several next hops carries them in RTA_MULTIPATH instead of RTA_GATEWAY and
  // RTA_OIF. Each becomes a row of its own, in the kernel's order, as equal-cost routes are
  // separate rows of the Windows forward table; so such a default route still names the
  // physical gateway (its first next hop).
  std::vector<Route> rows;
  const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(tb[RTA_MULTIPATH]));
  int remaining = static_cast<int>(mnl_attr_get_payload_len(tb[RTA_MULTIPATH]));
  while (RTNH_OK(nh, remaining)) {
    Route hop = r;
    hop.ifindex = static_cast<uint32_t>(nh->rtnh_ifindex);
    hop.gateway = Addr();
    const nlattr* hb[RTA_MAX + 1] = {};
    mnl_attr_parse_payload(RTNH_DATA(nh), nh->rtnh_len - RTNH_LENGTH(0), routeAttrCb, hb);
    if (hb[RTA_GATEWAY]) hop.gateway = addrFromAttr(hb[RTA_GATEWAY], rtm->rtm_family);
    rows.push_back(hop);
    remaining -= static_cast<int>(RTNH_ALIGN(nh->rtnh_len));
    nh = RTNH_NEXT(nh);
  }
  return rows;
}

}  // namespace torvane::platform::netlink
