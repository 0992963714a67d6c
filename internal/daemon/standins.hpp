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

// ---- host policy services ----

// Every collection is the same: no checks and a trust score of 0, stamped with the time it
// was asked for, so the device never counts as compliant on local posture alone.
class FixedPostureManager final : public PostureManager {
 public:
  explicit FixedPostureManager(Clock& clock = systemClock()) : clock_(clock) {}
  std::shared_ptr<const PostureSnapshot> CollectSnapshot(const Context& ctx) override;
  std::shared_ptr<const PostureSnapshot> GetLastSnapshot() override;
  std::shared_ptr<const PostureSnapshot> CollectSnapshotIfStale(const Context& ctx, Duration maxAge) override;

 private:
  Clock& clock_;
  Mutex mu_;
  std::shared_ptr<const PostureSnapshot> last_ GUARDED_BY(mu_);
};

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

// ---- path resilience ----

// Never sends a punch datagram.
class InertPunchManager final : public punchManager {
 public:
  void SetManager(std::shared_ptr<wg::Manager>) override {}
  void ResetSession() override {}
  void UpdatePeers(const std::vector<api::PeerConfig>&) override {}
  void PunchAll() override {}
  void PunchUnreachable(const std::set<std::string>&) override {}
  std::vector<api::PunchStat> CollectAndResetStats() override { return {}; }
};

// Pins no source address: the system chooses.
class UnpinnedEgressPin final : public EgressPin {
 public:
  std::string SourceFor(const std::string&) override { return ""; }
  void Reset() override {}
};

// Accepts every endpoint as it is observed.
class UndampedEndpointDampener final : public endpointDampener {
 public:
  endpointDecision observe(const std::string& endpoint, TimePoint now) override;
  std::string current() override;
  void reset() override;

 private:
  Mutex mu_;
  std::string current_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
