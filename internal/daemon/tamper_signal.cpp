#include "internal/daemon/tamper_signal.hpp"

#include <utility>

namespace torvane::daemon {

void TamperSignal::publish(bool on) {
  std::function<void(bool)> relay;
  {
    std::lock_guard lock(mu_);
    value_ = on;
    relay = relay_;
  }
  ready_.trySend(std::monostate{});  // a wake-up already pending covers this value too
  if (relay) relay(on);
}

std::optional<bool> TamperSignal::take() {
  std::lock_guard lock(mu_);
  return std::exchange(value_, std::nullopt);
}

Result<bool> TamperSignal::next(const Context& ctx) {
  for (;;) {
    if (auto v = take()) return *v;
    auto woke = ready_.recv(ctx);
    if (!woke) return fail(woke.error());
  }
}

void TamperSignal::setRelay(std::function<void(bool)> relay) {
  std::lock_guard lock(mu_);
  relay_ = std::move(relay);
}

}  // namespace torvane::daemon
