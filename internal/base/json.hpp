// JSON as Go's encoding/json writes and reads it. Records write their own to_json/from_json
// in field order over ordered_json; these helpers give the byte-exact output and the strict
// decoding some records demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane::json {

using Json = nlohmann::ordered_json;

// Go's json.Marshal: compact, keys in insertion order, "<" ">" "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, floats in Go's form.
std::string marshal(const Json& j);
// Go's json.MarshalIndent(v, prefix, indent).
std::string marshalIndent(const Json& j, std::string_view prefix, std::string_view indent);

// Parses one JSON value; trailing non-space text is an error. Errors read like Go's
// ("unexpected end of JSON input", "invalid character 'x' looking for beginning of value").
Result<Json> parse(std::string_view text);

// omitempty: adds key only when the value is not Go's "empty" (false, 0, "", empty
// array/object, null).
void putOmitEmpty(Json& obj, std::string_view key, const Json& value);
bool isEmptyValue(const Json& value);

// Whether two object keys are equal the way Go matches a key to a field ignoring case.
bool equalFoldKey(std::string_view a, std::string_view b);

// Times as Go encodes time.Time (RFC 3339 with nanoseconds).
Json timeToJson(TimePoint t);
Result<TimePoint> timeFromJson(const Json& j);

}  // namespace torvane::json
