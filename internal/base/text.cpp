#include "internal/base/text.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include "internal/base/zoned_time.hpp"

namespace torvane::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// ---------------------------------------------------------------------------------------
// Durations

// Writes v's low `prec` decimal digits as a fraction, dropping trailing zeros (and the
// point when nothing is left); returns v without those digits. Go's fmtFrac.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

// The quoting the time package uses in its error texts: every non-ASCII or control byte
// as \xNN, quotes and backslashes escaped.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      Rune r = decodeRune(s.substr(i));
      size_t width = r.width;
      for (size_t j = 0; j < width; j++) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kLowerHex[b >> 4]);
        out.push_back(kLowerHex[b & 0xF]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    i++;
  }
  out.push_back('"');
  return out;
}

struct DurationUnit {
  std::string_view name;
  uint64_t nanos;
};

constexpr DurationUnit kDurationUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},  // Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", 60ull * 1000 * 1000 * 1000},
    {"h", 3600ull * 1000 * 1000 * 1000},
};

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------
// Calendar arithmetic (proleptic Gregorian, days since 1970-01-01).

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// The wall time `offsetSeconds` east of UTC, with that offset as its suffix.
std::string formatTime(TimePoint t, bool nanos, int offsetSeconds = 0) {
  t += std::chrono::seconds(offsetSeconds);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  int64_t days = secs / kSecondsPerDay;
  int64_t rem = secs % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    days -= 1;
  }
  const Civil c = civilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nanos && frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int mins = std::abs(offsetSeconds) / 60;
    out += fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', mins / 60, mins % 60);
  }
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Errors worded as Go's time.Parse words them for the RFC 3339 layout.
Error timeParseError(std::string_view value, std::string_view valueElem, std::string_view layoutElem) {
  return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", timeQuote(value),
                           timeQuote(kRFC3339Layout), timeQuote(valueElem), timeQuote(layoutElem)));
}

Error timeRangeError(std::string_view value, std::string_view what) {
  return Error(fmt::format("parsing time {}: {} out of range", timeQuote(value), what));
}

// Reads exactly `n` digits from the front of s.
bool takeDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// ---------------------------------------------------------------------------------------
// base64

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> makeBase64DecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (uint8_t i = 0; i < 64; i++) m[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return m;
}
constexpr auto kBase64DecodeMap = makeBase64DecodeMap();

Error base64Corrupt(size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

// -----------------------------------------------------------------------------------------

std::string formatDuration(Duration d) {
  // Built back to front, as Go does, then reversed.
  std::string rev;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xb5\xc2";  // U+00B5 micro sign, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return fail("time: invalid duration " + timeQuote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // [0-9]*
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);

    // (\.[0-9]*)?  Digits past what fits only lose precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) k++;
    if (k == 0) return fail("time: missing unit in duration " + timeQuote(orig));
    std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    for (const auto& u : kDurationUnits) {
      if (u.name == unitName) unit = u.nanos;
    }
    if (unit == 0) {
      return fail("time: unknown unit " + timeQuote(unitName) + " in duration " + timeQuote(orig));
    }
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// -----------------------------------------------------------------------------------------

void appendEscaped(std::string& out, std::string_view s, const EscapeRules& rules) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.width == 1 && r.value == kRuneError) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    const char32_t c = r.value;
    if ((c == '"' && rules.doubleQuote) || (c == '\\' && rules.backslash)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < ' ' || (c == 0x7F && rules.delAsHexByte)) {
            out += "\\x";
            out.push_back(kLowerHex[(c >> 4) & 0xF]);
            out.push_back(kLowerHex[c & 0xF]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(c >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(c >> shift) & 0xF]);
          }
      }
    }
    s.remove_prefix(r.width);
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s);
  out.push_back('"');
  return out;
}

// -----------------------------------------------------------------------------------------

