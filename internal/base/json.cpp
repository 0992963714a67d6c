#include "internal/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "internal/base/text.hpp"

namespace torvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---------------------------------------------------------------------------------------
// Encoding

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Go's htmlSafeSet: printable ASCII (and DEL) except '"', '\\', '<', '>' and '&'.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        i++;
        continue;
      }
      flush();
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    const text::Rune r = text::decodeRune(s.substr(i));
    if (r.value == 0xFFFD && r.width == 1) {
      flush();
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush();
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush();
  out.push_back('"');
}

// Go's float64 encoding: shortest digits that round-trip, plain notation for magnitudes in
// [1e-6, 1e21) and otherwise exponent notation with "e-7" rather than "e-07".
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Go refuses these ("json: unsupported value"); JSON has no form for them.
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view expText = sci.substr(epos + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp10 + 1;  // digits before the decimal point

  if (neg) out.push_back('-');
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    // Go writes at least two exponent digits, then its encoder trims "e-07" to "e-7".
    const int e = dp - 1;
    if (e < 0) {
      out += "e-" + std::to_string(-e);
    } else {
      out += (e < 10 ? "e+0" : "e+") + std::to_string(e);
    }
    return;
  }
  if (dp > 0) {
    for (int i = 0; i < dp; i++) out.push_back(i < nd ? digits[static_cast<size_t>(i)] : '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    for (int i = dp; i < nd; i++) out.push_back(i < 0 ? '0' : digits[static_cast<size_t>(i)]);
  }
}

void newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out += prefix;
  for (int i = 0; i < depth; i++) out += indent;
}

struct Layout {
  bool pretty = false;
  std::string_view prefix;
  std::string_view indent;
};

