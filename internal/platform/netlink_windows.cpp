#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

#include <fmt/format.h>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/netlink.hpp"
#include "internal/platform/netlink_sys.hpp"
#include "internal/platform/sockaddr_ip.hpp"

// The interface, address and forward tables through the IP Helper. The calls that change them
// are looked up when first needed rather than imported: a program that imports a function its
// system's iphlpapi.dll lacks does not start at all, and Wine (which runs our tests) has none of
// them. Without them every change fails with the function's name, and nothing reaches the host.
namespace torvane::platform::netlink {
namespace {

Error ipHelperError(std::string_view what, DWORD rc) {
  if (rc == ERROR_OBJECT_ALREADY_EXISTS) return Error(fmt::format("{}: object already exists", what), ErrExists);
  if (rc == ERROR_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) {
    return Error(fmt::format("{}: element not found", what), ErrNotFound);
  }
  return win32::systemError(what, rc);
}

struct Changers {
  decltype(&::InitializeUnicastIpAddressEntry) initAddress = nullptr;
  decltype(&::CreateUnicastIpAddressEntry) createAddress = nullptr;
  decltype(&::DeleteUnicastIpAddressEntry) deleteAddress = nullptr;
  decltype(&::InitializeIpForwardEntry) initRoute = nullptr;
  decltype(&::CreateIpForwardEntry2) createRoute = nullptr;
  decltype(&::DeleteIpForwardEntry2) deleteRoute = nullptr;
  decltype(&::InitializeIpInterfaceEntry) initInterface = nullptr;
  decltype(&::GetIpInterfaceEntry) getInterface = nullptr;
  decltype(&::SetIpInterfaceEntry) setInterface = nullptr;
};

template <typename F>
void lookUp(HMODULE dll, const char* name, F& out) {
  out = dll == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

const Changers& changers() {
  static const Changers c = [] {
    Changers r;
    // Imported by this program for the table readers, so it is loaded already.
    HMODULE dll = ::GetModuleHandleW(L"iphlpapi.dll");
    lookUp(dll, "InitializeUnicastIpAddressEntry", r.initAddress);
    lookUp(dll, "CreateUnicastIpAddressEntry", r.createAddress);
    lookUp(dll, "DeleteUnicastIpAddressEntry", r.deleteAddress);
    lookUp(dll, "InitializeIpForwardEntry", r.initRoute);
    lookUp(dll, "CreateIpForwardEntry2", r.createRoute);
    lookUp(dll, "DeleteIpForwardEntry2", r.deleteRoute);
    lookUp(dll, "InitializeIpInterfaceEntry", r.initInterface);
    lookUp(dll, "GetIpInterfaceEntry", r.getInterface);
    lookUp(dll, "SetIpInterfaceEntry", r.setInterface);
    return r;
  }();
  return c;
}

Error missing(std::string_view function) {
  return Error(fmt::format("{}: not offered by this system's IP Helper", function));
}

// Frees a table the IP Helper allocated.
template <typename T>
class MibTable {
 public:
  ~MibTable() {
    if (t_ != nullptr) ::FreeMibTable(t_);
  }
  MibTable() = default;
  MibTable(const MibTable&) = delete;
  MibTable& operator=(const MibTable&) = delete;
  T** out() { return &t_; }
  const T* get() const { return t_; }

 private:
  T* t_ = nullptr;
};

ADDRESS_FAMILY afOf(Family f) {
  switch (f) {
    case Family::v4: return AF_INET;
    case Family::v6: return AF_INET6;
    case Family::any: break;
  }
  return AF_UNSPEC;
}

SOCKADDR_INET sockaddrOf(const Addr& a) {
  SOCKADDR_INET s;
  std::memset(&s, 0, sizeof(s));
  if (a.is4()) {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes().data(), 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes().data(), 16);
  }
  return s;
}

// The unspecified address of the destination's family: an on-link route's next hop.
SOCKADDR_INET nextHopOf(const Route& r) {
  if (r.gateway.valid()) return sockaddrOf(r.gateway);
  return sockaddrOf(r.dst.addr().is4() ? Addr::v4({0, 0, 0, 0}) : Addr::v6({}));
}

Result<NET_LUID> luidOf(uint32_t ifindex) {
  NET_LUID luid{};
  if (DWORD rc = ::ConvertInterfaceIndexToLuid(ifindex, &luid); rc != NO_ERROR) {
    return fail(ipHelperError(fmt::format("interface {}", ifindex), rc));
  }
  return luid;
}

Route routeOf(const MIB_IPFORWARD_ROW2& row) {
  Route r;
  const Addr dst = addrOfSockaddr(reinterpret_cast<const sockaddr*>(&row.DestinationPrefix.Prefix));
  r.dst = Prefix(dst, row.DestinationPrefix.PrefixLength).masked();
  const Addr hop = addrOfSockaddr(reinterpret_cast<const sockaddr*>(&row.NextHop));
  if (hop.valid() && !hop.isUnspecified()) r.gateway = hop;
  r.ifindex = row.InterfaceIndex;
  r.metric = row.Metric;
  return r;
}

}  // namespace

namespace sys {

Result<uint32_t> interfaceIndex(const std::string& name) {
  NET_LUID luid{};
  const std::wstring alias = win32::widen(name);
  if (DWORD rc = ::ConvertInterfaceAliasToLuid(alias.c_str(), &luid); rc != NO_ERROR) {
    // An unknown alias answers ERROR_INVALID_PARAMETER, not ERROR_NOT_FOUND.
    return fail(Error(fmt::format("interface {:?}: element not found", name), ErrNotFound));
  }
  NET_IFINDEX index = 0;
  if (DWORD rc = ::ConvertInterfaceLuidToIndex(&luid, &index); rc != NO_ERROR) {
    return fail(ipHelperError(fmt::format("interface {:?}", name), rc));
  }
  return static_cast<uint32_t>(index);
}

Result<std::string> interfaceName(uint32_t ifindex) {
  auto luid = luidOf(ifindex);
  if (!luid) return fail(luid.error());
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (DWORD rc = ::ConvertInterfaceLuidToAlias(&*luid, alias, IF_MAX_STRING_SIZE + 1); rc != NO_ERROR) {
    return fail(ipHelperError(fmt::format("interface {}", ifindex), rc));
  }
  return win32::narrow(alias);
}

Status flushAddresses(uint32_t ifindex, Family family) {
  const auto& c = changers();
  if (c.deleteAddress == nullptr) return fail(missing("DeleteUnicastIpAddressEntry"));
  MibTable<MIB_UNICASTIPADDRESS_TABLE> table;
  if (DWORD rc = ::GetUnicastIpAddressTable(afOf(family), table.out()); rc != NO_ERROR) {
    return fail(ipHelperError("GetUnicastIpAddressTable", rc));
  }
  for (ULONG i = 0; i < table.get()->NumEntries; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table.get()->Table[i];
    if (row.InterfaceIndex != ifindex) continue;
    // Gone meanwhile is what the flush wanted.
    if (DWORD rc = c.deleteAddress(&row); rc != NO_ERROR && rc != ERROR_NOT_FOUND) {
      return fail(ipHelperError("DeleteUnicastIpAddressEntry", rc));
    }
  }
  return ok();
}

Status addAddress(uint32_t ifindex, const Prefix& p) {
  const auto& c = changers();
  if (c.initAddress == nullptr || c.createAddress == nullptr) return fail(missing("CreateUnicastIpAddressEntry"));
  if (!p.valid()) return fail("add address: invalid address");
  MIB_UNICASTIPADDRESS_ROW row;
  c.initAddress(&row);
  row.Address = sockaddrOf(p.addr());
  row.InterfaceIndex = ifindex;
  row.OnLinkPrefixLength = static_cast<UINT8>(p.bits());
  // The tunnel's peer is the only one on its link: nobody to detect a duplicate with.
  row.DadState = IpDadStatePreferred;
  if (DWORD rc = c.createAddress(&row); rc != NO_ERROR) return fail(ipHelperError("CreateUnicastIpAddressEntry", rc));
  return ok();
}

// Windows keeps an MTU per address family; the family without an entry on the interface (not
// bound to it) is skipped, so that the MTU follows the address set-up of either family.
Status setMtu(uint32_t ifindex, uint32_t mtu) {
  const auto& c = changers();
  if (c.initInterface == nullptr || c.getInterface == nullptr || c.setInterface == nullptr) {
    return fail(missing("SetIpInterfaceEntry"));
  }
  bool found = false;
  for (ADDRESS_FAMILY af : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    MIB_IPINTERFACE_ROW row;
    c.initInterface(&row);
    row.Family = af;
    row.InterfaceIndex = ifindex;
    DWORD rc = c.getInterface(&row);
    if (rc == ERROR_NOT_FOUND) continue;
    if (rc != NO_ERROR) return fail(ipHelperError("GetIpInterfaceEntry", rc));
    found = true;
    row.NlMtu = mtu;
    // The entry as read carries a prefix length that the set call refuses for IPv4.
    if (af == AF_INET) row.SitePrefixLength = 0;
    if (rc = c.setInterface(&row); rc != NO_ERROR) return fail(ipHelperError("SetIpInterfaceEntry", rc));
  }
  if (!found) return fail(ipHelperError(fmt::format("interface {}", ifindex), ERROR_NOT_FOUND));
  return ok();
}

// A Windows adapter is up while its driver runs it (the tunnel's while the engine holds its
// session); the IP Helper has no switch for that. What is left to check is that it exists.
Status setLinkUp(uint32_t ifindex) {
  auto luid = luidOf(ifindex);
  if (!luid) return fail(luid.error());
  return ok();
}

Result<std::vector<Route>> routes(Family family) {
  MibTable<MIB_IPFORWARD_TABLE2> table;
  if (DWORD rc = ::GetIpForwardTable2(afOf(family), table.out()); rc != NO_ERROR) {
    return fail(ipHelperError("GetIpForwardTable2", rc));
  }
  std::vector<Route> out;
  out.reserve(table.get()->NumEntries);
  for (ULONG i = 0; i < table.get()->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table.get()->Table[i];
    Route r = routeOf(row);
    if (r.dst.valid()) out.push_back(r);
  }
  return out;
}

Status addRoute(const Route& r) {
  const auto& c = changers();
  if (c.initRoute == nullptr || c.createRoute == nullptr) return fail(missing("CreateIpForwardEntry2"));
  if (!r.dst.valid()) return fail("add route: invalid destination");
  MIB_IPFORWARD_ROW2 row;
  c.initRoute(&row);
  const Prefix dst = r.dst.masked();
  row.DestinationPrefix.Prefix = sockaddrOf(dst.addr());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(dst.bits());
  row.NextHop = nextHopOf(r);
  row.InterfaceIndex = r.ifindex;
  row.Metric = r.metric;
  if (DWORD rc = c.createRoute(&row); rc != NO_ERROR) return fail(ipHelperError("CreateIpForwardEntry2", rc));
  return ok();
}

// The forward table is keyed by interface, destination and next hop; the row is looked up
// first so that an unspecified gateway or metric matches whatever the route has.
Status deleteRoute(const Route& r) {
  const auto& c = changers();
  if (c.deleteRoute == nullptr) return fail(missing("DeleteIpForwardEntry2"));
  if (!r.dst.valid()) return fail("delete route: invalid destination");
  MibTable<MIB_IPFORWARD_TABLE2> table;
  const ADDRESS_FAMILY af = r.dst.addr().is4() ? AF_INET : AF_INET6;
  if (DWORD rc = ::GetIpForwardTable2(af, table.out()); rc != NO_ERROR) {
    return fail(ipHelperError("GetIpForwardTable2", rc));
  }
  const Prefix dst = r.dst.masked();
  for (ULONG i = 0; i < table.get()->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table.get()->Table[i];
    const Route have = routeOf(row);
    if (have.dst != dst) continue;
    if (r.ifindex != 0 && have.ifindex != r.ifindex) continue;
    if (r.gateway.valid() && have.gateway != r.gateway) continue;
    if (r.metric != 0 && have.metric != r.metric) continue;
    if (DWORD rc = c.deleteRoute(&row); rc != NO_ERROR) return fail(ipHelperError("DeleteIpForwardEntry2", rc));
    return ok();
  }
  return fail(ipHelperError(fmt::format("delete route {}", dst.str()), ERROR_NOT_FOUND));
}

}  // namespace sys

}  // namespace torvane::platform::netlink
