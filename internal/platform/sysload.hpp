// The computer's CPU and memory load as the operating system counts it (Windows'
// GetSystemTimes and GlobalMemoryStatusEx); read from /proc on this machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::platform::sysload {

// System-wide CPU times since boot (any unit): total and the part that was not idle.
struct CPUTimes {
  double busy = 0;
  double total = 0;
};

// nullopt when they cannot be read.
std::optional<CPUTimes> cpuTimes();
// Percentage of physical memory in use, 0..100; nullopt when it cannot be read.
std::optional<double> memoryPercent();

// The aggregate "cpu" line of /proc/stat; nullopt when missing or malformed.
std::optional<CPUTimes> parseProcStat(std::string_view procStat);
// Percentage of physical memory in use, from MemTotal and MemAvailable of /proc/meminfo
// (MemFree + Buffers + Cached on kernels without MemAvailable); clamped to 0..100.
std::optional<double> parseMeminfo(std::string_view meminfo);

// Reads a whole /proc file (they report a size of 0, so it is read as a stream to the end);
// nullopt when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path);
inline std::function<std::optional<std::string>(const std::string& path)> readProcFileHook = readProcFile;

}  // namespace torvane::platform::sysload
