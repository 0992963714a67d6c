// This machine's decoding of rtnetlink route messages, apart so that tests can hand it
// the messages the kernel sends without a kernel that has such routes.
#pragma once

#include <vector>

#include "internal/platform/netlink.hpp"

struct nlmsghdr;

namespace torvane::platform::netlink {

// The forward-table rows of one RTM_NEWROUTE message: none for a route outside the main
// table or one that is not unicast.
std::vector<Route> decodeRouteMessage(const nlmsghdr* nlh);

}  // namespace torvane::platform::netlink
