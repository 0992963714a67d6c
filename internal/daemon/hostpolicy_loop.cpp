// The engine stop that a heartbeat's answer or a posture verdict may ask for.
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

// Called from the engine task itself (a command, a posture verdict, a denied admission), so
// it takes no engine-transition lock: a transition that holds it may be waiting for this very
// task to end.
bool Runtime::stopEngineIfRunning() {
  if (!board_.engineRunning()) return false;
  engine->stopEngineInternal();
  return true;
}

}  // namespace torvane::daemon
