// Expected texts come from Go's encoding/json, so that records the agent writes are
// byte-for-byte what a Go peer writes, and decoding fails where a Go peer's would.
#include "internal/base/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "internal/base/text.hpp"

namespace torvane::json {
namespace {

using namespace std::literals;

TEST(Json, MarshalStringsMatchGo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, "\"\""sv},
      {"plain"sv, "\"plain\""sv},
      {"<a href=\"x\">&amp;</a>"sv, "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""sv},
      {"\010\014\012\015\011\000\001\037\177"sv, "\"\\u0008\\u000c\\n\\r\\t\\u0000\\u0001\\u001f\177\""sv},
      {"\\"sv, "\"\\\\\""sv},
      {"\342\200\250\342\200\251"sv, "\"\\u2028\\u2029\""sv},
      {"\377\376ok\303"sv, "\"\\ufffd\\ufffdok\\ufffd\""sv},
      {"\303\251\360\237\230\200"sv, "\"\303\251\360\237\230\200\""sv},
      {"'"sv, "\"'\""sv},
      {"/"sv, "\"/\""sv},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(marshal(Json(std::string(in))), want) << text::quote(in);
}

TEST(Json, MarshalFloatsMatchGo) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"sv},
      {1, "1"sv},
      {-1, "-1"sv},
      {0.1, "0.1"sv},
      {1.5, "1.5"sv},
      {100, "100"sv},
      {1e+20, "100000000000000000000"sv},
      {1e+21, "1e+21"sv},
      {1.2345678901234568e+20, "123456789012345680000"sv},
      {1.2345678901234568e+21, "1.2345678901234568e+21"sv},
      {1e-06, "0.000001"sv},
      {1e-07, "1e-7"sv},
      {1.234e-06, "0.000001234"sv},
      {1.234e-07, "1.234e-7"sv},
      {5e-324, "5e-324"sv},
      {1.7976931348623157e+308, "1.7976931348623157e+308"sv},
      {-1e-10, "-1e-10"sv},
      {3.141592653589793, "3.141592653589793"sv},
      {1e+100, "1e+100"sv},
      {-0.0, "-0"sv},
      {0.3, "0.3"sv},
      {2.5e-05, "0.000025"sv},
      {12345.678, "12345.678"sv},
      {1e+06, "1000000"sv},
      {9.007199254740992e+15, "9007199254740992"sv},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(marshal(Json(in)), want) << want;
}

TEST(Json, MarshalKeepsDeclaredOrderAndIntegers) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = int64_t{-9223372036854775807} - 1;
  j["max"] = std::numeric_limits<uint64_t>::max();
  j["<k>"] = "\u2028";
  j["list"] = Json::array({true, nullptr, 2.5, "x"});
  j["empty"] = Json::object();
  EXPECT_EQ(marshal(j),
            R"({"zeta":1,"alpha":-9223372036854775808,"max":18446744073709551615,"\u003ck\u003e":"\u2028",)"
            R"("list":[true,null,2.5,"x"],"empty":{}})");
}

