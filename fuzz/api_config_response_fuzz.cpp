// Decodes arbitrary bytes as a configuration answer; whatever decodes must encode, and its
// encoding must read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/api/records_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::api;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto cfg = decodeConfigAnswer(body);
  if (!cfg) return 0;
  const std::string once = encodeRecord(*cfg);
  auto back = decodeRecord<ConfigResponse>(once);
  if (!back || encodeRecord(*back) != once) std::abort();
  return 0;
}
