// Network texts given to the tunnel layer (allowed IPs, interface addresses): parseCIDR never
// crashes, and what it accepts agrees with the prefix parser: the address as written, the
// network as the masked prefix, a mask of the family's length whose ones are the prefix length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/wg/netutil.hpp"

using namespace torvane::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)endpointHost(input);
  (void)isIPv4Literal(input);
  auto hp = hostPrefix(input);

  auto cidr = parseCIDR(input);
  auto prefix = Prefix::parse(input);
  if (cidr.has_value() != prefix.has_value()) std::abort();
  if (!cidr) return 0;
  if (!hp || *hp != *prefix) std::abort();

  const auto& [ip, net] = *cidr;
  if (ip != prefix->addr() || net.empty() || net.ip != prefix->masked().addr()) std::abort();
  if (net.mask.size() != static_cast<size_t>(ip.bitLen() / 8)) std::abort();
  if (maskOnes(net.mask) != prefix->bits()) std::abort();
  if (!prefix->contains(net.ip)) std::abort();
  return 0;
}
