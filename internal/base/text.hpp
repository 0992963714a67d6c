// Text forms the agent shares with Go peers and Go-shaped log and status texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane::text {

// Go's time.Duration.String: "1m0s", "500ms", "1.5s", "2h3m4.5s", "0s", "-1s".
std::string formatDuration(Duration d);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h.
Result<Duration> parseDuration(std::string_view s);

// Go's strconv.Quote (fmt's %q for a string): double quotes, \a\b\f\n\r\t\v\\\" escapes,
// \xNN for invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable runes.
std::string quote(std::string_view s);
// The escaping inside quote(), for writers with their own quoting rules: each switch turns
// off one of quote()'s choices (a backslash left as it is, a double quote left as it is,
// DEL written \u007f rather than \x7f).
struct EscapeRules {
  bool backslash = true;
  bool doubleQuote = true;
  bool delAsHexByte = true;
};
void appendEscaped(std::string& out, std::string_view s, const EscapeRules& rules = {});

// RFC 3339 in UTC with the suffix Z: whole seconds ("2026-12-14T08:56:29Z") or Go's
// RFC3339Nano (fraction with trailing zeros removed, none when zero).
std::string formatRFC3339(TimePoint t);
std::string formatRFC3339Nano(TimePoint t);
// Accepts both forms, with Z or a numeric offset.
Result<TimePoint> parseRFC3339(std::string_view s);

// Lower-case hexadecimal; decoding takes either case, with Go's error texts.
std::string hexEncode(std::span<const uint8_t> bytes);
std::string hexEncode(std::string_view bytes);
Result<std::vector<uint8_t>> hexDecode(std::string_view s);

// Standard base64 with padding (RFC 4648 section 4). Decoding is Go's StdEncoding.Strict()
// with the same error texts ("illegal base64 data at input byte N"), except that line
// breaks are refused too.
std::string base64Encode(std::span<const uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
Result<std::vector<uint8_t>> base64Decode(std::string_view s);

// Go's strings.TrimSpace (ASCII and Unicode white space), ToLower/ToUpper (ASCII).
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Go's strings.Fields: split around runs of white space, no empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// A list as Go prints a slice of strings in log values: "[a b c]".
std::string listText(const std::vector<std::string>& items);
bool validUTF8(std::string_view s);

// Go's utf8.DecodeRuneInString: the first rune of s and its length in bytes; an invalid or
// short sequence gives U+FFFD with length 1, an empty s gives U+FFFD with length 0.
struct Rune {
  char32_t value;
  size_t width;
};
Rune decodeRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void appendRune(std::string& out, char32_t r);
// Go's unicode.IsSpace and strconv.IsPrint.
bool isSpace(char32_t r);
bool isPrint(char32_t r);

}  // namespace torvane::text
