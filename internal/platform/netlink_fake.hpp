// An in-memory interface and routing table with the same answers as the kernel's
// (ErrExists on a duplicate add, ErrNotFound on deleting what is absent), for tests of the
// route logic without root.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/platform/netlink.hpp"

namespace torvane::platform::netlink {

class FakeNetlink {
 public:
  // Adds an interface and returns its index.
  uint32_t addInterface(const std::string& name);
  void removeInterface(const std::string& name);

  // Operations over this table; the FakeNetlink must outlive every copy.
  Ops ops();

  // Puts a route in the table as the system would have it (a default route, say).
  void addSystemRoute(const Route& r);
  std::vector<Route> routes() const;  // both families, in the order they were added
  // A route to `dst` (text, e.g. "0.0.0.0/1") on ifindex, via gw when gw is given.
  bool hasRoute(const std::string& dst, uint32_t ifindex, const std::string& gw = "") const;
  // Routes to dst whichever their interface and gateway.
  int countRoutes(const std::string& dst) const;

  std::vector<Prefix> addresses(uint32_t ifindex) const;
  uint32_t mtu(uint32_t ifindex) const;
  bool isUp(uint32_t ifindex) const;

  // Every add of a route to `dst` fails with `e` from now on (and leaves no route).
  void failAddRoute(const std::string& dst, Error e);
  // Adds of routes to `dst` work again.
  void allowAddRoute(const std::string& dst);
  // Removes every route to `dst`, as someone else (or a link going down) would.
  void dropRoutes(const std::string& dst);
  // The next read of the routing table fails with `e`.
  void failNextRouteRead(Error e);
  int routeReads() const;

 private:
  struct Iface {
    std::string name;
    std::vector<Prefix> addresses;
    uint32_t mtu = 1420;
    bool up = false;
  };

  mutable Mutex mu_;
  uint32_t nextIndex_ GUARDED_BY(mu_) = 1;
  std::map<uint32_t, Iface> ifaces_ GUARDED_BY(mu_);
  std::vector<Route> routes_ GUARDED_BY(mu_);
  std::map<std::string, Error> addFailures_ GUARDED_BY(mu_);
  std::optional<Error> readFailure_ GUARDED_BY(mu_);
  int routeReads_ GUARDED_BY(mu_) = 0;
};

}  // namespace torvane::platform::netlink
