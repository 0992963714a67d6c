#include "internal/api/records_codec.hpp"

namespace torvane::api::codec {

void raise(Error err) { throw DecodeFailure(std::move(err)); }

std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

void typeError(const Json& v, std::string_view goType) {
  raise(Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", kindName(v), goType)));
}

bool beginRecord(const Json& j, std::string_view goType) {
  if (j.is_null()) return false;
  if (!j.is_object()) typeError(j, goType);
  return true;
}

const Json* field(json::Reader& r, std::string_view key) {
  const Json* v = r.raw(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

void finish(json::Reader& r) {
  if (auto st = r.finish(); !st) raise(st.error());
}

}  // namespace torvane::api::codec
