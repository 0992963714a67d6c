// The computer's CPU and memory load, reported in every heartbeat.
#pragma once

#include <optional>

#include "internal/base/mutex.hpp"
#include "internal/platform/sysload.hpp"

namespace torvane::sysmetrics {

struct Snapshot {
  double CPUPercent = 0;  // 0..100
  double MemPercent = 0;  // 0..100
};

// Never fails: a figure that cannot be measured is 0. The CPU share is the load since the
// previous call in this process (whoever made it); the first call reports the average since
// the system started.
Snapshot Collect();

using CPUTimes = platform::sysload::CPUTimes;

// The CPU share between successive samples; Collect uses one process-wide instance.
class CPUSampler {
 public:
  double sample(const std::optional<CPUTimes>& now) EXCLUDES(mu_);

 private:
  Mutex mu_;
  double prevBusy_ GUARDED_BY(mu_) = 0;
  double prevTotal_ GUARDED_BY(mu_) = 0;
};

}  // namespace torvane::sysmetrics
