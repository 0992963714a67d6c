// Text forms read from configuration and peers: durations, RFC 3339 times, hex and base64.
// Parsing never crashes, and what parses formats back to something that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.hpp"

namespace text = torvane::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto d = text::parseDuration(input)) {
    auto back = text::parseDuration(text::formatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  if (auto t = text::parseRFC3339(input)) {
    auto back = text::parseRFC3339(text::formatRFC3339Nano(*t));
    if (!back || *back != *t) std::abort();
  }
  if (auto b = text::base64Decode(input)) {
    if (text::base64Encode(std::span<const uint8_t>(b->data(), b->size())) != input) std::abort();
  }
  if (auto h = text::hexDecode(input)) {
    if (text::hexEncode(std::span<const uint8_t>(h->data(), h->size())) != text::toLower(input)) std::abort();
  }
  const std::string quoted = text::quote(input);
  if (!text::validUTF8(quoted)) std::abort();
  const std::string_view trimmed = text::trimSpace(input);
  if (trimmed.size() > input.size()) std::abort();
  if (text::join(text::split(input, ","), ",") != input) std::abort();
  (void)text::fields(input);
  return 0;
}