std::string formatRFC3339(TimePoint t) { return formatTime(t, false); }
std::string formatRFC3339Nano(TimePoint t) { return formatTime(t, true); }
std::string formatRFC3339(const ZonedTime& t) { return formatTime(t.at, false, t.offsetSeconds); }
std::string formatRFC3339Nano(const ZonedTime& t) { return formatTime(t.at, true, t.offsetSeconds); }

Result<TimePoint> parseRFC3339(std::string_view value) {
  auto t = parseRFC3339Zoned(value);
  if (!t) return fail(t.error());
  return t->at;
}

Result<ZonedTime> parseRFC3339Zoned(std::string_view value) {
  std::string_view v = value;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto literal = [&](char c) {
    if (v.empty() || v[0] != c) return false;
    v.remove_prefix(1);
    return true;
  };
  // Each element in layout order; on a mismatch Go names what remained and the element.
  struct Step {
    std::string_view layoutElem;
    size_t digits;
    int* out;
    char lit;
  };
  const Step steps[] = {
      {"2006", 4, &year, 0}, {"-", 0, nullptr, '-'},  {"01", 2, &month, 0}, {"-", 0, nullptr, '-'},
      {"02", 2, &day, 0},    {"T", 0, nullptr, 'T'},  {"15", 2, &hour, 0},  {":", 0, nullptr, ':'},
      {"04", 2, &minute, 0}, {":", 0, nullptr, ':'},  {"05", 2, &second, 0},
  };
  for (const Step& st : steps) {
    const std::string_view before = v;
    const bool good = st.out != nullptr ? takeDigits(v, st.digits, *st.out) : literal(st.lit);
    if (!good) return fail(timeParseError(value, before, st.layoutElem));
    if (st.out == &month && (month < 1 || month > 12)) return fail(timeRangeError(value, "month"));
    if (st.out == &day && day > 31) return fail(timeRangeError(value, "day"));
    if (st.out == &hour && hour > 23) return fail(timeRangeError(value, "hour"));
    if (st.out == &minute && minute > 59) return fail(timeRangeError(value, "minute"));
    if (st.out == &second && second > 59) return fail(timeRangeError(value, "second"));
  }

  int64_t nanos = 0;
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v[1])) {
    size_t n = 1;
    while (n < v.size() && isDigit(v[n])) n++;
    // Digits past the ninth are dropped, as Go does.
    int64_t scale = kNanosPerSecond;
    for (size_t i = 1; i < n && i <= 9; i++) {
      scale /= 10;
      nanos += (v[i] - '0') * scale;
    }
    v.remove_prefix(n);
  }

  int64_t offsetSeconds = 0;
  const std::string_view zoneStart = v;
  if (!v.empty() && v[0] == 'Z') {
    v.remove_prefix(1);
  } else {
    int zh = 0, zm = 0;
    if (v.size() < 6 || (v[0] != '+' && v[0] != '-') || v[3] != ':') {
      return fail(timeParseError(value, zoneStart, "Z07:00"));
    }
    const bool negOffset = v[0] == '-';
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    if (!takeDigits(hh, 2, zh) || !takeDigits(mm, 2, zm)) return fail(timeParseError(value, zoneStart, "Z07:00"));
    if (zh > 23) return fail(timeRangeError(value, "timezone hour"));
    if (zm > 59) return fail(timeRangeError(value, "timezone minute"));
    offsetSeconds = (zh * 3600 + zm * 60) * (negOffset ? -1 : 1);
    v.remove_prefix(6);
  }
  if (!v.empty()) return failf("parsing time {}: extra text: {}", timeQuote(value), timeQuote(v));
  if (day < 1 || static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year)) {
    return fail(timeRangeError(value, "day"));
  }

  const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offsetSeconds;
  // system_clock counts nanoseconds in an int64: roughly the years 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail(timeRangeError(value, "year"));
  const TimePoint at(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(secs * kNanosPerSecond + nanos)));
  return ZonedTime{at, static_cast<int>(offsetSeconds)};
}

