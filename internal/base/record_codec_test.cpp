#include "internal/base/record_codec.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvane::codectest {

struct Inner {
  std::string Name;
  int64_t N = 0;
};

// One field of each kind the codec knows, plus two keys that differ only in case.
struct Outer {
  std::string id;
  std::string ID;
  bool On = false;
  int64_t Count = 0;
  uint64_t Bytes = 0;
  double Ratio = 0;
  Duration Wait{0};
  std::vector<std::string> Tags;
  std::vector<std::string> Made;
  std::optional<bool> Flag;
  std::optional<TimePoint> At;
  std::optional<json::Json> Raw;
  Inner Value;
  std::optional<Inner> Maybe;
  std::shared_ptr<Inner> Shared;
  std::vector<Inner> Items;
};

struct Closed {
  std::string Name;
};

TORVANE_RECORD_DECLARE(Inner)
TORVANE_RECORD_DECLARE(Outer)
TORVANE_RECORD_DECLARE(Closed)

using json::always;
using json::nonNil;
using json::omit;

TORVANE_RECORD_DEFINE(Inner, "test.Inner", [](auto& r, auto&& f) {
  f("name", r.Name, omit);
  f("n", r.N, omit);
})

TORVANE_RECORD_DEFINE(Outer, "test.Outer", [](auto& r, auto&& f) {
  f("id", r.id, always);
  f("ID", r.ID, omit);
  f("on", r.On, omit);
  f("count", r.Count, omit);
  f("bytes", r.Bytes, omit);
  f("ratio", r.Ratio, omit);
  f("wait", r.Wait, omit);
  f("tags", r.Tags, always);
  f("made", r.Made, nonNil);
  f("flag", r.Flag, omit);
  f("at", r.At, omit);
  f("raw", r.Raw, omit);
  f("value", r.Value, omit);
  f("maybe", r.Maybe, omit);
  f("shared", r.Shared, always);
  f("items", r.Items, omit);
})

TORVANE_STRICT_RECORD_DEFINE(Closed, "test.Closed", [](auto& r, auto&& f) {
  f("name", r.Name, always);
})

