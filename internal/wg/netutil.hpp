// Address texts as the tunnel layer reads them: Go's net.ParseCIDR, masks, host prefixes,
// endpoint hosts and shortened keys for logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::wg {

using platform::Addr;
using platform::AddrPort;
using platform::Prefix;

// A network as Go's net.IPNet holds it: the masked address and the mask bytes (4 for an
// IPv4 network, 16 otherwise).
struct IPNet {
  Addr ip;
  std::vector<uint8_t> mask;
  bool empty() const { return !ip.valid(); }
};

// Go's net.ParseCIDR: the address as written and its network; "invalid CIDR address: %s".
Result<std::pair<Addr, IPNet>> parseCIDR(std::string_view s);

// The mask's leading one bits, or -1 for a mask that is not a run of ones.
int maskOnes(const std::vector<uint8_t>& mask);

// An address given where a prefix is expected becomes its full-length prefix;
// "parse %q: %w" when it is neither.
Result<Prefix> hostPrefix(std::string_view s);

// "0.0.0.0/0" and "::/0", exactly these texts.
bool isDefaultCIDR(std::string_view cidr);

// True when the text is an IPv4 address (also in its IPv4-mapped IPv6 form).
bool isIPv4Literal(std::string_view s);

// The host of an endpoint ("host:port"); a text that does not split is a host as a whole.
std::string endpointHost(std::string_view endpoint);

// Public keys in logs: the first n characters and "..." for a longer key.
std::string shortKey(std::string_view key, size_t n = 8);

}  // namespace torvane::wg
