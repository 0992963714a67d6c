// The inputs of the device policy's trusted-network rule: the current Wi-Fi network name and
// the computer's IPv4 subnets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/ifaces.hpp"

namespace torvane::netdetect {

// The platform seams; tests put their own here.
inline std::function<Result<std::string>()> wlanShowInterfacesFn = platform::wlanShowInterfaces;
inline std::function<Result<std::vector<platform::NetInterface>>()> netInterfacesFn = platform::netInterfaces;

// The current Wi-Fi network name, or empty (no wireless interface, not associated, or the
// wireless service does not answer).
std::string CurrentSSID();
// The SSID in `netsh wlan show interfaces` output: the first line starting with "SSID" (not
// "BSSID") that holds a ":", the text after that ":" trimmed.
std::string parseSSID(std::string_view output);

// "address/prefix length" (host bits kept) of every IPv4 address of the interfaces that are
// up, not loopback, and whose name contains none of "torvane", "wg" and "tun".
std::vector<std::string> CurrentSubnets();

}  // namespace torvane::netdetect
