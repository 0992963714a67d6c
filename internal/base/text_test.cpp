// Expected texts come from Go's standard library (time, strconv, strings, encoding/hex,
// encoding/base64 with Strict()), so that what the agent writes reads the same as a Go peer.
#include "internal/base/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/base/zoned_time.hpp"

namespace torvane::text {
namespace {

using namespace std::literals;

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Text, FormatDurationMatchesGo) {
  struct Case {
    int64_t nanos;
    std::string_view want;
  };
  const Case cases[] = {
      {0LL, "0s"sv},
      {1LL, "1ns"sv},
      {999LL, "999ns"sv},
      {1000LL, "1\302\265s"sv},
      {1100LL, "1.1\302\265s"sv},
      {1500000LL, "1.5ms"sv},
      {999999999LL, "999.999999ms"sv},
      {1000000000LL, "1s"sv},
      {1500000000LL, "1.5s"sv},
      {60000000000LL, "1m0s"sv},
      {90000000000LL, "1m30s"sv},
      {3600000000000LL, "1h0m0s"sv},
      {7384500000000LL, "2h3m4.5s"sv},
      {-1000000000LL, "-1s"sv},
      {-1LL, "-1ns"sv},
      {9223372036854775807LL, "2562047h47m16.854775807s"sv},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"sv},
      {1000001LL, "1.000001ms"sv},
      {100LL, "100ns"sv},
      {500000LL, "500\302\265s"sv},
      {61000000000LL, "1m1s"sv},
      {3600000000001LL, "1h0m0.000000001s"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(Duration(c.nanos)), c.want) << c.nanos;
}

TEST(Text, ParseDurationMatchesGo) {
  struct Case {
    std::string_view in;
    int64_t nanos;
    std::string_view err;
  };
  const Case cases[] = {
      {"0"sv, 0LL, ""},
      {"-0"sv, 0LL, ""},
      {"+0"sv, 0LL, ""},
      {""sv, 0LL, "time: invalid duration \"\""sv},
      {"1s"sv, 1000000000LL, ""},
      {"1.5s"sv, 1500000000LL, ""},
      {"300ms"sv, 300000000LL, ""},
      {"-1.5h"sv, -5400000000000LL, ""},
      {"2h45m"sv, 9900000000000LL, ""},
      {"1h0m0s"sv, 3600000000000LL, ""},
      {"1.5ms"sv, 1500000LL, ""},
      {"500\302\265s"sv, 500000LL, ""},
      {"500\316\274s"sv, 500000LL, ""},
      {"500us"sv, 500000LL, ""},
      {"1ns"sv, 1LL, ""},
      {".5s"sv, 500000000LL, ""},
      {"5.s"sv, 5000000000LL, ""},
      {"1"sv, 0LL, "time: missing unit in duration \"1\""sv},
      {"s"sv, 0LL, "time: invalid duration \"s\""sv},
      {"-"sv, 0LL, "time: invalid duration \"-\""sv},
      {"1x"sv, 0LL, "time: unknown unit \"x\" in duration \"1x\""sv},
      {"1.5"sv, 0LL, "time: missing unit in duration \"1.5\""sv},
      {"9223372036854775807ns"sv, 9223372036854775807LL, ""},
      {"9223372036854775808ns"sv, 0LL, "time: invalid duration \"9223372036854775808ns\""sv},
      {"-9223372036854775808ns"sv, std::numeric_limits<int64_t>::min(), ""},
      {"1.0000000000000000000001s"sv, 1000000000LL, ""},
      {"3000000h"sv, 0LL, "time: invalid duration \"3000000h\""sv},
      {".s"sv, 0LL, "time: invalid duration \".s\""sv},
      {"1\302\265"sv, 0LL, "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""sv},
      {"1h1"sv, 0LL, "time: missing unit in duration \"1h1\""sv},
      {"1e3s"sv, 0LL, "time: unknown unit \"e\" in duration \"1e3s\""sv},
      {"1.s"sv, 1000000000LL, ""},
      {"0.1h"sv, 360000000000LL, ""},
      {"1m1.000000001s"sv, 61000000001LL, ""},
      {" 1s"sv, 0LL, "time: invalid duration \" 1s\""sv},
      {"1s "sv, 0LL, "time: unknown unit \"s \" in duration \"1s \""sv},
      {"1sec"sv, 0LL, "time: unknown unit \"sec\" in duration \"1sec\""sv},
      {"1\001s"sv, 0LL, "time: unknown unit \"\\x01s\" in duration \"1\\x01s\""sv},
      {"2562047h47m16.854775807s"sv, 9223372036854775807LL, ""},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
      EXPECT_EQ(d->count(), c.nanos) << c.in;
    } else {
      ASSERT_FALSE(d.has_value()) << c.in;
      EXPECT_EQ(d.error().message(), c.err) << c.in;
    }
  }
}

TEST(Text, DurationRoundTrips) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{999999}, int64_t{1234567890123}, -int64_t{86400} * 1000000000,
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto back = parseDuration(formatDuration(Duration(n)));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {""sv, "\"\""sv},
      {"abc"sv, "\"abc\""sv},
      {"a\"b\\c"sv, "\"a\\\"b\\\\c\""sv},
      {"\007\010\014\012\015\011\013"sv, "\"\\a\\b\\f\\n\\r\\t\\v\""sv},
      {"\000\001\037\177"sv, "\"\\x00\\x01\\x1f\\x7f\""sv},
      {"\303\251t\303\251"sv, "\"\303\251t\303\251\""sv},
      {"\302\240"sv, "\"\\u00a0\""sv},
      {"\342\200\250"sv, "\"\\u2028\""sv},
      {"\357\273\277"sv, "\"\\ufeff\""sv},
      {"\360\237\230\200"sv, "\"\360\237\230\200\""sv},
      {"\363\240\200\201"sv, "\"\\U000e0001\""sv},
      {"\377"sv, "\"\\xff\""sv},
      {"a\303"sv, "\"a\\xc3\""sv},
      {"\355\240\200"sv, "\"\\xed\\xa0\\x80\""sv},
      {"\357\277\275"sv, "\"\357\277\275\""sv},
      {"\302\205"sv, "\"\\u0085\""sv},
      {"'"sv, "\"'\""sv},
      {"\342\200\213"sv, "\"\\u200b\""sv},
      {"\364\217\277\277"sv, "\"\\U0010ffff\""sv},
      {"\315\270"sv, "\"\\u0378\""sv},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TimePoint fromNanos(int64_t n) { return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(n))); }

