// The log of requests a read-only server refuses. Any local user may send them as fast as
// the socket carries them, so each user gets one line per interval; what was held back is
// told in one summary line per interval, so that a flood cannot push the real log out.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"

namespace torvane::ipc {

class RefusalLog {
 public:
  static constexpr Duration kInterval = std::chrono::minutes(1);

  RefusalLog(log::LoggerPtr logger, Clock& clock) : logger_(std::move(logger)), clock_(clock) {}

  // One refused request of `uid`; `method` as it may be logged.
  void refused(uint32_t uid, std::string_view method) EXCLUDES(mu_);
  // Writes the summaries of intervals that have ended.
  void flushEnded() EXCLUDES(mu_);
  // Writes every summary still held, ended or not (the server stops).
  void flushAll() EXCLUDES(mu_);

 private:
  struct window {
    TimePoint start, last;
    uint64_t suppressed = 0;
  };
  void summaryLocked(uint32_t uid, const window& w) const REQUIRES(mu_);

  const log::LoggerPtr logger_;
  Clock& clock_;
  Mutex mu_;
  std::map<uint32_t, window> windows_ GUARDED_BY(mu_);  // one per local user that was refused
};

}  // namespace torvane::ipc
