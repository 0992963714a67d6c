// Entry points of the control-plane records' codec (the kit's record codec): byte-exact
// request bodies and Go-compatible, exception-free decoding of answers.
//
//   std::string body = api::encodeRecord(heartbeatRequest);
//   Result<api::HeartbeatResponse> resp = api::decodeRecord<api::HeartbeatResponse>(text);
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"

namespace torvane::api {

using Json = json::Json;

// Go's json.Unmarshal of the body into a fresh record: syntax errors, trailing text and wrong
// types fail; unknown keys are ignored; absent or null keys leave fields empty.
template <class T>
Result<T> decodeRecord(std::string_view body) {
  return json::unmarshalRecord<T>(body);
}

// Go's json.Marshal of the record: compact, keys in field order, omit rules applied.
template <class T>
std::string encodeRecord(const T& v) {
  return json::marshalRecord(v);
}

}  // namespace torvane::api
