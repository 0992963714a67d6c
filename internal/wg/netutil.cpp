#include "internal/wg/netutil.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::wg {

Result<std::pair<Addr, IPNet>> parseCIDR(std::string_view s) {
  auto p = Prefix::parse(s);
  if (!p) return failf("invalid CIDR address: {}", s);
  Prefix masked = p->masked();
  int bytes = p->addr().is4() ? 4 : 16;
  std::vector<uint8_t> mask(static_cast<size_t>(bytes), 0);
  for (int bit = 0; bit < p->bits(); ++bit) mask[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return std::pair{p->addr(), IPNet{masked.addr(), std::move(mask)}};
}

int maskOnes(const std::vector<uint8_t>& mask) {
  int ones = 0;
  bool zeroSeen = false;
  for (uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool set = (b >> bit) & 1;
      if (set && zeroSeen) return -1;
      if (set) ++ones; else zeroSeen = true;
    }
  }
  return ones;
}

Result<Prefix> hostPrefix(std::string_view s) {
  if (auto p = Prefix::parse(s)) return *p;
  auto a = Addr::parse(s);
  if (!a) return fail(Error(fmt::format("parse {}: {}", text::quote(s), a.error().message()), a.error()));
  return Prefix(*a, a->bitLen());
}

bool isDefaultCIDR(std::string_view cidr) { return cidr == "0.0.0.0/0" || cidr == "::/0"; }

bool isIPv4Literal(std::string_view s) {
  auto a = Addr::parse(s);
  return a && (a->is4() || a->is4in6());
}

std::string endpointHost(std::string_view endpoint) {
  auto hp = platform::splitHostPort(endpoint);
  if (!hp) return std::string(endpoint);
  return hp->first;
}

std::string shortKey(std::string_view key, size_t n) {
  if (key.size() > n) return fmt::format("{}...", key.substr(0, n));
  return std::string(key);
}

}  // namespace torvane::wg
