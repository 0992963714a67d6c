// Device posture on the agent's side: the collections of this machine's checks that the status,
// the heartbeat and the configuration fetch carry, and the control plane's verdict on them (a
// warning shown to the user, or a block that stops the engine and refuses automatic starts
// until the user connects again). It owns the posture manager and the status record's posture
// part (posture_state.hpp, an innermost lock); the status board reads that part through
// fillStatus and writes it together with last_error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/daemon/posture_state.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class StatusBoard;

// How often the posture task collects.
inline constexpr Duration kPostureInterval = std::chrono::seconds(60);
// A posture collection older than this is stale: it no longer makes the device compliant.
inline constexpr Duration kPostureMaxAge = std::chrono::seconds(120);
// A collection this recent is what the configuration fetch sends instead of collecting
// again: as current as a new one, whose probes may answer seconds before the fetch. It is
// the one at start when the agent connects at start, which ends before the fetch.
inline constexpr Duration kConnectPostureReuse = std::chrono::seconds(2);

// The heartbeat's form of a posture collection; absent for an absent one.
std::shared_ptr<api::PostureSnapshot> apiPostureSnapshot(const PostureSnapshot* snap);

class PostureEnforcement {
 public:
  struct Deps {
    Clock& clock;
    log::LoggerPtr logger;
    // Absent: no collection, and denials count only the control plane's checks.
    std::shared_ptr<PostureManager> manager;
    // Where a denial and the last_error that goes with it are written in one step. Only
    // kept here: the board may be built after this component.
    StatusBoard& board;
    // Stops a running engine from inside its own task (a block arrives on its heartbeat);
    // whether one was running.
    std::function<bool()> stopEngineIfRunning;
  };
  explicit PostureEnforcement(Deps deps);
  PostureEnforcement(const PostureEnforcement&) = delete;
  PostureEnforcement& operator=(const PostureEnforcement&) = delete;

  PostureState& state() { return state_; }

  // The posture task: a collection at once, then one every kPostureInterval until ctx ends.
  void runPostureTask(const Context& ctx);
  // The heartbeat's collection: the last one unless stale, copied into the status.
  std::shared_ptr<api::PostureSnapshot> heartbeatPostureSnapshot(const Context& ctx);
  // The collection a configuration fetch sends.
  std::shared_ptr<api::PostureSnapshot> collectConfigPosture(const Context& ctx);

  // A heartbeat's verdict (see posture_enforcement.cpp).
  void handlePostureEnforcement(const api::HeartbeatResponse& resp);
  // A configuration's admission verdict; true when it denies the device (the run or the
  // reload then ends the engine).
  bool applyConfigAdmission(const api::ConfigResponse* cfg);
  // The user's connect lifts a block; a warning stays.
  void clearPostureViolationForUserRetry();
  // A posture verdict refuses access: no automatic start until the user retries.
  bool postureAccessBlocked() const { return state_.accessBlocked(); }

 private:
  friend struct testing::RuntimeTestAccess;

  void collectPosture(const Context& ctx);
  void applyPostureSnapshot(const PostureSnapshot* snap);
  void recordPosturePolicyEnabled(std::optional<bool> enabled);
  void markPostureVerdictApplied();
  std::vector<ipc::PostureCheckResult> buildPostureDenialChecks(const std::vector<api::PostureViolation>& v);
  void setPostureAccessDenied(const std::string& reason, const std::string& title, bool compliant,
                              std::vector<ipc::PostureCheckResult> failed);
  void applyPostureWarn(bool compliant, const std::vector<api::PostureViolation>& violations,
                        const std::string& action);
  // Lifts a posture denial; with keepBlocking a standing block stays (answers false then).
  bool clearPostureEnforcement(bool compliant, bool keepBlocking);
  std::shared_ptr<const PostureSnapshot> lastPostureSnapshot() const;

  Clock& clock_;
  const log::LoggerPtr logger_;
  // Not const only so that a test can take it away.
  std::shared_ptr<PostureManager> manager_;
  StatusBoard& board_;
  const std::function<bool()> stopEngineIfRunning_;
  PostureState state_;
};

}  // namespace torvane::daemon
