// How the Runtime's components reach the Runtime and one another: the dependency record of
// each component that needs more than its own state, built from the Runtime being made.
// Each call runs in the Runtime's constructor, before the components named in the record's
// functions exist; the functions are called only once the Runtime is built.
#pragma once

#include <memory>

#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

struct RuntimeWiring {
  static ExitRouting::Deps exitRouting(Runtime& rt);
  static PathHealth::Deps pathHealth(Runtime& rt);
  static ConnectionVerifier::Deps verifier(Runtime& rt, std::shared_ptr<KillSwitch> killSwitch);
  static DevicePolicyEnforcer::Deps devicePolicy(Runtime& rt, std::shared_ptr<KillSwitch> killSwitch);
  static NetworkRecovery::Deps recovery(Runtime& rt);
};

}  // namespace torvane::daemon
