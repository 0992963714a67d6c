#include "internal/cli/format.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::cli {

std::string HumanBytes(uint64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  uint64_t div = 1024;
  size_t exp = 0;
  while (b / div >= 1024) {
    div *= 1024;
    ++exp;
  }
  const double q = static_cast<double>(b) / static_cast<double>(div);
  const char unit = "KMGTPE"[exp];
  if (q >= 100) return fmt::format("{:.0f} {}B", q, unit);
  return fmt::format("{:.1f} {}B", q, unit);
}

std::string HumanDuration(Duration d) {
  using namespace std::chrono;
  if (d < Duration::zero()) d = -d;
  if (d < seconds(1)) return "0s";
  const int64_t h = duration_cast<hours>(d).count();
  if (h / 24 >= 1) return fmt::format("{}d{}h", h / 24, h % 24);
  const int64_t m = duration_cast<minutes>(d).count();
  if (h >= 1) return fmt::format("{}h{}m", h, m % 60);
  const int64_t s = duration_cast<seconds>(d).count();
  if (m % 60 == 0) return fmt::format("{}s", s % 60);
  return fmt::format("{}m{}s", m % 60, s % 60);
}

std::string RelativeTime(std::string_view rfc3339, TimePoint now) {
  if (rfc3339.empty()) return "";
  auto t = text::parseRFC3339(rfc3339);
  if (!t) return std::string(rfc3339);
  const Duration d = now - *t;
  if (d < Duration::zero()) return "just now";
  return HumanDuration(d) + " ago";
}

namespace {
constexpr std::string_view kSparkRunes[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
}

std::string Sparkline(const std::vector<double>& values) {
  if (values.empty()) return "";
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double span = *hi - *lo;
  std::string out;
  for (double v : values) {
    int64_t idx = 0;
    if (span > 0) idx = static_cast<int64_t>(std::round((v - *lo) / span * 7));
    idx = std::clamp<int64_t>(idx, 0, 7);
    out += kSparkRunes[idx];
  }
  return out;
}

std::string Bar(int64_t value, int64_t max, int64_t width) {
  if (width <= 0) return "";
  double frac = max > 0 ? static_cast<double>(value) / static_cast<double>(max) : 0;
  frac = std::clamp(frac, 0.0, 1.0);
  const auto filled = static_cast<int64_t>(std::round(frac * static_cast<double>(width)));
  std::string out;
  for (int64_t i = 0; i < filled; ++i) out += "█";
  for (int64_t i = filled; i < width; ++i) out += "░";
  return out;
}

std::string formatDurationSeconds(int64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02}m", secs / 3600, (secs % 3600) / 60);
}

std::string truncate(std::string_view s, size_t n) {
  std::vector<size_t> starts;  // byte offset of each code point
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    const auto r = text::decodeRune(s.substr(i));
    i += std::max<size_t>(r.width, 1);
  }
  if (starts.size() <= n) return std::string(s);
  if (n == 0) return "";
  return std::string(s.substr(0, starts[n - 1])) + "…";
}

std::string shortID(std::string_view id) { return truncate(id, 12); }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string titleCase(std::string_view s) {
  std::string out;
  bool inWord = false;
  for (size_t i = 0; i < s.size();) {
    const auto r = text::decodeRune(s.substr(i));
    const size_t n = std::max<size_t>(r.width, 1);
    const char32_t c = r.value;
    const bool wordChar = c == U'_' || (c < 0x80 && std::isalnum(static_cast<int>(c))) || c >= 0x80;
    if (wordChar && !inWord && c < 0x80) {
      out += static_cast<char>(std::toupper(static_cast<int>(c)));
    } else {
      out.append(s.substr(i, n));
    }
    inWord = wordChar;
    i += n;
  }
  return out;
}

}  // namespace torvane::cli
