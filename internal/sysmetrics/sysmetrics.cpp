#include "internal/sysmetrics/sysmetrics.hpp"

#include <algorithm>

namespace torvane::sysmetrics {
namespace {

double clampPercent(double v) { return std::clamp(v, 0.0, 100.0); }

CPUSampler& processSampler() {
  static CPUSampler sampler;
  return sampler;
}

}  // namespace

double CPUSampler::sample(const std::optional<CPUTimes>& now) {
  if (!now) return 0;
  MutexLock lk(mu_);
  double percent = 0;
  double dTotal = now->total - prevTotal_;
  if (dTotal > 0) percent = clampPercent((now->busy - prevBusy_) / dTotal * 100.0);
  prevBusy_ = now->busy;
  prevTotal_ = now->total;
  return percent;
}

Snapshot Collect() {
  Snapshot s;
  s.MemPercent = platform::sysload::memoryPercent().value_or(0);
  s.CPUPercent = processSampler().sample(platform::sysload::cpuTimes());
  return s;
}

}  // namespace torvane::sysmetrics
