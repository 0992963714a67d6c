// JSON from peers and state files: parsing never crashes, and what parses re-encodes to a
// stable text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.hpp"

using torvane::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = torvane::json::parse(input);
  if (!parsed) return 0;

  const std::string once = torvane::json::marshal(*parsed);
  auto again = torvane::json::parse(once);
  if (!again) std::abort();
  if (torvane::json::marshal(*again) != once) std::abort();

  auto indented = torvane::json::parse(torvane::json::marshalIndent(*parsed, "", "  "));
  if (!indented || torvane::json::marshal(*indented) != once) std::abort();

  // Typed reading of whatever object came in, in both modes.
  for (bool strict : {false, true}) {
    torvane::json::Reader r(*parsed, "Fuzz", strict);
    std::string s;
    bool b = false;
    int64_t i64 = 0;
    int i = 0;
    uint16_t port = 0;
    double f = 0;
    std::vector<std::string> list;
    torvane::TimePoint t{};
    r.get("s", s).get("b", b).get("i64", i64).get("i", i).get("port", port).get("f", f).get("list", list);
    r.getTime("t", t);
    (void)r.raw("raw");
    (void)r.finish();
  }
  (void)torvane::json::isEmptyValue(*parsed);
  return 0;
}
