// The connection engine's operations that the Runtime core calls at start-up, in its sampler
// and at shutdown: starting and tearing down the engine, and the per-tick exit-node
// evaluations. NewEngine gives the Runtime's own engine (engine.cpp); tests give a fake.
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
