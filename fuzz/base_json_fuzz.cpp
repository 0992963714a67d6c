// JSON from peers and state files: parsing never crashes, and what parses re-encodes to a
// stable text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"

using torvane::json::Json;

namespace fuzzrec {

struct FuzzRecord {
  std::string s;
  bool b = false;
  int64_t i64 = 0;
  int i = 0;
  uint16_t port = 0;
  double f = 0;
  std::vector<std::string> list;
  std::optional<torvane::TimePoint> t;
  std::optional<Json> raw;
};
struct StrictFuzzRecord : FuzzRecord {};

constexpr auto kFields = [](auto& r, auto&& f) {
  f("s", r.s, torvane::json::always);
  f("b", r.b, torvane::json::always);
  f("i64", r.i64, torvane::json::always);
  f("i", r.i, torvane::json::always);
  f("port", r.port, torvane::json::always);
  f("f", r.f, torvane::json::always);
  f("list", r.list, torvane::json::always);
  f("t", r.t, torvane::json::always);
  f("raw", r.raw, torvane::json::always);
};
TORVANE_RECORD_DECLARE(FuzzRecord)
TORVANE_RECORD_DEFINE(FuzzRecord, "fuzz.FuzzRecord", kFields)
TORVANE_RECORD_DECLARE(StrictFuzzRecord)
TORVANE_STRICT_RECORD_DEFINE(StrictFuzzRecord, "fuzz.StrictFuzzRecord", kFields)

}  // namespace fuzzrec

using fuzzrec::FuzzRecord;
using fuzzrec::StrictFuzzRecord;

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

  // Typed reading of whatever came in, leniently and strictly.
  FuzzRecord lenient;
  (void)torvane::json::decodeRecord(*parsed, lenient);
  StrictFuzzRecord strict;
  (void)torvane::json::decodeRecord(*parsed, strict);
  (void)torvane::json::isEmptyValue(*parsed);
  return 0;
}