TEST(Json, MarshalNonFiniteAsNull) {
  // Go refuses to encode these; JSON has no form for them, so they are written as null.
  EXPECT_EQ(marshal(Json(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(marshal(Json(-std::numeric_limits<double>::infinity())), "null");
}

TEST(Json, MarshalIndentMatchesGo) {
  Json j;
  j["a"] = 1;
  j["b"] = Json::array({1, "x", Json{{"k", 2}}});
  j["c"] = Json::object();
  j["d"] = Json::array();
  EXPECT_EQ(marshalIndent(j, ">", "\t"),
            "{\012>\011\"a\": 1,\012>\011\"b\": [\012>\011\0111,\012>\011\011\"x\",\012>\011\011{\012>\011\011\011\"k\": 2\012>\011\011}\012>\011],\012>\011\"c\": {},\012>\011\"d\": []\012>}"sv);
  Json k;
  k["a"] = 0;
  k["b"] = nullptr;
  k["c"] = nullptr;
  k["d"] = nullptr;
  EXPECT_EQ(marshalIndent(k, "", "  "),
            "{\012  \"a\": 0,\012  \"b\": null,\012  \"c\": null,\012  \"d\": null\012}"sv);
  EXPECT_EQ(marshalIndent(Json(5), ">", "  "), "5");
}

TEST(Json, ParseErrorsMatchGo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, "unexpected end of JSON input"sv},
      {" "sv, "unexpected end of JSON input"sv},
      {"{"sv, "unexpected end of JSON input"sv},
      {"["sv, "unexpected end of JSON input"sv},
      {"[1,"sv, "unexpected end of JSON input"sv},
      {"{\"a\""sv, "unexpected end of JSON input"sv},
      {"{\"a\":"sv, "unexpected end of JSON input"sv},
      {"{\"a\":1"sv, "unexpected end of JSON input"sv},
      {"{\"a\" 1}"sv, "invalid character '1' after object key"sv},
      {"{\"a\":1 \"b\":2}"sv, "invalid character '\"' after object key:value pair"sv},
      {"{,}"sv, "invalid character ',' looking for beginning of object key string"sv},
      {"[1 2]"sv, "invalid character '2' after array element"sv},
      {"[1,]"sv, "invalid character ']' looking for beginning of value"sv},
      {"x"sv, "invalid character 'x' looking for beginning of value"sv},
      {"tru"sv, "invalid character ' ' in literal true (expecting 'e')"sv},
      {"trux"sv, "invalid character 'x' in literal true (expecting 'e')"sv},
      {"nul"sv, "invalid character ' ' in literal null (expecting 'l')"sv},
      {"fals"sv, "invalid character ' ' in literal false (expecting 'e')"sv},
      {"-"sv, "invalid character ' ' in numeric literal"sv},
      {"-a"sv, "invalid character 'a' in numeric literal"sv},
      {"01"sv, "invalid character '1' after top-level value"sv},
      {"1."sv, "invalid character ' ' after decimal point in numeric literal"sv},
      {"1.a"sv, "invalid character 'a' after decimal point in numeric literal"sv},
      {"1e"sv, "invalid character ' ' in exponent of numeric literal"sv},
      {"1ea"sv, "invalid character 'a' in exponent of numeric literal"sv},
      {"1e+"sv, "invalid character ' ' in exponent of numeric literal"sv},
      {"\"abc"sv, "unexpected end of JSON input"sv},
      {"\"a\001\""sv, "invalid character '\\x01' in string literal"sv},
      {"\"\\x\""sv, "invalid character 'x' in string escape code"sv},
      {"\"\\u12g4\""sv, "invalid character 'g' in \\u hexadecimal character escape"sv},
      {"1 2"sv, "invalid character '2' after top-level value"sv},
      {"{\"a\":1}}"sv, "invalid character '}' after top-level value"sv},
      {"'a'"sv, "invalid character '\\'' looking for beginning of value"sv},
      {"\377"sv, "invalid character '\303\277' looking for beginning of value"sv},
      {"[1]x"sv, "invalid character 'x' after top-level value"sv},
      {"\"\\"sv, "invalid character ' ' in string escape code"sv},
      {"{\"a\":tx}"sv, "invalid character 'x' in literal true (expecting 'r')"sv},
      {"{\"a\":1,}"sv, "invalid character '}' looking for beginning of object key string"sv},
      {"{1:2}"sv, "invalid character '1' looking for beginning of object key string"sv},
      {"nan"sv, "invalid character 'a' in literal null (expecting 'u')"sv},
      {"1e400"sv, "json: cannot unmarshal number 1e400 into Go value of type float64"sv},
      {"-1e400"sv, "json: cannot unmarshal number -1e400 into Go value of type float64"sv},
      {"\"\\ud800\""sv, ""},
      {"1E5x"sv, "invalid character 'x' after top-level value"sv},
      {"[\"a\" : 1]"sv, "invalid character ':' after array element"sv},
      {".5"sv, "invalid character '.' looking for beginning of value"sv},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse(in);
    if (want.empty()) {
      EXPECT_TRUE(got.has_value()) << text::quote(in) << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << text::quote(in);
      EXPECT_EQ(got.error().message(), want) << text::quote(in);
    }
  }
}

TEST(Json, ParseThenMarshalMatchesGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view err;
  };
  const Case cases[] = {
      {"{\"b\":1,\"a\":[true,false,null,\"x\"],\"c\":{}}"sv, "{\"b\":1,\"a\":[true,false,null,\"x\"],\"c\":{}}"sv, ""sv},  // declared order, not sorted
      {"\"\\ud83d\\ude00\""sv, "\"\360\237\230\200\""sv, ""},
      {"\"\\ud800\\u0041\""sv, "\"\357\277\275A\""sv, ""},
      {"\"\\udc00\""sv, "\"\357\277\275\""sv, ""},
      {"\"a\377b\""sv, "\"a\357\277\275b\""sv, ""},
      {"\"\\u003c\\/\""sv, "\"\\u003c/\""sv, ""},
      {"1e-7"sv, "1e-7"sv, ""},
      {"[1.0, 2.50, -0.0]"sv, "[1,2.5,-0]"sv, ""},
      {"{\"a\":1,\"a\":2}"sv, "{\"a\":2}"sv, ""sv},  // the later duplicate wins
      {"  [ ]  "sv, "[]"sv, ""sv},
      {"-0"sv, "-0"sv, ""sv},  // as Go's float64; "0" would not read back the same
      {"18446744073709551615"sv, "18446744073709551615"sv, ""sv},
      {"18446744073709551616"sv, "18446744073709552000"sv, ""sv},
      {"1e-400"sv, "0"sv, ""sv},
  };
  for (const auto& c : cases) {
    auto got = parse(c.in);
    ASSERT_TRUE(got.has_value()) << text::quote(c.in) << ": " << got.error().message();
    EXPECT_EQ(marshal(*got), c.want) << text::quote(c.in);
  }
}