TEST(Text, FormatRFC3339MatchesGo) {
  struct Case {
    int64_t nanos;
    std::string_view seconds;
    std::string_view nano;
  };
  const Case cases[] = {
      {0LL, "1970-01-01T00:00:00Z"sv, "1970-01-01T00:00:00Z"sv},
      {1LL, "1970-01-01T00:00:00Z"sv, "1970-01-01T00:00:00.000000001Z"sv},
      {123456789LL, "1970-01-01T00:00:00Z"sv, "1970-01-01T00:00:00.123456789Z"sv},
      {1000000000LL, "1970-01-01T00:00:01Z"sv, "1970-01-01T00:00:01Z"sv},
      {1797410189000000000LL, "2026-12-16T08:36:29Z"sv, "2026-12-16T08:36:29Z"sv},
      {1797410189500000000LL, "2026-12-16T08:36:29Z"sv, "2026-12-16T08:36:29.5Z"sv},
      {-1LL, "1969-12-31T23:59:59Z"sv, "1969-12-31T23:59:59.999999999Z"sv},
      {951782400000000000LL, "2000-02-29T00:00:00Z"sv, "2000-02-29T00:00:00Z"sv},
      {4102444799999999999LL, "2099-12-31T23:59:59Z"sv, "2099-12-31T23:59:59.999999999Z"sv},
      {-2208988800000000000LL, "1900-01-01T00:00:00Z"sv, "1900-01-01T00:00:00Z"sv},
      {1797410189000000100LL, "2026-12-16T08:36:29Z"sv, "2026-12-16T08:36:29.0000001Z"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(fromNanos(c.nanos)), c.seconds) << c.nanos;
    EXPECT_EQ(formatRFC3339Nano(fromNanos(c.nanos)), c.nano) << c.nanos;
  }
}

