// The timer queue behind both clocks: the real one (clock.cpp) and the tests' FakeClock
// (clock_fake.cpp, in the kit's test-only library). Private to the kit.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"

namespace torvane {
namespace clockqueue {

enum class Kind { timer, ticker, func };

class TimerQueue;

// What a Timer, Ticker or FuncTimer handle shares with the queue that fires it. The mutable
// fields are guarded by the queue's mutex.
struct TimerCore {
  TimerCore(Kind k, std::weak_ptr<TimerQueue> q) : kind(k), queue(std::move(q)) {}

  const Kind kind;
  const std::weak_ptr<TimerQueue> queue;  // empty once the clock is gone: nothing fires then
  const Chan<TimePoint> ch{1};            // timers and tickers
  std::function<void()> fn;               // afterFunc
  Duration period{};                      // tickers
  // Position in the queue while armed: (when, tie-break in arming order).
  std::optional<std::pair<Duration, uint64_t>> key;
};

// The delay to a new ticker's first tick at `now` on the time line: its period, stretched
// for a period of whole seconds to end on a whole second, where the other such tickers fire.
inline Duration firstTickDelay(Duration period, Duration now) {
  constexpr Duration kSecond = std::chrono::seconds(1);
  if (period % kSecond != Duration::zero()) return period;
  const Duration rest = (now + period) % kSecond;
  return rest == Duration::zero() ? period : period + (kSecond - rest);
}

[[noreturn]] inline void badTickerPeriod() {
  std::fputs("torvane: non-positive interval for ticker\n", stderr);
  std::abort();
}

// Armed timers in deadline order, for one clock. Times are positions on the clock's own time
// line: wall time for the fake clock, steady time for the real one (so that a wall-clock
// jump neither fires nor stalls timers).
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  virtual ~TimerQueue() = default;

  template <class S>
  std::shared_ptr<S> schedule(Kind kind, Duration d, Duration period = {}, std::function<void()> fn = {}) {
    auto s = std::make_shared<S>(kind, weak_from_this());
    s->period = period;
    s->fn = std::move(fn);
    std::lock_guard lock(mu_);
    armLocked(s, d);
    return s;
  }

  // Arms t to fire after d. A timer already due fires at once: its send never blocks.
  void armLocked(const std::shared_ptr<TimerCore>& t, Duration d) {
    if (t->kind == Kind::timer && d <= Duration::zero()) {
      t->ch.trySend(stampLocked());
      return;
    }
    armAtLocked(t, lineNowLocked() + d);
  }

  // True when t was armed.
  bool disarmLocked(TimerCore& t) {
    if (!t.key) return false;
    queue_.erase(*t.key);
    t.key.reset();
    return true;
  }

  std::mutex& mutex() const { return mu_; }

 protected:
  virtual Duration lineNowLocked() const = 0;
  // The time a firing timer sends.
  virtual TimePoint stampLocked() const = 0;

  void armAtLocked(const std::shared_ptr<TimerCore>& t, Duration when) {
    t->key = std::pair{when, nextSeq_++};
    auto at = queue_.emplace(*t->key, t).first;
    if (at == queue_.begin() || wakeOnEveryArmLocked()) cv_.notify_all();
  }

  // Whether a timer armed behind the earliest one wakes the queue's waiters too. The real
  // clock's firing thread waits only for the earliest timer: woken for a later one it would
  // find nothing due and sleep again. The fake clock's tests wait for the number pending.
  virtual bool wakeOnEveryArmLocked() const { return false; }

  // Fires the earliest timer, re-arming a ticker at its next tick after `lineNow` (ticks
  // already missed are dropped). Returns the afterFunc callback to run once unlocked.
  // Channel sends happen under mu_, so that stop() == false means the time is already in
  // the channel; that is safe because a channel never calls into a clock.
  std::function<void()> fireFirstLocked(Duration lineNow) {
    auto first = queue_.begin();
    Duration when = first->first.first;
    std::shared_ptr<TimerCore> t = std::move(first->second);
    queue_.erase(first);
    t->key.reset();
    switch (t->kind) {
      case Kind::timer:
        t->ch.trySend(stampLocked());
        return {};
      case Kind::ticker: {
        Duration next = when + t->period;
        if (next <= lineNow) next += t->period * ((lineNow - next) / t->period + 1);
        armAtLocked(t, next);
        t->ch.trySend(stampLocked());
        return {};
      }
      case Kind::func:
        return std::exchange(t->fn, nullptr);
    }
    return {};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<Duration, uint64_t>, std::shared_ptr<TimerCore>> queue_;

 private:
  uint64_t nextSeq_ = 0;
};

inline TimePoint toTimePoint(Duration sinceEpoch) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(sinceEpoch));
}

}  // namespace clockqueue

struct Timer::State : clockqueue::TimerCore {
  using TimerCore::TimerCore;
};
struct Ticker::State : clockqueue::TimerCore {
  using TimerCore::TimerCore;
};
struct FuncTimer::State : clockqueue::TimerCore {
  using TimerCore::TimerCore;
};

}  // namespace torvane
