#include "internal/daemon/posture_state.hpp"

#include <string_view>
#include <utility>

namespace torvane::daemon {

namespace {

bool isPostureDenial(const std::optional<ipc::AccessDenialInfo>& denial) {
  return denial && (denial->Reason == "posture_violation" || denial->Reason == "posture_quarantine");
}

// A posture record of any kind, the warning included; other denials are not posture's to lift.
bool isPostureAccessDenialReason(std::string_view reason) {
  return reason == "posture_warning" || reason == "posture_violation" || reason == "posture_quarantine";
}

}  // namespace

void PostureState::applyCollection(int64_t score, bool compliant, std::vector<ipc::PostureCheckResult> checks) {
  MutexLock lock(mu_);
  fields_.PostureScore = score;
  // A verdict of the control plane outranks the local collection's.
  if (!verdictApplied_) {
    fields_.PostureCompliant = compliant;
    fields_.PostureVerdictSource = ipc::kPostureVerdictLocal;
  }
  fields_.PostureChecks = std::move(checks);
}

void PostureState::setPolicyEnabled(bool enabled) {
  MutexLock lock(mu_);
  fields_.PosturePolicyEnabled = enabled;
}

void PostureState::markVerdictApplied() {
  MutexLock lock(mu_);
  verdictApplied_ = true;
  // Clients say what the compliance shown rests on: a device can fail local checks and still
  // be admitted, or the other way round.
  fields_.PostureVerdictSource = ipc::kPostureVerdictControlPlane;
}

PostureState::verdictNotes PostureState::noteVerdict(const std::string& key, const std::string& unknownAction) {
  MutexLock lock(mu_);
  verdictNotes notes;
  notes.changed = std::exchange(lastVerdictLog_, key) != key;
  notes.newUnknownAction =
      std::exchange(lastUnknownAction_, unknownAction) != unknownAction && !unknownAction.empty();
  return notes;
}

bool PostureState::accessBlocked() const {
  MutexLock lock(mu_);
  return fields_.AccessDenied && isPostureDenial(fields_.AccessDenial);
}

void PostureState::deny(ipc::AccessDenialInfo denial, bool compliant) {
  MutexLock lock(mu_);
  fields_.PostureCompliant = compliant;
  fields_.AccessDenied = true;
  fields_.AccessDenial = std::move(denial);
}

void PostureState::warn(bool compliant, std::optional<ipc::AccessDenialInfo> warning) {
  MutexLock lock(mu_);
  fields_.AccessDenied = false;
  if (!warning) {
    clearLocked(compliant);
    return;
  }
  fields_.PostureCompliant = compliant;
  fields_.AccessDenial = std::move(warning);
}

bool PostureState::clear(bool compliant, bool keepBlocking) {
  MutexLock lock(mu_);
  if (keepBlocking && fields_.AccessDenied && isPostureDenial(fields_.AccessDenial)) return false;
  clearLocked(compliant);
  return true;
}

void PostureState::clearLocked(bool compliant) {
  fields_.PostureCompliant = compliant;
  if (fields_.AccessDenial && isPostureAccessDenialReason(fields_.AccessDenial->Reason)) {
    fields_.AccessDenied = false;
    fields_.AccessDenial.reset();
  }
}

void PostureState::clearViolation() {
  MutexLock lock(mu_);
  if (isPostureDenial(fields_.AccessDenial)) {
    fields_.AccessDenial.reset();
    fields_.AccessDenied = false;
  }
}

void PostureState::forgetAccount() {
  MutexLock lock(mu_);
  fields_.AccessDenied = false;
  fields_.AccessDenial.reset();
  fields_.PostureCompliant = false;
  fields_.PosturePolicyEnabled.reset();
  fields_.PostureVerdictSource.clear();
  fields_.PostureChecks.clear();
  lastVerdictLog_.clear();
  lastUnknownAction_.clear();
  verdictApplied_ = false;
}

void PostureState::fillStatus(ipc::StatusResult& s) const {
  MutexLock lock(mu_);
  s.PostureScore = fields_.PostureScore;
  s.PostureCompliant = fields_.PostureCompliant;
  s.PosturePolicyEnabled = fields_.PosturePolicyEnabled;
  s.PostureVerdictSource = fields_.PostureVerdictSource;
  s.PostureChecks = fields_.PostureChecks;
  s.AccessDenied = fields_.AccessDenied;
  s.AccessDenial = fields_.AccessDenial;
}

}  // namespace torvane::daemon
