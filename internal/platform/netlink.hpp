// The kernel's network configuration as the tunnel layer needs it: interfaces by name,
// their addresses, MTU and up state, and the routing table (the Windows IP Helper's
// forward table, unicast address table and IP interface entries). Over rtnetlink (libmnl)
// in the caller's network namespace.
//
// The answers the tunnel layer counts as success carry a sentinel: adding what exists
// (EEXIST; IP Helper's ERROR_OBJECT_ALREADY_EXISTS) and deleting what is absent (ESRCH or
// ENOENT; ERROR_NOT_FOUND).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform::netlink {

inline const Error ErrExists{"object already exists"};
inline const Error ErrNotFound{"element not found"};

enum class Family { any, v4, v6 };

struct Route {
  Prefix dst;           // masked
  Addr gateway;         // invalid (no value) for an on-link route
  uint32_t ifindex = 0;
  uint32_t metric = 0;  // the route's own priority
};

// Every operation, so that a test can put an in-memory table (FakeNetlink) in their place.
struct Ops {
  // The index of the interface named so; ErrNotFound in the chain when there is none.
  std::function<Result<uint32_t>(const std::string& name)> interfaceIndex;
  // The name of the interface with that index; ErrNotFound in the chain when there is none.
  std::function<Result<std::string>(uint32_t ifindex)> interfaceName;
  // Removes every address of the interface of that family (both for Family::any).
  std::function<Status(uint32_t ifindex, Family family)> flushAddresses;
  // Adds an address with its prefix length (IPv6 without duplicate detection).
  std::function<Status(uint32_t ifindex, const Prefix& addr)> addAddress;
  std::function<Status(uint32_t ifindex, uint32_t mtu)> setMtu;
  std::function<Status(uint32_t ifindex)> setLinkUp;
  // The main table's unicast routes of the family, in the kernel's order.
  std::function<Result<std::vector<Route>>(Family family)> routes;
  // Adds the route beside any other route to the same destination; an identical route
  // (same destination, gateway, interface and metric) answers ErrExists.
  std::function<Status(const Route& r)> addRoute;
  // Deletes the route matching destination, interface, gateway (when valid) and metric
  // (when non-zero).
  std::function<Status(const Route& r)> deleteRoute;
};

// The real operations.
Ops systemOps();

bool interfaceExists(const std::string& name);

}  // namespace torvane::platform::netlink
