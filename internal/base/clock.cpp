#include "internal/base/clock.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/context.hpp"

namespace torvane {
namespace {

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

[[noreturn]] void badTickerPeriod() {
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
    queue_.emplace(*t->key, t);
    cv_.notify_all();
  }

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

TimePoint toTimePoint(Duration sinceEpoch) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(sinceEpoch));
}

// The real clock's queue, fired by one thread for the whole process.
class SystemQueue final : public TimerQueue {
 public:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Duration when = queue_.begin()->first.first;
      Duration now = lineNowLocked();
      if (when > now) {
        cv_.wait_until(lock, std::chrono::steady_clock::time_point(
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
        continue;
      }
      if (auto fn = fireFirstLocked(now)) {
        lock.unlock();
        fn();
        lock.lock();
      }
    }
  }

 protected:
  Duration lineNowLocked() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  TimePoint stampLocked() const override { return std::chrono::system_clock::now(); }
};

class SystemClock final : public Clock {
 public:
  SystemClock() : queue_(std::make_shared<SystemQueue>()) {
    std::thread([q = queue_] { q->run(); }).detach();
  }

  TimePoint now() const override { return std::chrono::system_clock::now(); }
  Timer newTimer(Duration d) override { return Timer(queue_->schedule<Timer::State>(Kind::timer, d)); }
  Ticker newTicker(Duration d) override {
    if (d <= Duration::zero()) badTickerPeriod();
    return Ticker(queue_->schedule<Ticker::State>(Kind::ticker, d, d));
  }
  FuncTimer afterFunc(Duration d, std::function<void()> fn) override {
    return FuncTimer(queue_->schedule<FuncTimer::State>(Kind::func, d, {}, std::move(fn)));
  }

 private:
  std::shared_ptr<SystemQueue> queue_;
};

}  // namespace

struct Timer::State : TimerCore {
  using TimerCore::TimerCore;
};
struct Ticker::State : TimerCore {
  using TimerCore::TimerCore;
};
struct FuncTimer::State : TimerCore {
  using TimerCore::TimerCore;
};

Chan<TimePoint> Timer::c() const { return s_->ch; }

bool Timer::stop() {
  auto q = s_->queue.lock();
  if (!q) return false;
  std::lock_guard lock(q->mutex());
  return q->disarmLocked(*s_);
}

bool Timer::reset(Duration d) {
  auto q = s_->queue.lock();
  if (!q) return false;
  std::lock_guard lock(q->mutex());
  bool wasPending = q->disarmLocked(*s_);
  q->armLocked(s_, d);
  return wasPending;
}

Chan<TimePoint> Ticker::c() const { return s_->ch; }

void Ticker::stop() {
  if (auto q = s_->queue.lock()) {
    std::lock_guard lock(q->mutex());
    q->disarmLocked(*s_);
  }
}

void Ticker::reset(Duration d) {
  if (d <= Duration::zero()) badTickerPeriod();
  if (auto q = s_->queue.lock()) {
    std::lock_guard lock(q->mutex());
    q->disarmLocked(*s_);
    s_->period = d;
    q->armLocked(s_, d);
  }
}

bool FuncTimer::stop() {
  auto q = s_->queue.lock();
  if (!q) return false;
  std::lock_guard lock(q->mutex());
  return q->disarmLocked(*s_);
}

Status Clock::sleep(const Context& ctx, Duration d) {
  if (auto st = ctx.check(); !st) return st;
  if (d <= Duration::zero()) return ok();
  Timer timer = newTimer(d);
  Select sel;
  sel.recv<TimePoint>(timer.c(), nullptr);
  sel.done(ctx, nullptr);
  if (sel.wait() == size_t{0}) return ok();
  timer.stop();
  return ctx.check();
}

Clock& systemClock() {
  // Never destroyed: timers may be armed and fired until the very end of the process.
  static SystemClock* instance = new SystemClock();
  return *instance;
}

struct FakeClock::Impl final : TimerQueue {
  explicit Impl(TimePoint start) : now(start) {}

  TimePoint nowLocked() const { return now; }

  void advanceTo(TimePoint target) {
    std::unique_lock lock(mu_);
    while (!queue_.empty() && queue_.begin()->first.first <= target.time_since_epoch()) {
      now = std::max(now, toTimePoint(queue_.begin()->first.first));
      if (auto fn = fireFirstLocked(lineNowLocked())) {
        lock.unlock();
        fn();
        lock.lock();
      }
    }
    now = std::max(now, target);
  }

  size_t pendingLocked() const { return queue_.size(); }

  // Tests call this with no way to report failure, and code that never arms its timer
  // would leave them hanging: after a limit far beyond any real wait the process ends with
  // a message instead.
  void blockUntilPending(size_t n) const {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kBlockLimit, [&] { return queue_.size() >= n; })) return;
    std::fprintf(stderr, "FakeClock: %zu timers pending after %llds, waited for %zu\n", queue_.size(),
                 static_cast<long long>(kBlockLimit.count()), n);
    std::abort();
  }
  static constexpr std::chrono::seconds kBlockLimit{60};

  void clear() {
    std::lock_guard lock(mu_);
    for (auto& [key, t] : queue_) t->key.reset();
    queue_.clear();
  }

  TimePoint now;

 protected:
  Duration lineNowLocked() const override { return now.time_since_epoch(); }
  TimePoint stampLocked() const override { return now; }
};

FakeClock::FakeClock(TimePoint start) : impl_(std::make_shared<Impl>(start)) {}

FakeClock::~FakeClock() { impl_->clear(); }

TimePoint FakeClock::now() const {
  std::lock_guard lock(impl_->mutex());
  return impl_->nowLocked();
}

Timer FakeClock::newTimer(Duration d) { return Timer(impl_->schedule<Timer::State>(Kind::timer, d)); }

Ticker FakeClock::newTicker(Duration d) {
  if (d <= Duration::zero()) badTickerPeriod();
  return Ticker(impl_->schedule<Ticker::State>(Kind::ticker, d, d));
}

FuncTimer FakeClock::afterFunc(Duration d, std::function<void()> fn) {
  return FuncTimer(impl_->schedule<FuncTimer::State>(Kind::func, d, {}, std::move(fn)));
}

void FakeClock::advance(Duration d) { impl_->advanceTo(now() + d); }

void FakeClock::set(TimePoint t) { impl_->advanceTo(t); }

size_t FakeClock::pending() const {
  std::lock_guard lock(impl_->mutex());
  return impl_->pendingLocked();
}

void FakeClock::blockUntilPending(size_t n) const { impl_->blockUntilPending(n); }

}  // namespace torvane
