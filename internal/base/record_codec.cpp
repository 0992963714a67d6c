#include "internal/base/record_codec.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/base/zoned_time.hpp"

namespace torvane::json {

void DecodeScope::typeError(std::string_view what, std::string_view goType) {
  if (struct_.empty() && path_.empty()) {
    save(Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", what, goType)));
    return;
  }
  save(Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, struct_,
                         fmt::join(path_, "."), goType)));
}

void DecodeScope::save(Error err) {
  if (!saved_) saved_ = std::move(err);
}

void DecodeScope::unknownField(std::string_view key) { save(Error("json: unknown field " + text::quote(key))); }

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

size_t matchKey(const std::vector<std::string_view>& keys, std::string_view docKey) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == docKey) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (equalFoldKey(keys[i], docKey)) return i;
  }
  return keys.size();
}

namespace detail {

std::optional<int64_t> signedIn(const Json& v, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> unsignedIn(const Json& v, uint64_t hi) {
  uint64_t u = 0;
  if (v.is_number_unsigned()) {
    u = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    u = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return std::nullopt;
  }
  if (u > hi) return std::nullopt;
  return u;
}

// For a number that does not fit, Go names the literal.
void integerError(const Json& v, DecodeScope& s, std::string_view goType) {
  if (v.is_number()) {
    s.typeError(fmt::format("number {}", marshal(v)), goType);
  } else {
    s.typeError(kindName(v), goType);
  }
}

Status decodeTime(const Json& v, std::optional<TimePoint>& out) {
  if (v.is_null()) return {};
  if (v.is_string() && v.get_ref<const std::string&>() == kZeroTimeText) {
    out.reset();
    return {};
  }
  auto t = timeFromJson(v);
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Json encodeValue(const std::string& v) { return v; }
Json encodeValue(bool v) { return v; }
Json encodeValue(double v) { return v; }
Json encodeValue(Duration v) { return static_cast<int64_t>(v.count()); }
Json encodeValue(const Json& v) { return v; }

void decodeValue(const Json& v, std::string& out, DecodeScope& s) {
  if (v.is_null()) return;
  if (!v.is_string()) return s.typeError(kindName(v), "string");
  out = v.get<std::string>();
}

void decodeValue(const Json& v, bool& out, DecodeScope& s) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return s.typeError(kindName(v), "bool");
  out = v.get<bool>();
}

void decodeValue(const Json& v, double& out, DecodeScope& s) {
  if (v.is_null()) return;
  if (!v.is_number()) return s.typeError(kindName(v), "float64");
  out = v.get<double>();
}

void decodeValue(const Json& v, Duration& out, DecodeScope& s) {
  if (v.is_null()) return;
  auto ns = signedIn(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!ns) return integerError(v, s, "time.Duration");
  out = Duration(*ns);
}

}  // namespace detail
}  // namespace torvane::json

namespace torvane {

Status decodeValue(const json::Json& v, std::optional<ZonedTime>& out, json::DecodeScope&) {
  // The instant's rules first (a null is ignored, the zero time is never set), then the
  // offset of the text they accepted.
  std::optional<TimePoint> instant = out ? std::optional<TimePoint>(out->at) : std::nullopt;
  if (auto st = json::detail::decodeTime(v, instant); !st) return st;
  if (!instant) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return {};
  auto zoned = text::parseRFC3339Zoned(v.get_ref<const std::string&>());
  if (!zoned) return fail(zoned.error());
  out = *zoned;
  return {};
}

json::Json encodeValue(const ZonedTime& t) { return text::formatRFC3339Nano(t); }

}  // namespace torvane
