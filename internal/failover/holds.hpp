// Small rules shared by the supervisor's files.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/failover/supervisor.hpp"

namespace torvane::failover::detail {

// "healthy" 0, "degraded" 1, anything else 2: lower is better.
inline int statusRank(std::string_view s) {
  if (s == kHealthy) return 0;
  if (s == kDegraded) return 1;
  return 2;
}

inline bool isZero(TimePoint t) { return t == TimePoint{}; }

// The time stored under key; zero when none.
template <class M>
TimePoint timeOr0(const M& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? TimePoint{} : it->second;
}

// base for n ≤ 1, then factor times longer per further step, never above cap.
inline Duration growingHold(int64_t n, Duration base, int factor, Duration cap) {
  Duration d = base;
  for (int64_t i = 1; i < n && d < cap; ++i) d *= factor;
  return std::min(d, cap);
}

}  // namespace torvane::failover::detail
