// The exit-node state of a Runtime: the policy's exit mode and gateways, the user's choice,
// the exit in use as the status shows it, the bookkeeping of automatic switches and the
// health counters of the exit peer.
//
// Its lock is a leaf: it may be taken while any of the Runtime's locks is held (the status
// lock mostly, so that a reader of both sees one change), and while it is held nothing else
// is locked, nothing is logged and no hook runs. The operation lock is the other way round:
// an exit-node handler holds it for its whole run, so it comes before every other lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"
#include "internal/failover/exit_failover.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

// (exit enabled, selected exit node id, automatic selection).
using PersistExitPrefsFunc = std::function<void(bool, const std::string&, bool)>;
// (from gateway id, to gateway id, reason).
using ExitFailoverFunc = std::function<void(const std::string&, const std::string&, const std::string&)>;

// Bookkeeping of automatic exit-node switches.
struct exitFailoverState {
  TimePoint lastSwitch{};
  int streak = 0;
  bool pinnedNotice = false;
  std::string notice;
  int64_t noticeAt = 0;  // Unix seconds
};

// Exit-node health counters of one engine run: the exit peer last sampled, its byte
// counters at that sample and how many suspicious samples came in a row.
struct exitHealthCounters {
  std::string peerKey;
  int64_t lastTx = 0;
  int64_t lastRx = 0;
  int strikes = 0;
};
using exitHealthState = exitHealthCounters;

// The policy's exit mode and the user's choice, read together.
struct exitSelection {
  std::string mode;
  bool enabled = false;
  std::string selectedID;
  bool selectionAuto = false;
};

class ExitState {
 public:
  ExitState() = default;
  ExitState(const ExitState&) = delete;
  ExitState& operator=(const ExitState&) = delete;

  exitSelection selection() const EXCLUDES(mu_);
  // The exit fields of the status record.
  void fillStatus(ipc::StatusResult& snap) const EXCLUDES(mu_);
  // The exit in use and its status, the policy's mode, the user's choice and the bookkeeping
  // of automatic switches, read in one step.
  void fillFailoverInputs(failover::exitFailoverInputs& in) const EXCLUDES(mu_);

  // ---- the policy ----
  // A configuration reload: its exit mode and exit gateways (by id).
  void notePolicy(std::string mode, std::map<std::string, api::PeerConfig> gateways) EXCLUDES(mu_);
  // What the first configuration of a connect run changed in the user's choice.
  struct connectAdoption {
    // The exit kept on when the policy went from required to optional; empty otherwise.
    std::string preservedExit;
    // Whether the account's stored choice was taken over.
    bool restored = false;
  };
  // The first configuration of a connect run. The exit in use is the one the status names;
  // the stored choice is taken over when the Runtime holds none.
  connectAdoption adoptPolicyOnConnect(std::string mode, std::map<std::string, api::PeerConfig> gateways,
                                       const exitSelection& stored) EXCLUDES(mu_);
  // An engine teardown: no policy is in force until the next configuration.
  void clearMode() EXCLUDES(mu_);
  // The account's session is forgotten: its mode, exit gateways and the exit's egress address.
  void forgetPolicy() EXCLUDES(mu_);
  // A new connect attempt: the exit gateways and health counters of the last run go.
  void forgetRun() EXCLUDES(mu_);

  // ---- the user's choice ----
  struct enableOutcome {
    exitSelection now;
    // Whether `pick` became the selection.
    bool picked = false;
  };
  // The user switched the exit on or off; switched on without a selection, `pick` (when
  // any) becomes it.
  enableOutcome setEnabled(bool enabled, const std::string& pick, bool pickIsAuto) EXCLUDES(mu_);
  // The user selected an exit (none: empty); returns whether the exit is enabled now.
  bool select(const std::string& id) EXCLUDES(mu_);
  // A sign-out: the choice is the account's.
  void forgetChoice() EXCLUDES(mu_);
  // The now-active account's stored choice.
  void restoreChoice(bool enabled, const std::string& selectedID) EXCLUDES(mu_);

  // ---- the exit in use, as the status shows it ----
  std::string nodeStatus() const EXCLUDES(mu_);
  void setNodeStatus(const std::string& s) EXCLUDES(mu_);
  // The status names no exit and calls it "disabled".
  void markDisabled() EXCLUDES(mu_);
  // The same, only when the status says an exit carries traffic; whether it did.
  bool clearCarryingTraffic() EXCLUDES(mu_);
  void markConnected(const std::string& id, const std::string& region, const std::string& egressIP) EXCLUDES(mu_);
  // The gateways went from the status: no exit is named (its egress address stays).
  void clearInUse() EXCLUDES(mu_);

  // ---- switch notice ----
  void setNotice(const std::string& notice, TimePoint at) EXCLUDES(mu_);
  void clearNotice() EXCLUDES(mu_);

  // ---- automatic switches ----
  // Marks the pinned exit's notice as given; false when it had been given already, so that
  // two samples racing give it once.
  bool claimPinnedNotice() EXCLUDES(mu_);
  // What an automatic switch leaves to be done once the lock is released.
  struct automaticSwitch {
    int streak = 0;
    bool enabled = false;
    PersistExitPrefsFunc persist;
    ExitFailoverFunc onFailover;
  };
  // Counts an automatic switch to target at now and makes target the automatic selection.
  automaticSwitch recordAutomaticSwitch(const std::string& target, TimePoint now) EXCLUDES(mu_);

  // ---- health ----
  // The counters of the last sample; null before the run's first one.
  std::shared_ptr<exitHealthCounters> health() const EXCLUDES(mu_);
  // Stores the counters of a sample unless they were replaced since `before` was read (a new
  // connect attempt reset them meanwhile), and the verdict's status when it changes `current`;
  // whether the status changed.
  bool recordHealth(const std::shared_ptr<exitHealthCounters>& before, const exitHealthState& next,
                    const std::string& verdict, const std::string& current) EXCLUDES(mu_);

  // ---- the exit-node handlers ----
  // One handler at a time; a request that finds another running is refused, not queued.
  bool tryBeginOperation() TRY_ACQUIRE(true, opMu_);
  void endOperation() RELEASE(opMu_);
  // Fixed: set once before the Runtime starts.
  void setHooks(PersistExitPrefsFunc persist, ExitFailoverFunc failover) EXCLUDES(mu_);
  PersistExitPrefsFunc persistHook() const EXCLUDES(mu_);
  ExitFailoverFunc failoverHook() const EXCLUDES(mu_);

 private:
  friend struct testing::RuntimeTestAccess;

  void markDisabledLocked() REQUIRES(mu_);

  Mutex opMu_ ACQUIRED_BEFORE(mu_);

  mutable Mutex mu_;
  std::string mode_ GUARDED_BY(mu_);
  bool enabled_ GUARDED_BY(mu_) = false;
  std::string selectedID_ GUARDED_BY(mu_);
  bool selectionAuto_ GUARDED_BY(mu_) = false;
  exitFailoverState failover_ GUARDED_BY(mu_);
  std::map<std::string, api::PeerConfig> gateways_ GUARDED_BY(mu_);
  std::shared_ptr<exitHealthCounters> health_ GUARDED_BY(mu_);
  // The exit that carries traffic: its id, region, status and egress address.
  std::string nodeID_ GUARDED_BY(mu_);
  std::string nodeRegion_ GUARDED_BY(mu_);
  std::string nodeStatus_ GUARDED_BY(mu_);
  std::string egressIP_ GUARDED_BY(mu_);
  PersistExitPrefsFunc persist_ GUARDED_BY(mu_);
  ExitFailoverFunc onFailover_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
