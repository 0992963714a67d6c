// STUN answers come from the network: decoding and reading the mapped address must never
// crash, and whatever decodes encodes back to a message that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/stun/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = torvane::stun::decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)torvane::stun::reflexiveAddress(*m);
  auto again = torvane::stun::decode(torvane::stun::encode(*m));
  if (!again || again->type != m->type || again->id != m->id || again->attributes.size() != m->attributes.size()) {
    std::abort();
  }
  return 0;
}
