// The console's interrupt (Ctrl-C) and termination requests, delivered as values on a
// channel (Go's signal.Notify). On this machine they are SIGINT and SIGTERM. One
// subscription at a time per process; while it lives, the signals no longer end the process.
#pragma once

#include <memory>

#include "internal/base/chan.hpp"
#include "internal/base/error.hpp"

namespace torvane::platform {

enum class ConsoleSignal { Interrupt, Terminate };

class ConsoleSignals {
 public:
  virtual ~ConsoleSignals() = default;  // ends delivery and restores the previous handling
};

// Each signal is offered to `out` without waiting; one arriving while `out` is full is
// dropped. Fails when another subscription is active.
Result<std::unique_ptr<ConsoleSignals>> notifyConsoleSignals(Chan<ConsoleSignal> out);

}  // namespace torvane::platform
