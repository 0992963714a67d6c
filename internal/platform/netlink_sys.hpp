// What the portable network configuration (netlink.cpp) asks of each system's half: one
// primitive per operation, over rtnetlink here and the IP Helper on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/netlink.hpp"

namespace torvane::platform::netlink::sys {

Result<uint32_t> interfaceIndex(const std::string& name);
Result<std::string> interfaceName(uint32_t ifindex);
Status flushAddresses(uint32_t ifindex, Family family);
Status addAddress(uint32_t ifindex, const Prefix& p);
Status setMtu(uint32_t ifindex, uint32_t mtu);
Status setLinkUp(uint32_t ifindex);
Result<std::vector<Route>> routes(Family family);
Status addRoute(const Route& r);
Status deleteRoute(const Route& r);

}  // namespace torvane::platform::netlink::sys