void writeScalar(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(j.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(j.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(out, j.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, j.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      // Go encodes []byte as a base64 string.
      const auto& bin = j.get_binary();
      writeString(out, text::base64Encode(std::span<const uint8_t>(bin.data(), bin.size())));
      return;
    }
    default:
      out += "null";
      return;
  }
}

// Walks containers with an explicit stack: parse() accepts nesting as deep as Go does, and
// writing it back must not exhaust the thread's stack.
void writeValue(std::string& out, const Json& root, const Layout& layout) {
  struct Frame {
    const Json* container;
    Json::const_iterator it;
    int depth;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v, int depth) {
    if (!v.is_structured()) {
      writeScalar(out, v);
      return;
    }
    out.push_back(v.is_object() ? '{' : '[');
    if (v.empty()) {
      out.push_back(v.is_object() ? '}' : ']');
      return;
    }
    stack.push_back(Frame{&v, v.cbegin(), depth, true});
  };
  open(root, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      if (layout.pretty) newline(out, layout.prefix, layout.indent, f.depth);
      out.push_back(f.container->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!f.first) out.push_back(',');
    f.first = false;
    if (layout.pretty) newline(out, layout.prefix, layout.indent, f.depth + 1);
    if (f.container->is_object()) {
      writeString(out, f.it.key());
      out += layout.pretty ? ": " : ":";
    }
    const Json& child = *f.it;
    ++f.it;
    open(child, f.depth + 1);  // may grow the stack: f is not used past this point
  }
}

// ---------------------------------------------------------------------------------------
// Decoding: one pass that reports the first fault in byte order with the text Go's scanner
// uses, and builds the value at the same time. Containers are kept on an explicit stack so
// that deep nesting cannot exhaust the thread's stack.

constexpr size_t kMaxDepth = 10000;  // Go's maxNestingDepth

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's quoteChar: the byte as a rune in single quotes.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string r;
  text::appendRune(r, static_cast<unsigned char>(c));
  std::string q = text::quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

struct ParseFault {
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Json> run() {
    Json root;
    std::optional<ParseFault> fault = parseAll(root);
    if (fault) return fail(std::move(fault->message));
    return root;
  }

 private:
  struct Frame {
    Json value;
    std::string key;  // the pending key of an object
    bool isObject;
  };

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;

  // Go's scanner feeds a space at the end of input, so a value cut off where a space may not
  // stand is reported as "invalid character ' ' ...".
  ParseFault invalid(std::string_view context) {
    const char c = pos_ < s_.size() ? s_[pos_] : ' ';
    return {fmt::format("invalid character {} {}", quoteChar(c), context)};
  }
  static ParseFault endOfInput() { return {"unexpected end of JSON input"}; }

  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) pos_++;
  }

  std::optional<ParseFault> parseAll(Json& root) {
    // Each turn reads one scalar or opens a container, then closes what ends after it.
    while (true) {
      skipSpace();
      if (pos_ == s_.size()) return endOfInput();
      Json value;
      bool haveValue = false;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack_.size() + 1 > kMaxDepth) return invalid("exceeded max depth");
        const bool isObject = c == '{';
        pos_++;
        stack_.push_back(Frame{isObject ? Json::object() : Json::array(), {}, isObject});
        skipSpace();
        if (pos_ == s_.size()) return endOfInput();
        if (s_[pos_] == (isObject ? '}' : ']')) {
          pos_++;
          value = std::move(stack_.back().value);
          stack_.pop_back();
          haveValue = true;
        } else if (isObject) {
          if (auto f = readKey()) return f;
          continue;
        } else {
          continue;
        }
      } else {
        if (auto f = parseScalar(value)) return f;
        haveValue = true;
      }

      // A value is complete: place it and close every container that ends here.
      while (haveValue) {
        if (stack_.empty()) {
          root = std::move(value);
          skipSpace();
          if (pos_ < s_.size()) return invalid("after top-level value");
          return std::nullopt;
        }
        Frame& top = stack_.back();
        if (top.isObject) {
          top.value[top.key] = std::move(value);
        } else {
          top.value.push_back(std::move(value));
        }
        skipSpace();
        if (pos_ == s_.size()) return endOfInput();
        const char d = s_[pos_];
        if (d == ',') {
          pos_++;
          if (top.isObject) {
            skipSpace();
            if (pos_ == s_.size()) return endOfInput();
            if (auto f = readKey()) return f;
          }
          haveValue = false;
        } else if (d == (top.isObject ? '}' : ']')) {
          pos_++;
          value = std::move(top.value);
          stack_.pop_back();
        } else {
          return invalid(top.isObject ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

  // At the start of an object key: reads the key and the colon after it.
  std::optional<ParseFault> readKey() {
    if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
    std::string key;
    if (auto f = readString(key)) return f;
    skipSpace();
    if (pos_ == s_.size()) return endOfInput();
    if (s_[pos_] != ':') return invalid("after object key");
    pos_++;
    stack_.back().key = std::move(key);
    return std::nullopt;
  }

  std::optional<ParseFault> parseScalar(Json& out) {
    const char c = s_[pos_];
    if (c == '"') {
      std::string str;
      if (auto f = readString(str)) return f;
      out = std::move(str);
      return std::nullopt;
    }
    if (c == '-' || isDigit(c)) return readNumber(out);
    struct Literal {
      std::string_view word;
      std::string_view name;
    };
    static constexpr Literal kLiterals[] = {{"true", "true"}, {"false", "false"}, {"null", "null"}};
    for (const auto& lit : kLiterals) {
      if (c != lit.word[0]) continue;
      pos_++;
      for (size_t i = 1; i < lit.word.size(); i++, pos_++) {
        if (pos_ == s_.size() || s_[pos_] != lit.word[i]) {
          return invalid(fmt::format("in literal {} (expecting {})", lit.name, quoteChar(lit.word[i])));
        }
      }
      if (lit.word == "true") out = true;
      if (lit.word == "false") out = false;
      if (lit.word == "null") out = nullptr;
      return std::nullopt;
    }
    return invalid("looking for beginning of value");
  }

  std::optional<ParseFault> readNumber(Json& out) {
    const size_t start = pos_;
    bool isInteger = true;
    if (s_[pos_] == '-') {
      pos_++;
      if (pos_ == s_.size() || !isDigit(s_[pos_])) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      isInteger = false;
      pos_++;
      if (pos_ == s_.size() || !isDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      isInteger = false;
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ == s_.size() || !isDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
    }
    const std::string_view lit = s_.substr(start, pos_ - start);
    const char* first = lit.data();
    const char* last = lit.data() + lit.size();
    // "-0" has no integer form; as a float it keeps its sign, so marshal gives "-0" back.
    if (isInteger && lit == "-0") {
      out = -0.0;
      return std::nullopt;
    }
    if (isInteger) {
      int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        out = i;
        return std::nullopt;
      }
      uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        out = u;
        return std::nullopt;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Tiny values round to zero as Go's ParseFloat does; huge ones are Go's error.
      if (!exceedsOne(lit)) {
        out = 0.0;
        return std::nullopt;
      }
      return ParseFault{fmt::format("json: cannot unmarshal number {} into Go value of type float64", lit)};
    }
    out = d;
    return std::nullopt;
  }

  // Whether a valid JSON number literal is at least 1 in magnitude (decides between
  // overflow and underflow when the value does not fit a double).
  static bool exceedsOne(std::string_view lit) {
    if (!lit.empty() && lit[0] == '-') lit.remove_prefix(1);
    const size_t epos = lit.find_first_of("eE");
    std::string_view mant = lit.substr(0, epos);
    int64_t exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = lit.substr(epos + 1);
      bool neg = false;
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
        neg = e[0] == '-';
        e.remove_prefix(1);
      }
      for (char c : e) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
      if (neg) exp = -exp;
    }
    const size_t dot = mant.find('.');
    std::string_view intPart = mant.substr(0, dot);
    std::string_view fracPart = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
    const size_t firstInt = intPart.find_first_not_of('0');
    if (firstInt != std::string_view::npos) return static_cast<int64_t>(intPart.size() - firstInt) + exp > 0;
    const size_t firstFrac = fracPart.find_first_not_of('0');
    if (firstFrac == std::string_view::npos) return false;
    return exp - static_cast<int64_t>(firstFrac) > 0;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // At "\u": reads four hex digits.
  std::optional<ParseFault> readU4(char32_t& out) {
    pos_ += 2;
    char32_t v = 0;
    for (int i = 0; i < 4; i++, pos_++) {
      const int h = pos_ < s_.size() ? hexValue(s_[pos_]) : -1;
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      v = v << 4 | static_cast<char32_t>(h);
    }
    out = v;
    return std::nullopt;
  }

  // At the opening quote. Invalid UTF-8 and unpaired surrogates become U+FFFD, as in Go.
  std::optional<ParseFault> readString(std::string& out) {
    pos_++;
    while (true) {
      if (pos_ == s_.size()) return endOfInput();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return std::nullopt;
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        if (pos_ + 1 == s_.size()) {
          pos_++;
          return invalid("in string escape code");
        }
        const char e = s_[pos_ + 1];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            char32_t r = 0;
            if (auto f = readU4(r)) return f;
            if (r >= 0xD800 && r < 0xE000) {
              // A high surrogate followed by an escaped low one is one rune.
              char32_t low = 0;
              const bool pairFollows = r < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u';
              if (pairFollows) {
                const size_t save = pos_;
                if (auto f = readU4(low)) return f;
                if (low >= 0xDC00 && low < 0xE000) {
                  text::appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00));
                  continue;
                }
                pos_ = save;
              }
              r = 0xFFFD;
            }
            text::appendRune(out, r);
            continue;
          }
          default:
            pos_++;
            return invalid("in string escape code");
        }
        pos_ += 2;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        pos_++;
        continue;
      }
      const text::Rune r = text::decodeRune(s_.substr(pos_));
      if (r.value == 0xFFFD && r.width == 1) {
        text::appendRune(out, 0xFFFD);
      } else {
        out.append(s_.substr(pos_, r.width));
      }
      pos_ += r.width;
    }
  }
};

}  // namespace

