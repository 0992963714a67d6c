// Name lookups of STUN servers and egress destinations: IPv4 only, since probes and the
// pinned source are IPv4.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::nat {

// Every address of host, as the system resolver answers.
Result<std::vector<std::string>> lookupHost(const std::string& host);
inline std::function<Result<std::vector<std::string>>(const std::string& host)> lookupHostHook = lookupHost;

// host:port with the host an IPv4 literal or a name whose first IPv4 address is taken.
Result<platform::AddrPort> resolveIPv4(const std::string& hostport);

// The first IPv4 address of a name, or an error.
Result<platform::Addr> firstIPv4Of(const std::string& host);

}  // namespace torvane::nat
