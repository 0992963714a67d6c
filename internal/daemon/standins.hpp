// Stand-ins for the services whose subsystems are not built yet. Each does the least its
// interface allows and says so in its name: nothing is steered, guarded, blocked, decided or
// collected, and an operation that would claim an effect fails with ErrNotBuilt rather than
// reporting success. Their subsystems replace the constructors that return them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/clock.hpp"
#include "internal/daemon/engine_seam.hpp"
#include "internal/daemon/services_farway.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

inline const Error ErrNotBuilt{"not part of this build"};

// ---- Farway ----

// A controller that never has a tunnel: Up fails, everything else succeeds doing nothing, as
// the real controller does while no tunnel is up.
class InertFarwayController final : public TunnelController {
 public:
  Status Up(const Context& ctx) override;
  Status Down(const Context&) override { return ok(); }
  Status EnsureRoutes(const Context&) override { return ok(); }
  Status Reconnect(const Context&) override { return ok(); }
  Status ReconcileDefaultRoute(const Context&, bool) override { return ok(); }
  void DropDefaultRouteIfStale() override {}
};

}  // namespace torvane::daemon
