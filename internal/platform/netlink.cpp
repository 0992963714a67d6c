#include "internal/platform/netlink.hpp"

#include "internal/platform/netlink_sys.hpp"

namespace torvane::platform::netlink {

Ops systemOps() {
  Ops ops;
  ops.interfaceIndex = sys::interfaceIndex;
  ops.interfaceName = sys::interfaceName;
  ops.flushAddresses = sys::flushAddresses;
  ops.addAddress = sys::addAddress;
  ops.setMtu = sys::setMtu;
  ops.setLinkUp = sys::setLinkUp;
  ops.routes = sys::routes;
  ops.addRoute = sys::addRoute;
  ops.deleteRoute = sys::deleteRoute;
  return ops;
}

bool interfaceExists(const std::string& name) { return sys::interfaceIndex(name).has_value(); }

}  // namespace torvane::platform::netlink
