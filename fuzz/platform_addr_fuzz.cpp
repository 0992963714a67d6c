// IP address texts from configuration, peers and the engine: parsing never crashes, and an
// address that parses prints in its standard form, which parses back to the same address and
// prints the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/netaddr.hpp"

using torvane::platform::Addr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto a = Addr::parse(input);
  if (!a) return 0;
  if (!a->valid() || a->bitLen() != (a->is4() ? 32 : 128)) std::abort();
  // No zone and no host name gets through: only the two families' own characters.
  if (input.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) std::abort();

  const std::string text = a->str();
  auto again = Addr::parse(text);
  if (!again || *again != *a || again->str() != text) std::abort();

  // The 16-byte form and back, and the mapped form's IPv4 address.
  if (a->is4()) {
    const Addr mapped = Addr::v6(a->as16());
    if (!mapped.is4in6() || mapped.unmap() != *a) std::abort();
  } else if (a->as16() != a->bytes() || (a->is4in6() != (a->unmap() != *a))) {
    std::abort();
  }
  return 0;
}
