#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/fd.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/sockaddr_ip.hpp"

namespace torvane::platform {

namespace {

int maskBits(const Addr& mask) {
  int bits = 0;
  for (int i = 0; i < mask.bitLen() / 8; ++i) bits += std::popcount(mask.bytes()[static_cast<size_t>(i)]);
  return bits;
}

uint32_t portableFlags(unsigned int f) {
  static constexpr std::pair<unsigned int, InterfaceFlag> kMap[] = {
      {IFF_UP, IfUp},           {IFF_BROADCAST, IfBroadcast}, {IFF_LOOPBACK, IfLoopback},
      {IFF_POINTOPOINT, IfPointToPoint}, {IFF_MULTICAST, IfMulticast}, {IFF_RUNNING, IfRunning},
  };
  uint32_t out = 0;
  for (const auto& [sys, bit] : kMap) {
    if ((f & sys) != 0) out |= bit;
  }
  return out;
}

// The index and MTU are not in getifaddrs' records. One socket serves every interface's
// questions: this runs each second while connected, and a socket per question was most of
// its cost. 0 when the interface went away meanwhile.
class InterfaceQuery {
 public:
  int indexOf(const char* name) {
    ifreq req = requestFor(name);
    if (!valid() || ::ioctl(sock_.get(), SIOCGIFINDEX, &req) != 0) return 0;
    return req.ifr_ifindex;
  }
  int mtuOf(const char* name) {
    ifreq req = requestFor(name);
    if (!valid() || ::ioctl(sock_.get(), SIOCGIFMTU, &req) != 0) return 0;
    return req.ifr_mtu;
  }

 private:
  static ifreq requestFor(const char* name) {
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    return req;
  }
  bool valid() {
    if (!sock_.valid()) sock_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return sock_.valid();
  }
  Fd sock_;
};

}  // namespace

Result<std::vector<NetInterface>> netInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(systemError("getifaddrs", errno));
  std::vector<NetInterface> out;
  InterfaceQuery query;
  for (const ifaddrs* ia = list; ia != nullptr; ia = ia->ifa_next) {
    NetInterface* ifc = nullptr;
    for (auto& known : out) {
      if (known.name == ia->ifa_name) ifc = &known;
    }
    if (ifc == nullptr) {
      out.push_back({ia->ifa_name, (ia->ifa_flags & IFF_UP) != 0, (ia->ifa_flags & IFF_LOOPBACK) != 0, {},
                     query.indexOf(ia->ifa_name), query.mtuOf(ia->ifa_name),
                     portableFlags(ia->ifa_flags)});
      ifc = &out.back();
    }
    const Addr a = addrOfSockaddr(ia->ifa_addr);
    if (!a.valid()) continue;
    const Addr mask = addrOfSockaddr(ia->ifa_netmask);
    ifc->addrs.emplace_back(a, mask.valid() && mask.bitLen() == a.bitLen() ? maskBits(mask) : a.bitLen());
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::string> wlanShowInterfaces() {
  return fail("The Wireless AutoConfig Service (wlansvc) is not running.");
}

}  // namespace torvane::platform
