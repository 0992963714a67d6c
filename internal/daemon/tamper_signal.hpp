// How the Runtime tells the service host whether tamper protection is on. A slot that always
// holds the newest value: publishing never waits, and a value published before the previous
// one was taken replaces it. The host may miss an intermediate value but never the last one,
// so a quick on-then-off cannot leave the service refusing its stop control.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"

namespace torvane::daemon {

class TamperSignal {
 public:
  // Replaces any value not yet taken; never waits, also when nobody reads (console mode).
  void publish(bool on);

  // The newest value not yet taken; nullopt when there is none.
  std::optional<bool> take();

  // Holds a token whenever a value may be waiting (for a Select beside other sources).
  Chan<std::monostate> ready() const { return ready_; }

  // Waits for a value not yet taken; ctx's error when ctx ends first.
  Result<bool> next(const Context& ctx);

  // Also hands every published value to `relay`, called outside the slot's lock (used to
  // feed a host that keeps its own slot). Set it before the daemon runs.
  void setRelay(std::function<void(bool)> relay);

 private:
  std::mutex mu_;
  std::optional<bool> value_;
  std::function<void(bool)> relay_;
  Chan<std::monostate> ready_{1};
};

}  // namespace torvane::daemon
