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

// The rune at s[i] and its width; -1 (width 1) for an invalid UTF-8 byte, which the kit's
// decoder reports as U+FFFD of width 1 (a real U+FFFD is three bytes wide).
char32_t decodeRune(std::string_view s, size_t i, size_t& size) {
  text::Rune r = text::decodeRune(s.substr(i));
  size = r.width;
  return (r.value == 0xFFFD && r.width == 1) ? static_cast<char32_t>(-1) : r.value;
}

using text::isPrint;
using text::isSpace;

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

// Escapes what cannot be shown as it is; a backslash itself stays as it is so that Windows
// paths read naturally. Invalid UTF-8 bytes become \xNN.
std::string escape(std::string_view s, bool escapeQuotes) {
  std::string out;
  out.reserve(s.size());
  text::appendEscaped(out, s, {.backslash = false, .doubleQuote = escapeQuotes, .delAsHexByte = false});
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
