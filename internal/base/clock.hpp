// Time for the agent: the wall clock, durations, timers and tickers, behind an interface
// so that tests drive a FakeClock and a 15-minute hold runs in microseconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/chan.hpp"

namespace torvane {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

class Context;
class Clock;

// A one-shot timer (Go's time.Timer): when it fires, its time is offered to c() without
// waiting (capacity 1). stop() and reset() report whether the timer was still pending.
class Timer {
 public:
  Chan<TimePoint> c() const;
  bool stop();
  bool reset(Duration d);

  struct State;  // shared with the clock that drives it
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// A periodic ticker (Go's time.Ticker): ticks nobody took are dropped, never queued.
class Ticker {
 public:
  Chan<TimePoint> c() const;
  void stop();
  void reset(Duration d);

  struct State;
  explicit Ticker(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

// A callback scheduled with afterFunc; stop() reports whether it was cancelled before running.
class FuncTimer {
 public:
  bool stop();

  struct State;
  explicit FuncTimer(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual Timer newTimer(Duration d) = 0;
  virtual Ticker newTicker(Duration d) = 0;  // d must be positive
  // Runs fn on a clock thread after d; fn must not block for long.
  virtual FuncTimer afterFunc(Duration d, std::function<void()> fn) = 0;

  Duration since(TimePoint t) const { return now() - t; }
  Duration until(TimePoint t) const { return t - now(); }
  // Sleeps for d, or until ctx ends: then returns ctx's error.
  Status sleep(const Context& ctx, Duration d);
};

// The process's real clock.
Clock& systemClock();

// A duration rounded to whole seconds, halves away from zero (as log lines show it).
Duration roundToSecond(Duration d);

// A clock that moves only when told, for tests (defined in the kit's test-only library,
// torvane_base_fakes). Timers whose time has come fire in time order during
// advance(), each seeing now() equal to its own deadline; afterFunc callbacks run on the
// advancing thread. A timer set for now or earlier fires at once; such an afterFunc waits
// for the next advance() or set() (advance(0s) will do).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(24 * 365 * 56));
  ~FakeClock() override;

  TimePoint now() const override;
  Timer newTimer(Duration d) override;
  Ticker newTicker(Duration d) override;
  FuncTimer afterFunc(Duration d, std::function<void()> fn) override;

  void advance(Duration d);
  void set(TimePoint t);  // moves forward only; earlier times are ignored
  // Timers, tickers and afterFuncs still pending.
  size_t pending() const;
  // Blocks until at least n timers are pending: lets a test wait until the code under test
  // has armed its timer before advancing.
  void blockUntilPending(size_t n) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace torvane
