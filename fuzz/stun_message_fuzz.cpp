// STUN answers come from the network: decoding and reading the mapped address must never
// crash, and whatever decodes encodes back (with a fresh FINGERPRINT) to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/stun/message.hpp"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = stun::decode(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)stun::reflexiveAddress(*m);
  // A FINGERPRINT can only be last; padding bytes are not kept, so it is computed anew.
  if (!m->attributes.empty() && m->attributes.back().type == stun::kAttrFingerprint) m->attributes.pop_back();
  auto bytes = stun::encode(*m, true);
  if (bytes.size() - stun::kHeaderSize > 0xFFFF) return 0;  // beyond what a header can say
  auto again = stun::decode(bytes);
  if (!again || again->type != m->type || again->id != m->id || again->attributes.size() != m->attributes.size() + 1) {
    std::abort();
  }
  for (size_t i = 0; i < m->attributes.size(); ++i) {
    if (again->attributes[i].type != m->attributes[i].type || again->attributes[i].value != m->attributes[i].value) {
      std::abort();
    }
  }
  return 0;
}
