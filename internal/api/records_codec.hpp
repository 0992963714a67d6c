// Encoding and decoding of the control-plane records. Every record has to_json/from_json
// over ordered_json written in field order; these entry points turn them into byte-exact
// request bodies and into Go-compatible, exception-free decoding of answers.
//
//   std::string body = api::encodeRecord(heartbeatRequest);
//   Result<api::HeartbeatResponse> resp = api::decodeRecord<api::HeartbeatResponse>(text);
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace torvane::api {

using Json = json::Json;

// How from_json reports a failure; decodeRecord turns it back into an Error, so it never
// leaves this component's public functions.
class DecodeFailure : public std::exception {
 public:
  explicit DecodeFailure(Error err) : err_(std::move(err)) {}
  const Error& error() const { return err_; }
  const char* what() const noexcept override { return err_.message().c_str(); }

 private:
  Error err_;
};

// Go's json.Unmarshal into a fresh record: wrong types fail; unknown keys are ignored; absent
// or null keys leave fields empty; keys match exactly, else regardless of case.
template <class T>
Result<T> decodeRecordJson(const Json& j) {
  T out{};
  try {
    from_json(j, out);
  } catch (const DecodeFailure& e) {
    return fail(e.error());
  } catch (const std::exception& e) {
    return fail(Error(std::string("json: ") + e.what()));
  }
  return out;
}

// As decodeRecordJson, from the body text; syntax errors and trailing text fail too.
template <class T>
Result<T> decodeRecord(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(parsed.error());
  return decodeRecordJson<T>(*parsed);
}

// Go's json.Marshal of the record: compact, keys in field order, omit rules applied.
template <class T>
std::string encodeRecord(const T& v) {
  Json j;
  to_json(j, v);
  return json::marshal(j);
}

// Building blocks of the records' to_json/from_json.
namespace codec {

[[noreturn]] void raise(Error err);

// Starts decoding one record: false for null (Go leaves the record as it is), true for an
// object; anything else fails with Go's "cannot unmarshal <kind> into Go value of type <T>".
bool beginRecord(const Json& j, std::string_view goType);

// The value of `key` as Go matches it (exact, else case-insensitive), or nullptr when the key
// is absent or null.
const Json* field(json::Reader& r, std::string_view key);

// Fails the decoding with the reader's error, if any.
void finish(json::Reader& r);

// Go's name for the kind of a JSON value in type errors: string, number, bool, array, object.
std::string_view kindName(const Json& v);
[[noreturn]] void typeError(const Json& v, std::string_view goType);

// A nested record held by reference (Go's *T): created only when the key holds a value.
template <class T>
void getRecord(json::Reader& r, std::string_view key, std::shared_ptr<T>& out) {
  const Json* v = field(r, key);
  if (v == nullptr) return;
  auto rec = std::make_shared<T>();
  from_json(*v, *rec);
  out = std::move(rec);
}

// A nested record held by value (Go's T).
template <class T>
void getRecord(json::Reader& r, std::string_view key, T& out) {
  const Json* v = field(r, key);
  if (v != nullptr) from_json(*v, out);
}

// A list of records; a null element decodes to an empty record, as in Go.
template <class T>
void getList(json::Reader& r, std::string_view key, std::vector<T>& out, std::string_view goType) {
  const Json* v = field(r, key);
  if (v == nullptr) return;
  if (!v->is_array()) typeError(*v, goType);
  std::vector<T> items;
  items.reserve(v->size());
  for (const Json& e : *v) {
    T item{};
    from_json(e, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// An optional scalar (Go's *bool, *int64): set only when the key holds a value.
template <class T>
void getOptional(json::Reader& r, std::string_view key, std::optional<T>& out) {
  if (field(r, key) == nullptr) return;
  T v{};
  r.get(key, v);
  if (r.ok()) out = v;
}

// Go's omitempty on a pointer: left out only when there is no value, written even when the
// value itself is empty.
template <class T>
void putRecord(Json& obj, std::string_view key, const std::shared_ptr<T>& v) {
  if (v) obj[std::string(key)] = *v;
}
template <class T>
void putOptional(Json& obj, std::string_view key, const std::optional<T>& v) {
  if (v) obj[std::string(key)] = *v;
}

}  // namespace codec
}  // namespace torvane::api
