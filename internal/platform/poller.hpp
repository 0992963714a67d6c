// Readiness waiting for event loops: many descriptors in one wait, each reported by a token
// its owner chose, and a wake-up that other threads use to end a wait early. A loop is the
// only thread that calls add/remove/wait; wake() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::platform {

class Poller {
 public:
  // Of one wait: how many tokens were written, and whether a wake() ended it.
  struct Ready {
    size_t n = 0;
    bool woken = false;
  };

  static Result<Poller> make();

  // Reports `token` whenever h has something to read. `exclusive`: when several pollers
  // watch the same descriptor, one readiness wakes one of them rather than all.
  Status add(SysHandle h, uint64_t token, bool exclusive = false);
  // Call before the descriptor closes: on Windows a closed socket's number may soon name
  // another socket, which the poller would then report under the old token.
  void remove(SysHandle h);
  // Waits until a watched descriptor is readable, wake() is called or `timeout` passes
  // (none: no limit). The tokens of the ready descriptors go to `out`; a signal that
  // interrupts the wait reports nothing ready.
  Result<Ready> wait(std::span<uint64_t> out, std::optional<std::chrono::milliseconds> timeout);
  // Ends the current or the next wait; several wakes before that wait count as one.
  void wake();

 private:
#ifdef _WIN32
  // Windows has no readiness set to register with: the watched sockets live here, and the
  // system is asked about all of them at each wait.
  struct State;
  explicit Poller(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
#else
  Poller(Fd set, Fd wake) : set_(std::move(set)), wake_(std::move(wake)) {}

  Fd set_, wake_;
#endif
};

// Fills buf from the system's source of secure random bytes; false when it fails.
bool fillRandom(std::span<uint8_t> buf);

}  // namespace torvane::platform
