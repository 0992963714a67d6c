#include "internal/ipc/refusal_log.hpp"

namespace torvane::ipc {

namespace {
constexpr std::string_view kRefusedLine = "read-only IPC rejected write method";
constexpr std::string_view kSummaryLine = "read-only IPC rejected more write methods";
}  // namespace

// Written under the lock, so that a user's summary and the line of its next interval keep
// their order; the logger takes no lock of ours.
void RefusalLog::summaryLocked(uint32_t uid, const window& w) const {
  if (w.suppressed == 0) return;
  logger_->warn(kSummaryLine, {{"uid", uid}, {"count", w.suppressed}, {"within", w.last - w.start}});
}

void RefusalLog::refused(uint32_t uid, std::string_view method) {
  TimePoint now = clock_.now();
  MutexLock lock(mu_);
  auto [it, fresh] = windows_.try_emplace(uid, window{now, now, 0});
  if (!fresh && now - it->second.start < kInterval) {
    it->second.suppressed++;
    it->second.last = now;
    return;
  }
  if (!fresh) {
    summaryLocked(uid, it->second);
    it->second = window{now, now, 0};
  }
  logger_->warn(kRefusedLine, {{"method", method}, {"uid", uid}});
}

void RefusalLog::flushEnded() {
  TimePoint now = clock_.now();
  MutexLock lock(mu_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kInterval) {
      ++it;
      continue;
    }
    summaryLocked(it->first, it->second);
    it = windows_.erase(it);
  }
}

void RefusalLog::flushAll() {
  MutexLock lock(mu_);
  for (const auto& [uid, w] : windows_) summaryLocked(uid, w);
  windows_.clear();
}

}  // namespace torvane::ipc