// ASCII case folding plus the two non-ASCII runes that fold onto ASCII letters (Kelvin sign
// K, long s), as Go's key matching does.
bool equalFoldKey(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (lower(a[i]) != lower(b[j])) return false;
      i++;
      j++;
      continue;
    }
    const text::Rune ra = text::decodeRune(a.substr(i));
    const text::Rune rb = text::decodeRune(b.substr(j));
    auto fold = [](char32_t r) -> char32_t {
      if (r == 0x212A) return 'k';
      if (r == 0x17F) return 's';
      if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
      return r;
    };
    if (fold(ra.value) != fold(rb.value)) return false;
    if (ra.value == 0xFFFD && rb.value == 0xFFFD && a.substr(i, ra.width) != b.substr(j, rb.width)) return false;
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

std::string marshal(const Json& j) {
  std::string out;
  writeValue(out, j, Layout{});
  return out;
}

std::string marshalIndent(const Json& j, std::string_view prefix, std::string_view indent) {
  std::string out;
  writeValue(out, j, Layout{true, prefix, indent});
  return out;
}

Result<Json> parse(std::string_view text) { return Parser(text).run(); }

bool isEmptyValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    case Json::value_t::binary: return value.get_binary().empty();
    default: return false;
  }
}

void putOmitEmpty(Json& obj, std::string_view key, const Json& value) {
  if (!isEmptyValue(value)) obj[std::string(key)] = value;
}

Json timeToJson(TimePoint t) { return text::formatRFC3339Nano(t); }

Result<TimePoint> timeFromJson(const Json& j) {
  if (!j.is_string()) return fail("Time.UnmarshalJSON: input is not a JSON string");
  return text::parseRFC3339(j.get_ref<const std::string&>());
}

// -----------------------------------------------------------------------------------------

}  // namespace torvane::json
