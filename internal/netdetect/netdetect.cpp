#include "internal/netdetect/netdetect.hpp"

#include <array>

#include "internal/base/text.hpp"

namespace torvane::netdetect {

namespace {
// A containment test, unlike the network monitor's prefix table.
constexpr std::array<std::string_view, 3> kExcludedNameParts = {"torvane", "wg", "tun"};
}  // namespace

std::string parseSSID(std::string_view output) {
  for (const auto& raw : text::split(output, "\n")) {
    const std::string_view line = text::trimSpace(raw);
    if (!line.starts_with("SSID")) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return std::string(text::trimSpace(line.substr(colon + 1)));
  }
  return "";
}

std::string CurrentSSID() {
  auto out = wlanShowInterfacesFn();
  if (!out) return "";
  return parseSSID(*out);
}

std::vector<std::string> CurrentSubnets() {
  std::vector<std::string> subnets;
  auto ifaces = netInterfacesFn();
  if (!ifaces) return subnets;
  for (const auto& ifc : *ifaces) {
    if (!ifc.up || ifc.loopback) continue;
    const std::string lower = text::toLower(ifc.name);
    bool excluded = false;
    for (auto part : kExcludedNameParts) excluded = excluded || lower.find(part) != std::string::npos;
    if (excluded) continue;
    for (const auto& p : ifc.addrs) {
      if (p.addr().is4()) {
        subnets.push_back(p.str());
      } else if (p.addr().is4in6()) {
        subnets.push_back(platform::Prefix(p.addr().unmap(), std::max(0, p.bits() - 96)).str());
      }
    }
  }
  return subnets;
}

}  // namespace torvane::netdetect
