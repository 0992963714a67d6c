// One codec for every record that travels as Go-compatible JSON. A record lists its keys once,
// in wire order, each with its omit rule; that one table drives both the encoder and the
// decoder, so the two cannot drift apart and no key is spelled twice.
//
//   // in the component's header, beside the record:
//   TORVANE_RECORD_DECLARE(PeerInfo)
//
//   // in its .cpp, in the record's namespace:
//   using json::always;
//   using json::omit;
//   TORVANE_RECORD_DEFINE(PeerInfo, "ipc.PeerInfo", [](auto& r, auto&& f) {
//     f("id", r.ID, always);
//     f("region", r.Region, omit);
//   })
//
// Encoding is Go's json.Marshal of the struct. Decoding is Go's json.Unmarshal: each key of
// the object goes to the field of exactly that name, else to the first field whose name
// matches ignoring case (whatever the field's type); a later key overwrites an earlier one;
// missing keys and nulls leave scalar fields as they are; a wrong type is remembered and
// decoding goes on, the error reported being the first in document order. A record defined
// with TORVANE_STRICT_RECORD_DEFINE also refuses keys its table does not name.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace torvane::json {

// How a field is written.
enum class Rule {
  Always,    // always written; an empty list or an unset optional is null (Go's nil)
  Omit,      // omitempty: left out when empty (an unset optional, 0, "", false, no items)
  NonNil,    // always written; an empty list is [] (a slice the sender always makes)
};
inline constexpr Rule always = Rule::Always;
inline constexpr Rule omit = Rule::Omit;
inline constexpr Rule nonNil = Rule::NonNil;

// The text of Go's zero time.Time, written for a time that was never set.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Where a decoding stands: the record whose fields are being read, the key path from the
// top-level value (Go names both in its type errors) and the first type error so far.
class DecodeScope {
 public:
  // Go's UnmarshalTypeError: `what` is the JSON kind ("string", "number 1.5"), `goType` the
  // Go type the value was meant for.
  void typeError(std::string_view what, std::string_view goType);
  void save(Error err);
  // A key the record does not declare, in a record that refuses those.
  void unknownField(std::string_view key);
  bool failed() const { return saved_.has_value(); }
  const std::optional<Error>& saved() const { return saved_; }

  // The record whose fields follow, and the key being decoded; both restored on scope exit.
  class Enter {
   public:
    Enter(DecodeScope& s, std::string_view structName) : s_(s), prev_(s.struct_) { s.struct_ = structName; }
    ~Enter() { s_.struct_ = prev_; }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    DecodeScope& s_;
    std::string_view prev_;
  };
  class Key {
   public:
    Key(DecodeScope& s, std::string_view key) : s_(s) { s.path_.emplace_back(key); }
    ~Key() { s_.path_.pop_back(); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

   private:
    DecodeScope& s_;
  };

