#include "internal/base/clock.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/clock_queue.hpp"
#include "internal/base/context.hpp"
#include "internal/base/task.hpp"

namespace torvane {
namespace {

using clockqueue::Kind;
using clockqueue::TimerQueue;
using clockqueue::badTickerPeriod;

Duration lineNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

// The real clock's queue, fired by one thread for the whole process.
class SystemQueue final : public TimerQueue {
 public:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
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

  // Ends run(); timers armed afterwards never fire.
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 protected:
  Duration lineNowLocked() const override { return lineNow(); }
  TimePoint stampLocked() const override { return std::chrono::system_clock::now(); }

 private:
  bool stopping_ = false;  // guarded by mu_
};

class SystemClock final : public Clock {
 public:
  SystemClock() : queue_(std::make_shared<SystemQueue>()) {}
  const std::shared_ptr<SystemQueue>& queue() const { return queue_; }

  TimePoint now() const override { return std::chrono::system_clock::now(); }
  Timer newTimer(Duration d) override { return Timer(queue_->schedule<Timer::State>(Kind::timer, d)); }
  // A ticker of whole seconds first fires on a whole second of the steady clock, so the
  // tickers that run side by side (the session loop's 1 s ones, the network monitor's 2 s
  // one) fire in one wake-up of the timer thread rather than one each, a few milliseconds
  // apart. The period is unchanged; only the first tick may come up to a second later.
  Ticker newTicker(Duration d) override {
    if (d <= Duration::zero()) badTickerPeriod();
    return Ticker(queue_->schedule<Ticker::State>(Kind::ticker, clockqueue::firstTickDelay(d, lineNow()), d));
  }
  FuncTimer afterFunc(Duration d, std::function<void()> fn) override {
    return FuncTimer(queue_->schedule<FuncTimer::State>(Kind::func, d, {}, std::move(fn)));
  }

 private:
  std::shared_ptr<SystemQueue> queue_;
};

}  // namespace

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

Duration roundToSecond(Duration d) {
  const Duration half = std::chrono::milliseconds(500);
  if (d < Duration::zero()) return -roundToSecond(-d);
  return std::chrono::duration_cast<Duration>(std::chrono::floor<std::chrono::seconds>(d + half));
}

Clock& systemClock() {
  // Never destroyed: objects of any lifetime keep references to it and its timers.
  static SystemClock* instance = new SystemClock();
  // The one thread that fires its timers, joined when the statics are destroyed (before the
  // ones built earlier); timers no longer fire after that, only the process's end follows.
  static ProcessThread firing([q = instance->queue()] { q->run(); }, [q = instance->queue()] { q->stop(); });
  return *instance;
}

}  // namespace torvane