namespace {

using json::marshalRecord;
using json::unmarshalRecord;

TEST(RecordCodec, EmptyRecordWritesOnlyWhatGoWrites) {
  // Nil lists and pointers as null, a made list as [], a struct and a time whatever the rule.
  EXPECT_EQ(marshalRecord(Outer{}),
            R"({"id":"","tags":null,"made":[],"at":"0001-01-01T00:00:00Z","value":{},"shared":null})");
}

TEST(RecordCodec, SetValuesAreWrittenInTableOrder) {
  Outer o;
  o.ID = "X";
  o.On = true;
  o.Count = -3;
  o.Bytes = 18446744073709551615ull;
  o.Ratio = 0.5;
  o.Wait = std::chrono::milliseconds(1500);
  o.Tags = {"a"};
  o.Flag = false;  // a set pointer is written even when false
  o.Raw = json::Json(nullptr);
  o.Value.Name = "v";
  o.Maybe = Inner{};
  o.Shared = std::make_shared<Inner>(Inner{"s", 1});
  o.Items = {Inner{"i", 2}};
  EXPECT_EQ(marshalRecord(o),
            R"({"id":"","ID":"X","on":true,"count":-3,"bytes":18446744073709551615,"ratio":0.5,)"
            R"("wait":1500000000,"tags":["a"],"made":[],"flag":false,"at":"0001-01-01T00:00:00Z","raw":null,)"
            R"("value":{"name":"v"},"maybe":{},"shared":{"name":"s","n":1},"items":[{"name":"i","n":2}]})");
  auto back = unmarshalRecord<Outer>(marshalRecord(o));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(marshalRecord(*back), marshalRecord(o));
}

// Go's matching: a key goes to the field of exactly its name, else to the first field equal
// ignoring case, for every kind of field alike.
TEST(RecordCodec, KeysMatchExactlyThenIgnoringCase) {
  struct Case {
    std::string_view input;
    std::string_view want;  // the record encoded again
  };
  const Case cases[] = {
      {R"({"ID":"x"})", R"("id":"","ID":"x")"},
      {R"({"iD":"x"})", R"("id":"x")"},
      {R"({"Id":"x","id":"y"})", R"("id":"y")"},
      {R"({"ON":true,"COUNT":2,"Bytes":3,"RATIO":1.5,"Wait":7})",
       R"("id":"","on":true,"count":2,"bytes":3,"ratio":1.5,"wait":7)"},
      {R"({"TAGS":["t"],"Flag":true,"RAW":[1]})", R"("id":"","tags":["t"],"made":[],"flag":true,)"},
      {R"({"AT":"2026-03-01T12:00:00Z","Value":{"NAME":"v"},"MAYBE":{"N":1},"Shared":{},"ITEMS":[{"Name":"i"}]})",
       R"("id":"","tags":null,"made":[],"at":"2026-03-01T12:00:00Z","value":{"name":"v"},"maybe":{"n":1},)"
       R"("shared":{},"items":[{"name":"i"}])"},
  };
  for (const auto& c : cases) {
    auto o = unmarshalRecord<Outer>(c.input);
    ASSERT_TRUE(o.has_value()) << c.input << ": " << o.error().message();
    EXPECT_NE(marshalRecord(*o).find(c.want), std::string::npos) << c.input << " -> " << marshalRecord(*o);
  }
}

TEST(RecordCodec, NullsLeaveScalarsAndClearPointersAndLists) {
  Outer o;
  o.id = "keep";
  o.Tags = {"a"};
  o.Flag = true;
  o.Shared = std::make_shared<Inner>();
  o.Maybe = Inner{};
  ASSERT_TRUE(json::decodeRecord(*json::parse(R"({"id":null,"tags":null,"flag":null,"shared":null,"maybe":null})"), o));
  EXPECT_EQ(o.id, "keep");
  EXPECT_TRUE(o.Tags.empty());
  EXPECT_FALSE(o.Flag.has_value());
  EXPECT_EQ(o.Shared, nullptr);
  EXPECT_FALSE(o.Maybe.has_value());
}

TEST(RecordCodec, TypeErrorsReadLikeGoAndTheFirstInTheDocumentWins) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {R"([])", "json: cannot unmarshal array into Go value of type test.Outer"},
      {R"({"on":"x"})", "json: cannot unmarshal string into Go struct field Outer.on of type bool"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Outer.count of type int64"},
      {R"({"bytes":-1})", "json: cannot unmarshal number -1 into Go struct field Outer.bytes of type uint64"},
      {R"({"wait":"1s"})", "json: cannot unmarshal string into Go struct field Outer.wait of type time.Duration"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Outer.tags of type string"},
      {R"({"value":[]})", "json: cannot unmarshal array into Go struct field Outer.value of type test.Inner"},
      {R"({"items":{}})", "json: cannot unmarshal object into Go struct field Outer.items of type []test.Inner"},
      {R"({"items":[{"n":"x"}]})", "json: cannot unmarshal string into Go struct field Inner.items.n of type int64"},
      {R"({"Maybe":{"NAME":1}})", "json: cannot unmarshal number into Go struct field Inner.maybe.name of type string"},
      // Go remembers the first type error and goes on; the last key of a field does not hide it.
      {R"({"count":"x","on":"y"})", "json: cannot unmarshal string into Go struct field Outer.count of type int64"},
      {R"({"on":"y","count":"x"})", "json: cannot unmarshal string into Go struct field Outer.on of type bool"},
      {R"({"on":"y","ON":true})", "json: cannot unmarshal string into Go struct field Outer.on of type bool"},
      // A time's own error stops the decoding at once and wins over a remembered one.
      {R"({"on":"y","at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
  };
  for (const auto& c : cases) {
    auto o = unmarshalRecord<Outer>(c.input);
    ASSERT_FALSE(o.has_value()) << c.input;
    EXPECT_EQ(o.error().message(), c.error) << c.input;
  }
}

TEST(RecordCodec, StrictRecordRefusesUndeclaredKeys) {
  EXPECT_TRUE(unmarshalRecord<Closed>(R"({"NAME":"x"})").has_value());
  auto o = unmarshalRecord<Closed>(R"({"name":"x","other":1})");
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), R"(json: unknown field "other")");
  EXPECT_TRUE(unmarshalRecord<Outer>(R"({"other":1})").has_value());  // the others ignore them
}

}  // namespace
}  // namespace torvane::codectest