TEST(Text, ParseRFC3339MatchesGo) {
  struct Case {
    std::string_view in;
    int64_t nanos;
    std::string_view err;
  };
  const Case cases[] = {
      {"2026-12-14T08:56:29Z"sv, 1797238589000000000LL, ""},
      {"2026-12-14T08:56:29.5Z"sv, 1797238589500000000LL, ""},
      {"2026-12-14T08:56:29.123456789Z"sv, 1797238589123456789LL, ""},
      {"2026-12-14T08:56:29.1234567891Z"sv, 1797238589123456789LL, ""},
      {"2026-12-14T10:56:29+02:00"sv, 1797238589000000000LL, ""},
      {"2026-12-14T03:26:29-05:30"sv, 1797238589000000000LL, ""},
      {"2026-12-14T08:56:29.000000001+00:00"sv, 1797238589000000001LL, ""},
      {"2024-02-29T00:00:00Z"sv, 1709164800000000000LL, ""},
      {""sv, 0, "parsing time \"\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\""sv},
      {"2026"sv, 0, "parsing time \"2026\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"-\""sv},
      {"2026-12-14"sv, 0, "parsing time \"2026-12-14\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""sv},
      {"2026-12-14 08:56:29Z"sv, 0, "parsing time \"2026-12-14 08:56:29Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" 08:56:29Z\" as \"T\""sv},
      {"2026-13-14T08:56:29Z"sv, 0, "parsing time \"2026-13-14T08:56:29Z\": month out of range"sv},
      {"2026-00-14T08:56:29Z"sv, 0, "parsing time \"2026-00-14T08:56:29Z\": month out of range"sv},
      {"2023-02-29T00:00:00Z"sv, 0, "parsing time \"2023-02-29T00:00:00Z\": day out of range"sv},
      {"2026-12-32T00:00:00Z"sv, 0, "parsing time \"2026-12-32T00:00:00Z\": day out of range"sv},
      {"2026-12-00T00:00:00Z"sv, 0, "parsing time \"2026-12-00T00:00:00Z\": day out of range"sv},
      {"2026-12-14T24:00:00Z"sv, 0, "parsing time \"2026-12-14T24:00:00Z\": hour out of range"sv},
      {"2026-12-14T23:60:00Z"sv, 0, "parsing time \"2026-12-14T23:60:00Z\": minute out of range"sv},
      {"2026-12-14T23:59:60Z"sv, 0, "parsing time \"2026-12-14T23:59:60Z\": second out of range"sv},
      {"2026-12-14T08:56:29"sv, 0, "parsing time \"2026-12-14T08:56:29\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"Z07:00\""sv},
      {"2026-12-14T08:56:29z"sv, 0, "parsing time \"2026-12-14T08:56:29z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"z\" as \"Z07:00\""sv},
      {"2026-12-14T08:56:29ZZ"sv, 0, "parsing time \"2026-12-14T08:56:29ZZ\": extra text: \"Z\""sv},
      {"2026-12-14T08:56:29+0200"sv, 0, "parsing time \"2026-12-14T08:56:29+0200\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"+0200\" as \"Z07:00\""sv},
      {"2026-12-14T08:56:29.Z"sv, 0, "parsing time \"2026-12-14T08:56:29.Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \".Z\" as \"Z07:00\""sv},
      {"x026-12-14T08:56:29Z"sv, 0, "parsing time \"x026-12-14T08:56:29Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x026-12-14T08:56:29Z\" as \"2006\""sv},
      {"2026/12/14T08:56:29Z"sv, 0, "parsing time \"2026/12/14T08:56:29Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"/12/14T08:56:29Z\" as \"-\""sv},
      {"2026-1-14T08:56:29Z"sv, 0, "parsing time \"2026-1-14T08:56:29Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"1-14T08:56:29Z\" as \"01\""sv},
      {"2026-12-14T08:56:29,5Z"sv, 1797238589500000000LL, ""},
      {"1970-01-01T00:00:00Z"sv, 0LL, ""},
      {"1969-12-31T23:59:59.999999999Z"sv, -1LL, ""},
      // Stricter than Go 1.19, as later Go releases are: offsets past 23:59 are refused.
      {"2026-12-14T08:56:29+24:00"sv, 0, "parsing time \"2026-12-14T08:56:29+24:00\": timezone hour out of range"sv},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(), c.nanos) << c.in;
    } else {
      ASSERT_FALSE(t.has_value()) << c.in;
      EXPECT_EQ(t.error().message(), c.err) << c.in;
    }
  }
}

TEST(Text, RFC3339NanoRoundTrips) {
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{1797410189000000100}, int64_t{-2208988800123456789}}) {
    auto back = parseRFC3339(formatRFC3339Nano(fromNanos(n)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(back->time_since_epoch()).count(), n);
  }
}

