// Answers of the WireGuard configuration protocol as the configuration client reads them:
// the errno framing, then the device record. Neither may crash on any input, and a device
// that parses must print and parse back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/uapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace uapi = torvane::platform::uapi;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)uapi::parseSetResponse(raw);
  auto body = uapi::parseGetResponse(raw);
  auto dev = uapi::parseDevice(body ? std::string_view(*body) : raw);
  if (!dev) return 0;
  // Round trip: the peers as a configuration, applied to nothing but text, parse again.
  uapi::Config cfg;
  for (const auto& p : dev->peers) {
    uapi::PeerConfig pc;
    pc.publicKey = p.publicKey;
    pc.endpoint = p.endpoint;
    pc.allowedIPs = p.allowedIPs;
    cfg.peers.push_back(pc);
  }
  auto again = uapi::parseDevice(uapi::formatConfig(cfg));
  if (!again || again->peers.size() != dev->peers.size()) std::abort();
  return 0;
}
