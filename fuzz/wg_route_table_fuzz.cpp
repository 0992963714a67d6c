// A routing table as the route tool prints it, as arbitrary bytes: the holder of the IPv4
// default it finds is always a tunnel-like interface, and prefix checks never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/wg/ipv6_failclosed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string holder = wg::parseFarwayIPv4SplitDefaultHolder(text);
  if (!holder.empty() && !wg::farwayIPv6TunnelIface(holder)) std::abort();
  for (auto p : wg::farwayIPv6FailClosedPrefixes) (void)wg::farwayIPv6PrefixInstalled(text, p);
  (void)wg::farwayIPv6RouteMissing(text);
  return 0;
}