// A zoned time shows the offset it was read with, as Go's time.Time keeps its zone.
TEST(Text, ZonedRFC3339KeepsTheOffset) {
  struct Case {
    std::string in, utc, shown;
    int offset;
  };
  const Case cases[] = {
      {"2026-12-16T10:00:00+02:00", "2026-12-16T08:00:00Z", "2026-12-16T10:00:00+02:00", 7200},
      {"2026-12-16T02:30:00-05:30", "2026-12-16T08:00:00Z", "2026-12-16T02:30:00-05:30", -19800},
      {"2026-12-16T08:00:00Z", "2026-12-16T08:00:00Z", "2026-12-16T08:00:00Z", 0},
      {"2026-12-16T08:00:00+00:00", "2026-12-16T08:00:00Z", "2026-12-16T08:00:00Z", 0},
      {"2026-12-16T00:30:00.5+01:00", "2026-12-15T23:30:00Z", "2026-12-16T00:30:00+01:00", 3600},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339Zoned(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.in;
    EXPECT_EQ(formatRFC3339(t->at), c.utc) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.shown) << c.in;
    EXPECT_EQ(t->at, *parseRFC3339(c.in)) << c.in;
  }
  EXPECT_EQ(formatRFC3339Nano(*parseRFC3339Zoned("2026-12-16T00:30:00.5+01:00")), "2026-12-16T00:30:00.5+01:00");
  EXPECT_FALSE(parseRFC3339Zoned("2026-12-16T08:00:00+24:00"));
}

TEST(Text, Hex) {
  EXPECT_EQ(hexEncode("\x00\x7f\x80\xff"sv), "007f80ff");
  const uint8_t raw[] = {0xde, 0xad, 0xBE, 0xef};
  EXPECT_EQ(hexEncode(std::span<const uint8_t>(raw)), "deadbeef");

  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view err;
  };
  const Case cases[] = {
      {""sv, ""sv, ""},
      {"00ff"sv, "\000\377"sv, ""},
      {"00FF"sv, "\000\377"sv, ""},
      {"0"sv, ""sv, "encoding/hex: odd length hex string"sv},
      {"0g"sv, ""sv, "encoding/hex: invalid byte: U+0067 'g'"sv},
      {"g0"sv, ""sv, "encoding/hex: invalid byte: U+0067 'g'"sv},
      {"zz"sv, ""sv, "encoding/hex: invalid byte: U+007A 'z'"sv},
      {"abc"sv, "\253"sv, "encoding/hex: odd length hex string"sv},
      {"ab\303"sv, "\253"sv, "encoding/hex: invalid byte: U+00C3 '\303\203'"sv},
  };
  for (const auto& c : cases) {
    auto got = hexDecode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(bytes(*got), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(Text, Base64EncodeMatchesRFC4648) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf"sv, "+/+/"},
  };
  for (const auto& [in, want] : vectors) {
    EXPECT_EQ(base64Encode(in), want);
    auto back = base64Decode(want);
    ASSERT_TRUE(back.has_value()) << want;
    EXPECT_EQ(bytes(*back), in);
  }
}

TEST(Text, Base64DecodeIsStrict) {
  struct Case {
    std::string_view in;
    std::string_view want;
    std::string_view err;
  };
  const Case cases[] = {
      {""sv, ""sv, ""},
      {"Zg=="sv, "f"sv, ""},
      {"Zm8="sv, "fo"sv, ""},
      {"Zm9v"sv, "foo"sv, ""},
      {"Zm9vYg=="sv, "foob"sv, ""},
      {"Zg"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zg="sv, ""sv, "illegal base64 data at input byte 3"sv},
      {"Zm8"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Z"sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zh=="sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"Zm9="sv, ""sv, "illegal base64 data at input byte 3"sv},
      {"Zg==Zg=="sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Zm-v"sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"Zm_v"sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"="sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"===="sv, ""sv, "illegal base64 data at input byte 0"sv},
      {"Zg==="sv, ""sv, "illegal base64 data at input byte 4"sv},
      {"Z==="sv, ""sv, "illegal base64 data at input byte 1"sv},
      {"Zm9vYmFy"sv, "foobar"sv, ""},
      {"Zg=a"sv, ""sv, "illegal base64 data at input byte 2"sv},
      {"YQ==YQ=="sv, ""sv, "illegal base64 data at input byte 4"sv},
      // Go's decoder skips line breaks; ours does not, so a stray newline never slips a
      // malformed key through.
      {"Zm9v\n"sv, ""sv, "illegal base64 data at input byte 4"sv},
  };
  for (const auto& c : cases) {
    auto got = base64Decode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(bytes(*got), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.err) << c.in;
    }
  }
}

TEST(Text, TrimSpaceMatchesGo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, ""sv},
      {"  a b  "sv, "a b"sv},
      {"\011\012\013\014\015 a \302\205\302\240"sv, "a"sv},
      {"\343\200\200x\342\200\250"sv, "x"sv},
      {"\377a\377"sv, "\377a\377"sv},
      {" \377 "sv, "\377"sv},
      {"\342\200\213 a \342\200\213"sv, "\342\200\213 a \342\200\213"sv},
      {"\341\232\200\342\200\200\342\200\212\342\200\257\342\201\237z\343\200\200"sv, "z"sv},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << quote(in);
}

