// The connection engine's operations that the Runtime core calls but that this build does not
// have yet: starting and tearing down the engine, and the per-tick exit-node evaluations of
// the sampler. Until the engine is built the Runtime holds the IdleEngine of standins.hpp.
#pragma once

#include <memory>

#include "internal/base/clock.hpp"

namespace torvane::daemon {

class Runtime;

class Engine {
 public:
  virtual ~Engine() = default;
  // Starts an engine run without any policy check (start-up auto-connect).
  virtual void StartEngine() = 0;
  // The one fixed engine teardown: status, DNS, web proxy, guards, kill switch, the
  // engine's context and the WireGuard device (at most 5 s).
  virtual void stopEngineInternal() = 0;
  // The sampler's exit-node health evaluation, then the automatic exit-node failover.
  virtual void evaluateExitHealth() = 0;
  virtual void evaluateExitFailover(TimePoint now) = 0;
};

// The engine of a Runtime; NewRuntime calls it once the Runtime exists.
std::shared_ptr<Engine> NewEngine(Runtime& rt);

}  // namespace torvane::daemon
