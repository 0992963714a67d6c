// Levels and the text form of one line. The quoting follows the logfmt-style rules our log
// readers expect: a value is quoted only when it must be, and a value with line breaks is
// laid out on indented lines under its key so that stack traces and command output stay
// readable.
#include <array>
#include <cstdint>

#include "internal/base/text.hpp"
#include "internal/log/log.hpp"

namespace torvane::log {
namespace {

struct LevelName {
  int level;
  std::string_view name;
  std::string_view label;  // the upper-case name cut to four characters
};

constexpr std::array<LevelName, 5> kLevels{{
    {kDebug, "debug", "DEBU"},
    {kInfo, "info", "INFO"},
    {kWarn, "warn", "WARN"},
    {kError, "error", "ERRO"},
    {kFatal, "fatal", "FATA"},
}};

constexpr std::string_view kPrefix = "agent";
constexpr std::string_view kIndent = "  \u2502 ";  // "  │ "

// Decodes one UTF-8 sequence at s[i]; returns -1 with size 1 for an invalid one (overlong
// forms, surrogates and values past U+10FFFF included).
char32_t decodeRune(std::string_view s, size_t i, size_t& size) {
  constexpr char32_t kInvalid = static_cast<char32_t>(-1);
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  size = 1;
  uint8_t c = b(0);
  if (c < 0x80) return c;
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    size = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
    size = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kInvalid;
    size = 4;
    return r;
  }
  return kInvalid;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Code points that are not printable: controls, format characters, separators other than
// the ASCII blank, private use and non-characters. Unassigned code points count as printable.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNotPrintable[] = {
    {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  for (const Range& rg : kNotPrintable) {
    if (r < rg.lo) return true;
    if (r <= rg.hi) return false;
  }
  // Non-characters at the end of every plane.
  return (r & 0xFFFE) != 0xFFFE;
}

bool needsQuoting(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, n);
    if (r == static_cast<char32_t>(-1) || r == 0xFFFD) return true;
    if (r == '"' || r == '=' || isSpace(r) || !isPrint(r)) return true;
    i += n;
  }
  return false;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Escapes what cannot be shown as it is; a backslash itself stays as it is so that Windows
// paths read naturally. Invalid UTF-8 bytes become \xNN.
std::string escape(std::string_view s, bool escapeQuotes) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, n);
    if (r == static_cast<char32_t>(-1)) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[i]), 2);
    } else if (escapeQuotes && r == '"') {
      out += "\\\"";
    } else if (isPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ') {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  return out;
}

// The lines of a multi-line value, each under the bar; the last one ends in a line feed
// only when more pairs follow.
void appendIndented(std::string& b, std::string_view s, bool moreFollow) {
  for (;;) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      if (!s.empty()) {
        b += kIndent;
        b += escape(s, false);
        if (moreFollow) b += '\n';
      }
      return;
    }
    b += kIndent;
    b += escape(s.substr(0, nl), false);
    b += '\n';
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

int ParseLevel(std::string_view name) {
  std::string lower = text::toLower(name);
  if (lower == "warning") return kWarn;
  for (const LevelName& l : kLevels) {
    if (l.name == lower) return l.level;
  }
  return kInfo;
}

Value::Value(Duration d) : text_(text::formatDuration(d)) {}

std::string Logger::formatLine(std::string_view timeText, int level, std::string_view msg, Fields fields) {
  std::string b;
  auto space = [&] {
    if (!b.empty()) b += ' ';
  };
  if (!timeText.empty()) b += timeText;
  for (const LevelName& l : kLevels) {
    if (l.level == level) {
      space();
      b += l.label;
    }
  }
  space();
  b += kPrefix;
  b += ':';
  space();
  b += msg;

  size_t index = 0;
  for (const Field& f : fields) {
    bool moreFollow = ++index < fields.size();
    if (f.key.empty()) continue;
    const std::string& val = f.value.text();
    if (val.empty()) {
      space();
      b += f.key;
      b += "=\"\"";
    } else if (val.find('\n') != std::string::npos) {
      b += "\n  ";
      b += f.key;
      b += "=\n";
      appendIndented(b, val, moreFollow);
    } else if (needsQuoting(val)) {
      space();
      b += f.key;
      b += "=\"";
      b += escape(val, true);
      b += '"';
    } else {
      space();
      b += f.key;
      b += '=';
      b += val;
    }
  }
  return b;
}

}  // namespace torvane::log
