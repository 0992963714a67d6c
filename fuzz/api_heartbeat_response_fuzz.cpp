// Decodes arbitrary bytes as a heartbeat answer (and as the other small answers the control
// plane sends); whatever decodes must encode, and its encoding must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/api/records_heartbeat.hpp"

namespace {

template <class T>
void roundTrip(std::string_view body) {
  using namespace torvane::api;
  auto rec = decodeRecord<T>(body);
  if (!rec) return;
  const std::string once = encodeRecord(*rec);
  auto back = decodeRecord<T>(once);
  if (!back || encodeRecord(*back) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::api;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrip<HeartbeatResponse>(body);
  roundTrip<RegisterResponse>(body);
  roundTrip<UpgradeInfo>(body);
  roundTrip<DesiredFarwayRegionResponse>(body);
  roundTrip<DNSResolverPolicy>(body);
  return 0;
}
