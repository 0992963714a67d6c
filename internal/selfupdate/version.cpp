#include <algorithm>
#include <charconv>
#include <cstdint>

#include "internal/base/text.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace torvane::selfupdate {
namespace {

// A core part as a decimal integer; anything else (empty, letters, overflow) counts as 0.
int64_t corePart(const std::vector<std::string>& core, size_t i) {
  if (i >= core.size()) return 0;
  const std::string& s = core[i];
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

bool isNumeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
int sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Numeric identifiers of any length, compared by value.
int compareDigits(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return sign(a.size(), b.size());
  return sign(a.compare(b), 0);
}

int compareIdentifier(std::string_view a, std::string_view b) {
  bool an = isNumeric(a), bn = isNumeric(b);
  if (an && bn) return compareDigits(a, b);
  if (an) return -1;
  if (bn) return 1;
  return sign(a.compare(b), 0);
}

}  // namespace

bool isDescribeSuffix(std::string_view s) {
  auto run = [&](auto accept) {
    size_t n = 0;
    while (n < s.size() && accept(s[n])) ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto lowerHex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  auto literal = [&](std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  };
  // "-dirty" cannot be eaten by the hex run: it starts with "-".
  if (!literal("-") || !run(digit) || !literal("-g") || !run(lowerHex)) return false;
  return s.empty() || s == "-dirty";
}

parsedVersion parseVersion(std::string_view v) {
  v = text::trimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  parsedVersion out;
  std::string_view coreText = v;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    coreText = v.substr(0, dash);
    std::string_view suffix = v.substr(dash);
    if (!isDescribeSuffix(suffix)) out.prerelease = text::split(suffix.substr(1), ".");
  }
  out.core = text::split(coreText, ".");
  return out;
}

int CompareVersions(std::string_view a, std::string_view b) {
  parsedVersion pa = parseVersion(a), pb = parseVersion(b);
  for (size_t i = 0; i < std::max(pa.core.size(), pb.core.size()); ++i) {
    if (int c = sign(corePart(pa.core, i), corePart(pb.core, i)); c != 0) return c;
  }
  if (pa.prerelease.empty() && pb.prerelease.empty()) return 0;
  if (pa.prerelease.empty()) return 1;
  if (pb.prerelease.empty()) return -1;
  for (size_t i = 0; i < std::min(pa.prerelease.size(), pb.prerelease.size()); ++i) {
    if (int c = compareIdentifier(pa.prerelease[i], pb.prerelease[i]); c != 0) return c;
  }
  return sign(pa.prerelease.size(), pb.prerelease.size());
}

std::string numericCore(std::string_view version) {
  std::string_view v = text::trimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  return std::string(v);
}

}  // namespace torvane::selfupdate
