// Prefix texts ("10.0.0.0/8", "2001:db8::/32") from configuration and routes: parsing never
// crashes, a parsed prefix prints back to a text of the same value, and masking keeps the
// length, is stable and stays inside the prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/netaddr.hpp"

using torvane::platform::Addr;
using torvane::platform::Prefix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto p = Prefix::parse(input);
  if (!p) return 0;
  if (!p->valid()) std::abort();

  const std::string text = p->str();
  auto again = Prefix::parse(text);
  if (!again || *again != *p || again->str() != text) std::abort();

  // The address part alone is an address text as well, and the length is written in plain
  // decimal: no sign, no leading zero.
  const size_t slash = input.rfind('/');
  auto addr = Addr::parse(input.substr(0, slash));
  if (!addr || *addr != p->addr()) std::abort();
  if (input.substr(slash + 1) != std::to_string(p->bits())) std::abort();

  const Prefix m = p->masked();
  if (!m.valid() || m.bits() != p->bits() || m.masked() != m) std::abort();
  if (!p->contains(p->addr()) || !p->contains(m.addr()) || !m.contains(p->addr())) std::abort();
  auto maskedAgain = Prefix::parse(m.str());
  if (!maskedAgain || *maskedAgain != m) std::abort();
  return 0;
}