 private:
  std::string_view struct_;
  std::vector<std::string> path_;
  std::optional<Error> saved_;
};

// Go's name for the kind of a JSON value in type errors: string, number, bool, array, object.
std::string_view kindName(const Json& v);
// The key of `keys` that a document key lands on as Go matches it: exactly, else the first
// equal ignoring case; keys.size() when none.
size_t matchKey(const std::vector<std::string_view>& keys, std::string_view docKey);

// A record: the component declared its codec functions (TORVANE_RECORD_DECLARE).
template <class T>
concept Record = requires(const Json& j, T& v, DecodeScope& s) {
  { decodeRecordAt(j, v, s) } -> std::same_as<Status>;
  { recordGoType(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string_view>;
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Go's name of the type a value decodes into, for type errors.
template <class T>
std::string goTypeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, int>) {
    return "int";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, Duration>) {
    return "time.Duration";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return goTypeName<typename T::value_type>();
  } else if constexpr (IsShared<T>::value) {
    return goTypeName<typename T::element_type>();
  } else {
    return std::string(recordGoType(static_cast<const T*>(nullptr)));
  }
}

// The JSON integer in v when it fits T.
std::optional<int64_t> signedIn(const Json& v, int64_t lo, int64_t hi);
std::optional<uint64_t> unsignedIn(const Json& v, uint64_t hi);
void integerError(const Json& v, DecodeScope& s, std::string_view goType);
Status decodeTime(const Json& v, std::optional<TimePoint>& out);

// ---- encoding one value ----

Json encodeValue(const std::string& v);
Json encodeValue(bool v);
Json encodeValue(double v);
Json encodeValue(Duration v);
Json encodeValue(const Json& v);
template <Integer T>
Json encodeValue(T v) {
  return v;
}
template <Record R>
Json encodeValue(const R& v) {
  Json j;
  to_json(j, v);
  return j;
}
template <class T>
Json encodeValue(const std::vector<T>& v) {
  Json arr = Json::array();
  for (const auto& e : v) arr.push_back(encodeValue(e));
  return arr;
}

// ---- decoding one value (present in the object, possibly null) ----

void decodeValue(const Json& v, std::string& out, DecodeScope& s);
void decodeValue(const Json& v, bool& out, DecodeScope& s);
void decodeValue(const Json& v, double& out, DecodeScope& s);
void decodeValue(const Json& v, Duration& out, DecodeScope& s);

template <Integer T>
void decodeValue(const Json& v, T& out, DecodeScope& s) {
  if (v.is_null()) return;
  if constexpr (std::is_signed_v<T>) {
    if (auto i = signedIn(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      out = static_cast<T>(*i);
      return;
    }
  } else {
    if (auto u = unsignedIn(v, std::numeric_limits<T>::max())) {
      out = static_cast<T>(*u);
      return;
    }
  }
  integerError(v, s, goTypeName<T>());
}

// A nested record: a fatal error (Go's errors from UnmarshalJSON methods) stops everything.
template <Record R>
Status decodeValue(const Json& v, R& out, DecodeScope& s) {
  return decodeRecordAt(v, out, s);
}

template <class T>
auto decodeValue(const Json& v, std::vector<T>& out, DecodeScope& s) -> Status;
template <class T>
auto decodeValue(const Json& v, std::optional<T>& out, DecodeScope& s) -> Status;
template <class T>
auto decodeValue(const Json& v, std::shared_ptr<T>& out, DecodeScope& s) -> Status;
// Kept undecoded, a null included.
inline Status decodeValue(const Json& v, std::optional<Json>& out, DecodeScope&) {
  out = v;
  return {};
}
// Go's time.Time: a null is ignored, the zero time text is "never set".
inline Status decodeValue(const Json& v, std::optional<TimePoint>& out, DecodeScope&) { return decodeTime(v, out); }

// Every decodeValue as one call that may fail fatally.
template <class T>
Status decodeAny(const Json& v, T& out, DecodeScope& s) {
  if constexpr (std::same_as<decltype(decodeValue(v, out, s)), Status>) {
    return decodeValue(v, out, s);
  } else {
    decodeValue(v, out, s);
    return {};
  }
}

// Go reuses a slice's elements: an element decodes over the one already at its index.
template <class T>
auto decodeValue(const Json& v, std::vector<T>& out, DecodeScope& s) -> Status {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) {
    s.typeError(kindName(v), goTypeName<std::vector<T>>());
    return {};
  }
  std::vector<T> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item = i < out.size() ? out[i] : T{};
    if (auto st = decodeAny(v[i], item, s); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Go's pointer: null clears it, a value decodes over the one pointed to.
template <class T>
auto decodeValue(const Json& v, std::optional<T>& out, DecodeScope& s) -> Status {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value = out.value_or(T{});
  if (auto st = decodeAny(v, value, s); !st) return st;
  out = std::move(value);
  return {};
}

// As optional; the pointee is copied first, since copies of a record share it.
template <class T>
auto decodeValue(const Json& v, std::shared_ptr<T>& out, DecodeScope& s) -> Status {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto value = out ? std::make_shared<T>(*out) : std::make_shared<T>();
  if (auto st = decodeAny(v, *value, s); !st) return st;
  out = std::move(value);
  return {};
}

// Writes each field of one record into an object.
class FieldWriter {
 public:
  explicit FieldWriter(Json& j) : j_(j) {}

  template <class T>
  void operator()(std::string_view key, const T& v, Rule rule) {
    if constexpr (std::same_as<T, std::optional<TimePoint>>) {
      // A time is a struct to Go: written whatever the rule.
      put(key, v ? timeToJson(*v) : Json(std::string(kZeroTimeText)));
    } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
      // A set pointer is written whatever its value (a false flag included).
      if (v) {
        put(key, encodeValue(*v));
      } else if (rule != omit) {
        put(key, nullptr);
      }
    } else if constexpr (IsVector<T>::value) {
      if (v.empty()) {
        if (rule == always) put(key, nullptr);
        if (rule == nonNil) put(key, Json::array());
      } else {
        put(key, encodeValue(v));
      }
    } else if constexpr (Record<T>) {
      put(key, encodeValue(v));  // omitempty never drops a struct
    } else if (rule == omit) {
      putOmitEmpty(j_, key, encodeValue(v));
    } else {
      put(key, encodeValue(v));
    }
  }

 private:
  Json& j_;
  void put(std::string_view key, Json value) { j_[std::string(key)] = std::move(value); }
};

// Decodes the value of one document key into the field at `index` of the table.
class FieldReader {
 public:
  FieldReader(const Json& value, size_t index, DecodeScope& s) : value_(value), index_(index), s_(s) {}

  template <class T>
  void operator()(std::string_view key, T& v, Rule) {
    if (n_++ != index_) return;
    DecodeScope::Key k(s_, key);
    if (auto st = decodeAny(value_, v, s_); !st) fatal_ = std::make_unique<Error>(std::move(st.error()));
  }

  Status status() {
    if (fatal_) return fail(std::move(*fatal_));
    return {};
  }

 private:
  const Json& value_;
  size_t index_;
  size_t n_ = 0;
  DecodeScope& s_;
  std::unique_ptr<Error> fatal_;  // (an optional here trips g++ 12's maybe-uninitialized check)
};

constexpr std::string_view structName(std::string_view goType) {
  const size_t dot = goType.rfind('.');
  return dot == std::string_view::npos ? goType : goType.substr(dot + 1);
}

// The keys of a record's table, in order; one list per table.
template <class R, class Table>
const std::vector<std::string_view>& keysOf(const Table& table) {
  static const std::vector<std::string_view> keys = [&] {
    std::vector<std::string_view> out;
    R probe{};
    table(probe, [&](std::string_view key, auto&, Rule) { out.push_back(key); });
    return out;
  }();
  return keys;
}

}  // namespace detail

// The object of one record.
template <class R, class Table>
void encodeFields(Json& j, const R& v, const Table& table) {
  j = Json::object();
  table(v, detail::FieldWriter(j));
}

// Fills `out` from `j` at the scope's position (see the rules at the top).
template <class R, class Table>
Status decodeFields(const Json& j, R& out, DecodeScope& s, std::string_view goType, bool strict,
                    const Table& table) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    s.typeError(kindName(j), goType);
    return {};
  }
  DecodeScope::Enter enter(s, detail::structName(goType));
  const auto& keys = detail::keysOf<R>(table);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const size_t index = matchKey(keys, it.key());
    if (index == keys.size()) {
      if (strict) s.unknownField(it.key());
      continue;
    }
    detail::FieldReader reader(it.value(), index, s);
    table(out, reader);
    if (auto st = reader.status(); !st) return st;
  }
  return {};
}

