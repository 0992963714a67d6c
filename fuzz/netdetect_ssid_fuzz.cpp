// The wireless tool's text as arbitrary bytes: the network name it gives is trimmed and one
// line long.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/netdetect/netdetect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string ssid = torvane::netdetect::parseSSID(text);
  if (ssid.find('\n') != std::string::npos) std::abort();
  if (!ssid.empty() && (ssid.front() == ' ' || ssid.back() == ' ')) std::abort();
  return 0;
}
