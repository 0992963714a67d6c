// A replaceable function that other threads call: set and read under a lock of its own, and
// always called after that lock is released, so the function may replace itself (or take
// any other lock) without deadlocking against a concurrent set.
//
//   FuncSlot<void(const std::string&)> onChange;
//   onChange.set([](const std::string& v) { ... });
//   onChange.fire("new");            // false when no function is set
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/mutex.hpp"

namespace torvane {

template <class Sig>
class FuncSlot;

template <class R, class... Args>
class FuncSlot<R(Args...)> {
 public:
  using Func = std::function<R(Args...)>;

  // An empty fn clears the slot.
  void set(Func fn) EXCLUDES(mu_) {
    Func old;
    {
      MutexLock lock(mu_);
      old = std::exchange(fn_, std::move(fn));
    }
    // The old function's captures are destroyed outside the lock as well.
  }

  // A copy of the function, empty when none is set.
  Func get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fn_;
  }

  // Calls the function with args when one is set: true (void) or its answer; false or nullopt
  // when the slot is empty.
  template <class... A>
  auto fire(A&&... args) const EXCLUDES(mu_) {
    Func fn = get();
    if constexpr (std::is_void_v<R>) {
      if (!fn) return false;
      fn(std::forward<A>(args)...);
      return true;
    } else {
      if (!fn) return std::optional<R>();
      return std::optional<R>(fn(std::forward<A>(args)...));
    }
  }

 private:
  mutable Mutex mu_;
  Func fn_ GUARDED_BY(mu_);
};

}  // namespace torvane