// Go's json.Unmarshal of a parsed value into `out`.
template <Record R>
Status decodeRecord(const Json& j, R& out) {
  DecodeScope s;
  if (auto st = decodeRecordAt(j, out, s); !st) return st;
  if (s.saved()) return fail(*s.saved());
  return {};
}

// Parses text and decodes it into a fresh record.
template <Record R>
Result<R> unmarshalRecord(std::string_view text) {
  auto j = parse(text);
  if (!j) return fail(j.error());
  R out{};
  if (auto st = decodeRecord(*j, out); !st) return fail(st.error());
  return out;
}

// Go's json.Marshal of the record.
template <Record R>
std::string marshalRecord(const R& v) {
  Json j;
  to_json(j, v);
  return marshal(j);
}

}  // namespace torvane::json

// The codec functions of a record, found by argument-dependent lookup: declared beside the
// record, defined from its table in the record's namespace. The table is a generic lambda
// (record, visitor) calling visitor(key, field, rule) for each field in wire order.
#define TORVANE_RECORD_DECLARE(T)                                                          \
  void to_json(::torvane::json::Json& j, const T& v);                                      \
  ::torvane::Status decodeRecordAt(const ::torvane::json::Json& j, T& out,                 \
                                   ::torvane::json::DecodeScope& scope);                   \
  std::string_view recordGoType(const T*);

#define TORVANE_RECORD_DEFINE_WITH(T, GoType, Strict, ...)                                          \
  void to_json(::torvane::json::Json& j, const T& v) { ::torvane::json::encodeFields(j, v, __VA_ARGS__); } \
  ::torvane::Status decodeRecordAt(const ::torvane::json::Json& j, T& out,                           \
                                   ::torvane::json::DecodeScope& scope) {                            \
    return ::torvane::json::decodeFields(j, out, scope, GoType, Strict, __VA_ARGS__);                \
  }                                                                                                  \
  std::string_view recordGoType(const T*) { return GoType; }

#define TORVANE_RECORD_DEFINE(T, GoType, ...) TORVANE_RECORD_DEFINE_WITH(T, GoType, false, __VA_ARGS__)
#define TORVANE_STRICT_RECORD_DEFINE(T, GoType, ...) TORVANE_RECORD_DEFINE_WITH(T, GoType, true, __VA_ARGS__)
