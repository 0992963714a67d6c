// A time with the offset from UTC its sender wrote it in. Go's time.Time keeps that offset,
// so a text made again from a received time shows it as it came; a TimePoint keeps only the
// instant. For the few records whose times are shown back as they were given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace torvane {

struct ZonedTime {
  TimePoint at{};
  int offsetSeconds = 0;  // east of UTC
  bool operator==(const ZonedTime&) const = default;
};

namespace text {
// RFC 3339 with whole seconds in the time's own offset: "2026-12-16T10:00:00+02:00", or
// the suffix Z when the offset is 0.
std::string formatRFC3339(const ZonedTime& t);
std::string formatRFC3339Nano(const ZonedTime& t);
// As parseRFC3339, keeping the offset.
Result<ZonedTime> parseRFC3339Zoned(std::string_view s);
}  // namespace text

namespace json {
class DecodeScope;
}  // namespace json

// The record codec's form, Go's time.Time: RFC 3339 text with the offset; the zero time's
// text is "never set". Found by the codec through the type.
Status decodeValue(const json::Json& v, std::optional<ZonedTime>& out, json::DecodeScope&);
json::Json encodeValue(const ZonedTime& t);

}  // namespace torvane