TEST(Json, ParseKeepsIntegersExact) {
  auto j = parse(R"({"i":9007199254740993,"n":-5,"u":18446744073709551615,"f":1.0})");
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE((*j)["i"].is_number_integer());
  EXPECT_EQ((*j)["i"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ((*j)["n"].get<int64_t>(), -5);
  EXPECT_EQ((*j)["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE((*j)["f"].is_number_float());
}

TEST(Json, NestingLimitIsGos) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto deepest = parse(nested(10000));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_EQ(marshal(*deepest), nested(10000));
  auto deep = parse(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");
  std::string objects;
  for (int i = 0; i < 10001; i++) objects += R"({"a":)";
  auto deepObj = parse(objects);
  ASSERT_FALSE(deepObj.has_value());
  EXPECT_EQ(deepObj.error().message(), "invalid character '{' exceeded max depth");
}

TEST(Json, OmitEmpty) {
  const std::pair<Json, bool> cases[] = {
      {nullptr, true},          {false, true},          {true, false},         {0, true},
      {-1, false},              {0u, true},             {0.0, true},           {0.5, false},
      {"", true},               {"x", false},           {Json::array(), true}, {Json::array({0}), false},
      {Json::object(), true},   {Json{{"a", nullptr}}, false},
  };
  for (const auto& [value, empty] : cases) {
    EXPECT_EQ(isEmptyValue(value), empty) << value.dump();
    Json obj = Json::object();
    putOmitEmpty(obj, "k", value);
    EXPECT_EQ(obj.contains("k"), !empty) << value.dump();
  }
}

TEST(Json, TimesAsRFC3339Nano) {
  const TimePoint t = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(1797238589500000000)));
  EXPECT_EQ(marshal(timeToJson(t)), R"("2026-12-14T08:56:29.5Z")");
  auto back = timeFromJson(timeToJson(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  auto offset = timeFromJson(Json("2026-12-14T10:56:29.5+02:00"));
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, t);
  EXPECT_EQ(timeFromJson(Json(5)).error().message(), "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_FALSE(timeFromJson(Json("yesterday")).has_value());
}

}  // namespace
}  // namespace torvane::json
