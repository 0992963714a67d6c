// An interface's own name-server settings and priority, and the system's resolver cache: the
// IP Helper (SetInterfaceDnsSettings, SetIpInterfaceEntry) and the DNS client's cache on
// Windows. Linux has neither: its resolver file serves every interface alike, and each
// program's stub resolver reads that file afresh, so every call here answers ErrNotOffered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::platform::ifdns {

// The system has no such facility (not a failure of the call).
inline const Error ErrNotOffered{"not offered by this system"};
// The interface's settings row could not be read, so nothing was written.
inline const Error ErrQuery{"interface settings could not be read"};

enum class Family { v4, v6 };

// The interface's locally unique identifier, from its index (the index itself on Linux).
Result<uint64_t> luidOf(uint32_t ifindex);

// Makes servers (address texts of the family; empty to clear) the interface's name servers
// for the family, with an empty search list.
Status setServers(uint64_t luid, Family family, const std::vector<std::string>& servers);

// Turns the automatic metric of the family off and gives the interface this metric.
// ErrQuery in the chain when the interface's row could not be read.
Status setMetric(uint64_t luid, Family family, uint32_t metric);

// Empties the system's resolver cache.
Status flushResolverCache();

}  // namespace torvane::platform::ifdns