std::vector<std::string> strings(std::initializer_list<std::string_view> parts) {
  return std::vector<std::string>(parts.begin(), parts.end());
}

TEST(Text, FieldsMatchesGo) {
  struct Case {
    std::string_view in;
    std::initializer_list<std::string_view> want;
  };
  const Case cases[] = {
      {""sv, {}},
      {"   "sv, {}},
      {" a  b\011c\012"sv, {"a"sv, "b"sv, "c"sv}},
      {"a\302\240b\302\205c"sv, {"a"sv, "b"sv, "c"sv}},
      {"\377 \376"sv, {"\377"sv, "\376"sv}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.in), strings(c.want)) << quote(c.in);
}

TEST(Text, SplitMatchesGo) {
  struct Case {
    std::string_view in;
    std::string_view sep;
    std::initializer_list<std::string_view> want;
  };
  const Case cases[] = {
      {""sv, ","sv, {""sv}},
      {""sv, ""sv, {}},
      {"a,b,c"sv, ","sv, {"a"sv, "b"sv, "c"sv}},
      {",a,"sv, ","sv, {""sv, "a"sv, ""sv}},
      {"abc"sv, ""sv, {"a"sv, "b"sv, "c"sv}},
      {"a\303\251\377b"sv, ""sv, {"a"sv, "\303\251"sv, "\357\277\275"sv, "b"sv}},
      {"a--b--"sv, "--"sv, {"a"sv, "b"sv, ""sv}},
      {"abc"sv, "abcd"sv, {"abc"sv}},
      {"aaa"sv, "a"sv, {""sv, ""sv, ""sv, ""sv}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, c.sep), strings(c.want)) << quote(c.in) << " " << quote(c.sep);
}

TEST(Text, JoinAndCase) {
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"10.0.0.1", "10.0.0.2"}), "[10.0.0.1 10.0.0.2]");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(toLower("MiXeD 123 \xc3\x89"sv), "mixed 123 \xc3\x89"sv);
  EXPECT_EQ(toUpper("MiXeD 123 \xc3\xa9"sv), "MIXED 123 \xc3\xa9"sv);
}

TEST(Text, ValidUTF8) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},       // U+FFFD itself is valid
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
      {"a\x80", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validUTF8(in), want) << quote(in);
}

TEST(Text, DecodeAndAppendRune) {
  EXPECT_EQ(decodeRune("").width, 0u);
  EXPECT_EQ(decodeRune("\xf0\x9f\x98\x80!").value, U'\U0001F600');
  EXPECT_EQ(decodeRune("\xf0\x9f\x98\x80!").width, 4u);
  EXPECT_EQ(decodeRune("\xe2\x82").value, U'\uFFFD');
  EXPECT_EQ(decodeRune("\xe2\x82").width, 1u);
  std::string out;
  appendRune(out, U'\u00e9');
  appendRune(out, 0xD800);  // a surrogate cannot be encoded
  appendRune(out, 0x110000);
  EXPECT_EQ(out, "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, EscapeRulesSwitchOffOneChoiceEach) {
  struct Case {
    EscapeRules rules;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "a\\b\"c\x7f\n\xff", "a\\\\b\\\"c\\x7f\\n\\xff"},
      {{.backslash = false}, "C:\\dir", "C:\\dir"},
      {{.doubleQuote = false}, "say \"hi\"", "say \"hi\""},
      {{.delAsHexByte = false}, "\x7f", "\\u007f"},
  };
  for (const auto& c : cases) {
    std::string out = ">";
    appendEscaped(out, c.in, c.rules);
    EXPECT_EQ(out, ">" + std::string(c.want)) << quote(c.in);
  }
  EXPECT_EQ(quote("a\\b\"\x7f"), "\"a\\\\b\\\"\\x7f\"");
}

}  // namespace
}  // namespace torvane::text
