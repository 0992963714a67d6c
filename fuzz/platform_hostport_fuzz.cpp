// "host:port" texts from configuration and peers: splitting never crashes, what splits joins
// back to a text that splits to the same parts, and an address:port pair that parses prints
// back to a text of the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/netaddr.hpp"

using namespace torvane::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto hp = splitHostPort(input);
  if (hp) {
    const auto& [host, port] = *hp;
    if (port.find_first_of(":[]") != std::string_view::npos) std::abort();
    if (host.find_first_of("[]") != std::string_view::npos) std::abort();
    const std::string joined = joinHostPort(host, port);
    auto back = splitHostPort(joined);
    if (!back || *back != *hp) std::abort();
    // The bracketed form is kept for hosts with a colon, so such a text joins back as it came.
    if (host.find(':') != std::string::npos && joined != input) std::abort();
  }

  auto ap = AddrPort::parse(input);
  if (!ap) return 0;
  if (!hp || !ap->addr.valid()) std::abort();
  const std::string text = ap->str();
  auto again = AddrPort::parse(text);
  if (!again || *again != *ap || again->str() != text) std::abort();
  auto split = splitHostPort(text);
  if (!split || split->first != ap->addr.str()) std::abort();
  return 0;
}
