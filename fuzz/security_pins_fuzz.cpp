// Parses arbitrary configuration text as a pin list (one entry a line): nothing may crash,
// and every parsed pin prints back to a text that parses to the same digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/security/pins.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane::security;
  std::vector<std::string> entries;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      entries.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  entries.push_back(cur);
  auto pins = parsePins(entries);
  if (!pins) return 0;
  for (const auto& p : *pins) {
    auto back = parsePins({formatPin(p)});
    if (!back || back->size() != 1 || (*back)[0] != p) std::abort();
  }
  return 0;
}
