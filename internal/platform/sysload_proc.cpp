#include "internal/platform/sysload.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace torvane::platform::sysload {
namespace {

double clampPercent(double v) { return std::clamp(v, 0.0, 100.0); }

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<double> number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return static_cast<double>(v);
}

}  // namespace

std::optional<std::string> readProcFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::optional<CPUTimes> parseProcStat(std::string_view procStat) {
  std::string_view line = procStat.substr(0, procStat.find('\n'));
  auto f = fieldsOf(line);
  // cpu user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is
  // already counted in user and nice.
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  double total = 0, idle = 0;
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    auto v = number(f[i]);
    if (!v) return std::nullopt;
    total += *v;
    if (i == 4 || i == 5) idle += *v;  // idle, iowait
  }
  return CPUTimes{total - idle, total};
}

std::optional<double> parseMeminfo(std::string_view meminfo) {
  std::optional<double> total, available, free, buffers, cached;
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    auto f = fieldsOf(meminfo.substr(pos, end - pos));
    pos = end + 1;
    if (f.size() < 2) continue;
    auto v = number(f[1]);
    if (!v) continue;
    if (f[0] == "MemTotal:") total = v;
    else if (f[0] == "MemAvailable:") available = v;
    else if (f[0] == "MemFree:") free = v;
    else if (f[0] == "Buffers:") buffers = v;
    else if (f[0] == "Cached:") cached = v;
  }
  if (!total || *total <= 0) return std::nullopt;
  if (!available) {
    if (!free) return std::nullopt;
    available = *free + buffers.value_or(0) + cached.value_or(0);
  }
  return clampPercent((*total - *available) / *total * 100.0);
}

}  // namespace torvane::platform::sysload
