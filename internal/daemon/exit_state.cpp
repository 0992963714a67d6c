#include "internal/daemon/exit_state.hpp"

#include <chrono>
#include <utility>

#include "internal/failover/exit_failover.hpp"

namespace torvane::daemon {

exitSelection ExitState::selection() const {
  MutexLock lock(mu_);
  return {mode_, enabled_, selectedID_, selectionAuto_};
}

void ExitState::fillStatus(ipc::StatusResult& snap) const {
  MutexLock lock(mu_);
  snap.ExitNodeMode = mode_;
  snap.ExitNodeEnabled = enabled_;
  snap.SelectedExitNodeID = selectedID_;
  snap.ExitSelectionAuto = selectionAuto_;
  snap.ExitSwitchNotice = failover_.notice;
  snap.ExitSwitchAt = failover_.noticeAt;
  snap.ExitNodeID = nodeID_;
  snap.ExitNodeRegion = nodeRegion_;
  snap.ExitNodeStatus = nodeStatus_;
  snap.ExitEgressIP = egressIP_;
}

void ExitState::fillFailoverInputs(failover::exitFailoverInputs& in) const {
  MutexLock lock(mu_);
  in.exitNodeID = nodeID_;
  in.exitStatus = nodeStatus_;
  in.mode = mode_;
  in.selectionAuto = selectionAuto_;
  in.pinnedNoticed = failover_.pinnedNotice;
  in.lastSwitch = failover_.lastSwitch;
  in.streak = failover_.streak;
}

void ExitState::notePolicy(std::string mode, std::map<std::string, api::PeerConfig> gateways) {
  MutexLock lock(mu_);
  mode_ = std::move(mode);
  gateways_ = std::move(gateways);
}

ExitState::connectAdoption ExitState::adoptPolicyOnConnect(std::string mode,
                                                           std::map<std::string, api::PeerConfig> gateways,
                                                           const exitSelection& stored) {
  connectAdoption out;
  MutexLock lock(mu_);
  const std::string& inUse = nodeID_;
  const bool requiredToOptional = mode_ == "require" && mode == "optional";
  mode_ = std::move(mode);
  gateways_ = std::move(gateways);
  if (requiredToOptional && !inUse.empty()) {
    enabled_ = true;
    selectedID_ = inUse;
    out.preservedExit = inUse;
  }
  if (!enabled_ && selectedID_.empty() && stored.enabled) {
    enabled_ = true;
    selectedID_ = stored.selectedID;
    selectionAuto_ = stored.selectionAuto;
    out.restored = true;
  }
  return out;
}

void ExitState::clearMode() {
  MutexLock lock(mu_);
  mode_.clear();
}

void ExitState::forgetPolicy() {
  MutexLock lock(mu_);
  mode_.clear();
  gateways_.clear();
  egressIP_.clear();
}

void ExitState::forgetRun() {
  MutexLock lock(mu_);
  gateways_.clear();
  health_ = nullptr;
}

ExitState::enableOutcome ExitState::setEnabled(bool enabled, const std::string& pick, bool pickIsAuto) {
  enableOutcome out;
  MutexLock lock(mu_);
  enabled_ = enabled;
  if (enabled && selectedID_.empty() && !pick.empty()) {
    selectedID_ = pick;
    selectionAuto_ = pickIsAuto;
    out.picked = true;
  }
  if (!enabled) {
    selectedID_.clear();
    selectionAuto_ = false;
  }
  out.now = {mode_, enabled_, selectedID_, selectionAuto_};
  return out;
}

bool ExitState::select(const std::string& id) {
  MutexLock lock(mu_);
  selectedID_ = id;
  selectionAuto_ = false;
  if (!id.empty()) enabled_ = true;
  return enabled_;
}

void ExitState::forgetChoice() {
  MutexLock lock(mu_);
  enabled_ = false;
  selectedID_.clear();
}

void ExitState::restoreChoice(bool enabled, const std::string& selectedID) {
  MutexLock lock(mu_);
  enabled_ = enabled;
  selectedID_ = selectedID;
}

std::string ExitState::nodeStatus() const {
  MutexLock lock(mu_);
  return nodeStatus_;
}

void ExitState::setNodeStatus(const std::string& s) {
  MutexLock lock(mu_);
  nodeStatus_ = s;
}

void ExitState::markDisabledLocked() {
  nodeID_.clear();
  nodeRegion_.clear();
  egressIP_.clear();
  nodeStatus_ = "disabled";
}

void ExitState::markDisabled() {
  MutexLock lock(mu_);
  markDisabledLocked();
}

bool ExitState::clearCarryingTraffic() {
  MutexLock lock(mu_);
  // Only a status that says an exit carries traffic is untrue now; a choice the user is still
  // connecting keeps its word.
  const std::string& was = nodeStatus_;
  if (was != "connected" && was != "degraded" && was != "blackholed") return false;
  markDisabledLocked();
  return true;
}

void ExitState::markConnected(const std::string& id, const std::string& region, const std::string& egressIP) {
  MutexLock lock(mu_);
  nodeID_ = id;
  nodeRegion_ = region;
  nodeStatus_ = "connected";
  egressIP_ = egressIP;
}

void ExitState::clearInUse() {
  MutexLock lock(mu_);
  nodeID_.clear();
  nodeRegion_.clear();
  nodeStatus_.clear();
}

void ExitState::setNotice(const std::string& notice, TimePoint at) {
  MutexLock lock(mu_);
  failover_.notice = notice;
  failover_.noticeAt = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

void ExitState::clearNotice() {
  MutexLock lock(mu_);
  failover_.notice.clear();
  failover_.noticeAt = 0;
  failover_.pinnedNotice = false;
}

bool ExitState::claimPinnedNotice() {
  MutexLock lock(mu_);
  if (failover_.pinnedNotice) return false;
  failover_.pinnedNotice = true;
  return true;
}

ExitState::automaticSwitch ExitState::recordAutomaticSwitch(const std::string& target, TimePoint now) {
  MutexLock lock(mu_);
  failover_.streak = failover::exitStreakAfterSwitch(failover_.lastSwitch, failover_.streak, now);
  failover_.lastSwitch = now;
  selectedID_ = target;
  selectionAuto_ = true;
  return {failover_.streak, enabled_, persist_, onFailover_};
}

std::shared_ptr<exitHealthCounters> ExitState::health() const {
  MutexLock lock(mu_);
  return health_;
}

bool ExitState::recordHealth(const std::shared_ptr<exitHealthCounters>& before, const exitHealthState& next,
                             const std::string& verdict, const std::string& current) {
  MutexLock lock(mu_);
  if (health_ != before) return false;
  health_ = std::make_shared<exitHealthCounters>(next);
  if (verdict.empty() || verdict == current) return false;
  nodeStatus_ = verdict;
  return true;
}

bool ExitState::tryBeginOperation() { return opMu_.try_lock(); }

void ExitState::endOperation() { opMu_.unlock(); }

void ExitState::setHooks(PersistExitPrefsFunc persist, ExitFailoverFunc failover) {
  MutexLock lock(mu_);
  persist_ = std::move(persist);
  onFailover_ = std::move(failover);
}

PersistExitPrefsFunc ExitState::persistHook() const {
  MutexLock lock(mu_);
  return persist_;
}

ExitFailoverFunc ExitState::failoverHook() const {
  MutexLock lock(mu_);
  return onFailover_;
}

}  // namespace torvane::daemon
