// The operating system's list of network interfaces: names, up and loopback flags, and
// unicast addresses with their prefix lengths, in the system's order. The Wi-Fi side is a
// layer of its own: the text `netsh wlan show interfaces` prints.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::platform {

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<Prefix> addrs;  // host bits kept, as the interface carries them
};

Result<std::vector<NetInterface>> netInterfaces();

// What `netsh wlan show interfaces` prints; fails when no wireless service answers (always,
// on this machine, which has no Wi-Fi).
Result<std::string> wlanShowInterfaces();

}  // namespace torvane::platform
