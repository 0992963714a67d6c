#include <windows.h>

#include <algorithm>

#include "internal/platform/sysload.hpp"

namespace torvane::platform::sysload {
namespace {

double ticks(const FILETIME& ft) {
  return static_cast<double>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

// Kernel time includes the idle time; both are in 100 ns ticks summed over every processor.
std::optional<CPUTimes> cpuTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  const double total = ticks(kernel) + ticks(user);
  if (total <= 0) return std::nullopt;
  return CPUTimes{std::max(0.0, total - ticks(idle)), total};
}

// From the byte counts rather than dwMemoryLoad, which is rounded to whole percent.
std::optional<double> memoryPercent() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof(m);
  if (!::GlobalMemoryStatusEx(&m) || m.ullTotalPhys == 0) return std::nullopt;
  const double total = static_cast<double>(m.ullTotalPhys);
  const double avail = static_cast<double>(m.ullAvailPhys);
  return std::clamp((total - avail) / total * 100.0, 0.0, 100.0);
}

}  // namespace torvane::platform::sysload
