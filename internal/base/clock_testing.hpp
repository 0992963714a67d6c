// A clock for code that waits on the test's own thread, where nobody else could advance a
// FakeClock: every timer moves the FakeClock under it on by its duration at once and fires,
// so a pause returns at once with its time passed. The waits are kept for the test to read.
#pragma once

#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::testing {

class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(FakeClock& base) : base_(base) {}

  TimePoint now() const override { return base_.now(); }
  Timer newTimer(Duration d) override EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      waits_.push_back(d);
    }
    if (d > Duration::zero()) base_.advance(d);
    return base_.newTimer(Duration::zero());
  }
  Ticker newTicker(Duration d) override { return base_.newTicker(d); }
  FuncTimer afterFunc(Duration d, std::function<void()> fn) override { return base_.afterFunc(d, std::move(fn)); }

  std::vector<Duration> waits() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waits_;
  }

 private:
  FakeClock& base_;
  mutable Mutex mu_;
  std::vector<Duration> waits_ GUARDED_BY(mu_);
};

}  // namespace torvane::testing
