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

// Reads the fields of one object with Go's typing rules: a missing key or null leaves the
// field unchanged, a wrong type fails with
//   json: cannot unmarshal <json type> into Go struct field <Record>.<key> of type <go type>
// In strict mode finish() fails on keys nobody asked for: json: unknown field "<key>".
// Keys match as in Go: exactly or ignoring case, the last matching key winning.
//
//   json::Reader r(j, "ConfigResponse");
//   r.get("peers", out.peers);  r.get("policy_version", out.policyVersion);
//   if (auto st = r.finish(); !st) return fail(st.error());
class Reader {
 public:
  Reader(const Json& obj, std::string_view record, bool strict = false);

  Reader& get(std::string_view key, std::string& out);
  Reader& get(std::string_view key, bool& out);
  Reader& get(std::string_view key, int64_t& out);
  Reader& get(std::string_view key, int& out);
  Reader& get(std::string_view key, uint16_t& out);
  Reader& get(std::string_view key, double& out);
  Reader& get(std::string_view key, std::vector<std::string>& out);
  Reader& getTime(std::string_view key, TimePoint& out);
  // Any type with from_json(const Json&, T&) that may throw; the exception becomes the error.
  template <class T>
  Reader& getAny(std::string_view key, T& out);
  // The raw value, for records that decode a field themselves.
  const Json* raw(std::string_view key);

  Status finish();
  bool ok() const { return !error_; }

 private:
  const Json& obj_;
  std::string record_;
  bool strict_;
  std::vector<std::string> seen_;
  // Like Go, the error reported is the one about the earliest key in the document, whatever
  // order the fields are read in; errorPos_ is that key's index.
  std::optional<Error> error_;
  size_t errorPos_ = 0;
  size_t lastPos_ = 0;
  const Json* lookup(std::string_view key);
  void setError(size_t pos, Error err);
  void typeError(std::string_view key, std::string_view goType, const Json& v);
};

template <class T>
Reader& Reader::getAny(std::string_view key, T& out) {
  const Json* v = lookup(key);
  if (v == nullptr || v->is_null()) return *this;
  const size_t pos = lastPos_;
  try {
    from_json(*v, out);
  } catch (const std::exception& e) {
    setError(pos, Error(std::string("json: field ") + record_ + "." + std::string(key) + ": " + e.what()));
  }
  return *this;
}

}  // namespace torvane::json
