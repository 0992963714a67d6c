#include "internal/daemon/verification_state.hpp"

#include <utility>

namespace torvane::daemon {

bool VerificationState::failClosedEngaged() const {
  MutexLock lock(mu_);
  return failClosedEngaged_;
}

void VerificationState::engageFailClosed() {
  MutexLock lock(mu_);
  failClosedEngaged_ = true;
}

bool VerificationState::liftFailClosed() {
  MutexLock lock(mu_);
  return std::exchange(failClosedEngaged_, false);
}

bool VerificationState::verificationPending(const std::string& key) const {
  MutexLock lock(mu_);
  return key != lastVerifyKey_;
}

bool VerificationState::claimVerification(const std::string& key) {
  MutexLock lock(mu_);
  if (key == lastVerifyKey_) return false;
  lastVerifyKey_ = key;
  return true;
}

void VerificationState::forgetVerifiedSituation() {
  MutexLock lock(mu_);
  lastVerifyKey_.clear();
}

void VerificationState::forgetVerdict() {
  MutexLock lock(mu_);
  lastVerifyKey_.clear();
  complianceState_.clear();
  lastVerifiedAt_.clear();
  issues_.clear();
  failClosedShown_ = failClosedEngaged_;
}

void VerificationState::record(bool ok, std::vector<std::string> issues, bool failClosed, std::string at) {
  MutexLock lock(mu_);
  complianceState_ = ok ? "verified" : "non_compliant";
  lastVerifiedAt_ = std::move(at);
  issues_ = std::move(issues);
  failClosedShown_ = failClosed;
}

bool VerificationState::failClosedShown() const {
  MutexLock lock(mu_);
  return failClosedShown_;
}

void VerificationState::fillStatus(ipc::StatusResult& s) const {
  MutexLock lock(mu_);
  s.ComplianceState = complianceState_;
  s.LastVerifiedAt = lastVerifiedAt_;
  s.VerificationIssues = issues_;
  s.FailClosed = failClosedShown_;
}

}  // namespace torvane::daemon
