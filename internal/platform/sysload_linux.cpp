#include "internal/platform/sysload.hpp"

namespace torvane::platform::sysload {

std::optional<CPUTimes> cpuTimes() {
  auto stat = readProcFileHook("/proc/stat");
  return stat ? parseProcStat(*stat) : std::nullopt;
}

std::optional<double> memoryPercent() {
  auto mem = readProcFileHook("/proc/meminfo");
  return mem ? parseMeminfo(*mem) : std::nullopt;
}

}  // namespace torvane::platform::sysload
