#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/clock.hpp"
#include "internal/base/clock_queue.hpp"

namespace torvane {

using clockqueue::Kind;
using clockqueue::TimerQueue;
using clockqueue::badTickerPeriod;
using clockqueue::toTimePoint;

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
  bool wakeOnEveryArmLocked() const override { return true; }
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
