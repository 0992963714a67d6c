// The operating system's list of network interfaces: names, up and loopback flags, and
// unicast addresses with their prefix lengths, in the system's order. The Wi-Fi side is a
// layer of its own: the text `netsh wlan show interfaces` prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform {

// The interface flags a diagnostics dump names, as portable bits.
enum InterfaceFlag : uint32_t {
  IfUp = 1u << 0,
  IfBroadcast = 1u << 1,
  IfLoopback = 1u << 2,
  IfPointToPoint = 1u << 3,
  IfMulticast = 1u << 4,
  IfRunning = 1u << 5,
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<Prefix> addrs;  // host bits kept, as the interface carries them
  int index = 0;              // 0 when the system gave none
  int mtu = 0;                // 0 when it could not be read
  uint32_t flags = 0;         // InterfaceFlag bits
};

Result<std::vector<NetInterface>> netInterfaces();

// The same list for callers that ask every second or two while nothing changes (the network
// monitor, the failover tick): it is read anew only when the kernel has announced a link or
// address change since the last reading, otherwise the last reading is returned, at the cost
// of one receive that finds nothing. A caller in another network namespace than the one the
// announcements come from, or a failed subscription, gets a fresh reading every time.
Result<std::vector<NetInterface>> netInterfacesCached();
// The reading netInterfacesCached makes; tests count it.
inline std::function<Result<std::vector<NetInterface>>()> interfaceReadingHook = netInterfaces;

// What `netsh wlan show interfaces` prints; fails when no wireless service answers (always,
// on this machine, which has no Wi-Fi).
Result<std::string> wlanShowInterfaces();

}  // namespace torvane::platform