// -----------------------------------------------------------------------------------------

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  return hexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> hexDecode(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto invalidByte = [](char c) {
    // Go's InvalidByteError prints the byte as a rune: "U+0067 'g'".
    std::string r;
    appendRune(r, static_cast<unsigned char>(c));
    std::string q = quote(r);
    return fail(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(c),
                            std::string_view(q).substr(1, q.size() - 2)));
  };
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0) return invalidByte(s[i]);
    if (lo < 0) return invalidByte(s[i + 1]);
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 == 1) {
    // Go reports a bad byte before the odd length.
    if (nibble(s[i]) < 0) return invalidByte(s[i]);
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 0x3F]);
    out.push_back(kBase64Alphabet[v >> 12 & 0x3F]);
    out.push_back(kBase64Alphabet[v >> 6 & 0x3F]);
    out.push_back(kBase64Alphabet[v & 0x3F]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 0x3F]);
    out.push_back(kBase64Alphabet[v >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Go's StdEncoding.Strict() for input without line breaks: padding is required and must be
// right, unused bits of the last quantum must be zero, and nothing may follow the padding.
Result<std::vector<uint8_t>> base64Decode(std::string_view src) {
  std::vector<uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    for (size_t j = 0; j < 4; j++) {
      if (si == src.size()) {
        // Input ended inside a quantum: the padding is missing.
        return fail(base64Corrupt(si - j));
      }
      const auto in = static_cast<unsigned char>(src[si]);
      si++;
      const uint8_t val = kBase64DecodeMap[in];
      if (val != 0xFF) {
        dbuf[j] = val;
        continue;
      }
      if (in != '=') return fail(base64Corrupt(si - 1));
      if (j < 2) return fail(base64Corrupt(si - 1));
      if (j == 2) {
        // "==" is the only padding that fits two characters of data.
        if (si == src.size()) return fail(base64Corrupt(src.size()));
        if (src[si] != '=') return fail(base64Corrupt(si - 1));
        si++;
      }
      if (si < src.size()) return fail(base64Corrupt(si));
      dlen = j;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
                  b2 = static_cast<uint8_t>(val);
    switch (dlen) {
      case 4:
        out.push_back(b0);
        out.push_back(b1);
        out.push_back(b2);
        break;
      case 3:
        if (b2 != 0) return fail(base64Corrupt(si - 1));
        out.push_back(b0);
        out.push_back(b1);
        break;
      case 2:
        if (b1 != 0 || b2 != 0) return fail(base64Corrupt(si - 2));
        out.push_back(b0);
        break;
    }
  }
  return out;
}

// -----------------------------------------------------------------------------------------

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(b0 & 0x1F) << 6 | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    const auto b1 = static_cast<unsigned char>(s[1]);
    // Overlong forms and UTF-16 surrogates are invalid.
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return {kRuneError, 1};
    return {static_cast<char32_t>(b0 & 0x0F) << 12 | bits(1) << 6 | bits(2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    const auto b1 = static_cast<unsigned char>(s[1]);
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return {kRuneError, 1};
    return {static_cast<char32_t>(b0 & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3), 4};
  }
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.value == kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (!isSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune; a stray byte stands alone.
    size_t start = s.size() - 1;
    size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    Rune r = decodeRune(s.substr(start));
    if (start + r.width != s.size()) {
      r = {kRuneError, 1};
      start = s.size() - 1;
    }
    if (!isSpace(r.value)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One piece per UTF-8 sequence; a stray byte becomes U+FFFD, as in Go.
    while (!s.empty()) {
      Rune r = decodeRune(s);
      if (r.value == kRuneError && r.width == 1) {
        out.emplace_back("\uFFFD");
      } else {
        out.emplace_back(s.substr(0, r.width));
      }
      s.remove_prefix(r.width);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t fieldStart = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s.substr(i));
    if (isSpace(r.value)) {
      if (fieldStart != std::string_view::npos) {
        out.emplace_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += r.width;
  }
  if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string listText(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

}  // namespace torvane::text
