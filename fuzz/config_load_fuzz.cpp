// agent.yaml as arbitrary bytes: decoding never crashes or throws, and whatever decodes
// is written back to text that decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::config;
  auto cfg = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) return 0;
  auto text = Marshal(*cfg);
  if (!text) return 0;
  auto back = parse(*text);
  if (!back || !(*back == *cfg)) std::abort();
  return 0;
}
