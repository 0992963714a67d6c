// The computer's CPU and memory load, reported in every heartbeat. Read from /proc on this
// machine.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::sysmetrics {

struct Snapshot {
  double CPUPercent = 0;  // 0..100
  double MemPercent = 0;  // 0..100
};

// Never fails: a figure that cannot be measured is 0. The CPU share is the load since the
// previous call in this process (whoever made it); the first call reports the average since
// the system started.
Snapshot Collect();

// System-wide CPU times since boot (any unit): total and the part that was not idle.
struct CPUTimes {
  double busy = 0;
  double total = 0;
};
// The aggregate "cpu" line of /proc/stat; nullopt when missing or malformed.
std::optional<CPUTimes> parseProcStat(std::string_view procStat);
// Percentage of physical memory in use, from MemTotal and MemAvailable of /proc/meminfo
// (MemFree + Buffers + Cached on kernels without MemAvailable); clamped to 0..100.
std::optional<double> parseMeminfo(std::string_view meminfo);

// The CPU share between successive samples; Collect uses one process-wide instance.
class CPUSampler {
 public:
  double sample(const std::optional<CPUTimes>& now);

 private:
  std::mutex mu_;
  double prevBusy_ = 0;
  double prevTotal_ = 0;
};

// Reads a whole /proc file (they report a size of 0, so it is read as a stream to the end);
// nullopt when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path);
inline std::function<std::optional<std::string>(const std::string& path)> readProcFileHook = readProcFile;

}  // namespace torvane::sysmetrics
