// A slot that always holds the newest value offered to it. Writers never wait; a reader is
// woken through ready() and takes the value. A value offered before the previous one was
// taken replaces it, so the reader can miss intermediate values but never the last one (a
// queue of capacity 1 that drops the newest value would lose a quick on-then-off).
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"

namespace torvane {

template <class T>
class LatestValue {
 public:
  void offer(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    ready_.trySend(std::monostate{});  // a wake-up already pending covers this value too
  }

  // The newest value not yet taken; nullopt when there is none (or after a spurious wake-up).
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

  // Has a token whenever a value may be waiting (for a Select beside other sources).
  Chan<std::monostate> ready() const { return ready_; }

  // Waits for a value not yet taken; ctx's error when ctx ends first.
  Result<T> next(const Context& ctx) {
    for (;;) {
      if (auto v = take()) return std::move(*v);
      auto woke = ready_.recv(ctx);
      if (!woke) return fail(woke.error());
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  Chan<std::monostate> ready_{1};
};

}  // namespace torvane
