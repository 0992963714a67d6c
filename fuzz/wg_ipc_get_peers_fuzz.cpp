// The engine's get=1 answer as the direct path reads it: parseIpcGetPeers must take any
// text without crashing, and what it returns must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/text.hpp"
#include "internal/wg/peers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& peer : torvane::wg::parseIpcGetPeers(text)) {
    // Every peer kept came from a 32-byte key.
    auto key = torvane::text::base64Decode(peer.PublicKey);
    if (!key || key->size() != 32) std::abort();
  }
  return 0;
}
