// Cancellation and deadlines, Go's context.Context: a tree of contexts where cancelling a
// parent cancels every child. Handles are cheap to copy; every copy is the same context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <cstdint>
#include <variant>
#include <utility>

#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane {

// Go's texts, so that errors read the same in every log and status line.
inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();

  // Closed when the context ends (cancelled, deadline passed, or its parent ended).
  Chan<std::monostate> done() const;
  bool isDone() const;
  // nullopt while live; ErrCanceled or ErrDeadlineExceeded (the very sentinels) once ended.
  std::optional<Error> err() const;
  // err() as a Status, for `if (auto st = ctx.check(); !st) return st;`.
  Status check() const;
  std::optional<TimePoint> deadline() const;

  // Blocks until the context ends, or at most d; true when it ended.
  bool waitFor(Duration d) const;
  void wait() const;

  // False only for background(), which never ends.
  bool canEnd() const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// A child that ends when cancel is called or the parent ends. Calling cancel more than once
// is harmless; a child's cancel never affects its parent.
std::pair<Context, CancelFunc> withCancel(const Context& parent);
// A child that also ends at the deadline (with ErrDeadlineExceeded), measured on `clock`.
std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = systemClock());
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = systemClock());

// Runs fn once when ctx ends (at once, on this thread, when it already has), unless the
// registration goes first; e.g. to abort a blocking call. A registration that goes while fn
// runs on another thread waits for fn to return, so fn may use whatever the registration's
// owner holds. This takes the place of std::stop_callback, whose wait for a running callback
// can miss its wake-up and block for ever in the MinGW standard library.
class StopCallback {
 public:
  StopCallback(const Context& ctx, std::function<void()> fn);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<Context::State> s_;
  uint64_t id_ = 0;  // 0 when nothing is registered
};

// Cancels a context when it goes out of scope (Go's `defer cancel()`).
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace torvane
