#include "internal/daemon/web_proxy_state.hpp"

#include <utility>

namespace torvane::daemon {

WebProxyState::TrustReport WebProxyState::trustReport() const {
  MutexLock lock(mu_);
  return {trustState_,           trustFingerprint_,        trustGeneration_,        activeTrustFingerprint_,
          activeTrustGeneration_, pendingTrustFingerprint_, pendingTrustGeneration_, trustError_};
}

std::string WebProxyState::appliedURL() const {
  MutexLock lock(mu_);
  return appliedURL_;
}

std::string WebProxyState::takeAppliedURL() {
  MutexLock lock(mu_);
  return std::exchange(appliedURL_, std::string());
}

void WebProxyState::resetForNewUser(const std::string& applied, bool steered) {
  MutexLock lock(mu_);
  if (!steered || appliedURL_ != applied) appliedURL_.clear();
  appliedTrust_.clear();
}

WebProxyState::Applied WebProxyState::applied() const {
  MutexLock lock(mu_);
  return {appliedURL_, appliedTrust_, appliedTrustGeneration_, pendingTrustRevert_,
          trustState_,  trustError_,   trustFingerprint_};
}

bool WebProxyState::awaitingGateway() const {
  MutexLock lock(mu_);
  return awaitingGateway_;
}

bool WebProxyState::trustFailed() const {
  MutexLock lock(mu_);
  return trustState_ == "error";
}

void WebProxyState::setAwaitingGateway(bool awaiting) {
  MutexLock lock(mu_);
  awaitingGateway_ = awaiting;
}

void WebProxyState::setAppliedURL(const std::string& url) {
  MutexLock lock(mu_);
  appliedURL_ = url;
}

void WebProxyState::setAppliedTrustGeneration(int64_t generation) {
  MutexLock lock(mu_);
  appliedTrustGeneration_ = generation;
}

void WebProxyState::noteTrustInstalled(const std::string& fingerprint, int64_t generation) {
  MutexLock lock(mu_);
  if (!appliedTrust_.empty() && appliedTrust_ != fingerprint) pendingTrustRevert_ = appliedTrust_;
  appliedTrust_ = fingerprint;
  appliedTrustGeneration_ = generation;
}

void WebProxyState::restoreAppliedTrust(const std::string& fingerprint, int64_t generation) {
  MutexLock lock(mu_);
  appliedTrust_ = fingerprint;
  appliedTrustGeneration_ = generation;
  pendingTrustRevert_.clear();
}

void WebProxyState::clearPendingRevertIf(const std::string& fingerprint) {
  MutexLock lock(mu_);
  if (pendingTrustRevert_ == fingerprint) pendingTrustRevert_.clear();
}

void WebProxyState::setTrustStatus(const TrustStatus& st, SlotUpdate slots) {
  MutexLock lock(mu_);
  trustState_ = st.state;
  trustFingerprint_ = st.fingerprint;
  trustGeneration_ = st.generation;
  trustError_ = st.error;
  switch (slots) {
    case SlotUpdate::Slots:
      activeTrustFingerprint_ = st.activeFingerprint;
      activeTrustGeneration_ = st.activeGeneration;
      pendingTrustFingerprint_ = st.pendingFingerprint;
      pendingTrustGeneration_ = st.pendingGeneration;
      break;
    case SlotUpdate::Plain:
      activeTrustFingerprint_ = st.state == "active" ? st.fingerprint : std::string();
      activeTrustGeneration_ = st.state == "active" ? st.generation : 0;
      pendingTrustFingerprint_.clear();
      pendingTrustGeneration_ = 0;
      break;
    case SlotUpdate::Keep:
      break;
  }
}

void WebProxyState::noteTrustRemovalFailed(const std::string& message) {
  MutexLock lock(mu_);
  trustState_ = "error";
  trustError_ = message;
  clearReportedRootLocked();
}

WebProxyState::TrustRemoval WebProxyState::noteTrustRemoved() {
  MutexLock lock(mu_);
  TrustRemoval out;
  out.hadTrust = !appliedTrust_.empty() || !pendingTrustRevert_.empty() || !activeTrustFingerprint_.empty() ||
                 trustState_ == "active";
  appliedTrust_.clear();
  appliedTrustGeneration_ = 0;
  // The removal took every root the manager held, the rotated-out one too.
  pendingTrustRevert_.clear();
  if (!trustState_.empty()) {
    trustState_ = "disabled";
    trustError_.clear();
    out.disabled = true;
  }
  clearReportedRootLocked();
  return out;
}

bool WebProxyState::setSteering(const std::string& state, const std::string& reason) {
  MutexLock lock(mu_);
  const bool changed = steering_ != state;
  steering_ = state;
  steeringError_ = reason;
  return changed;
}

void WebProxyState::clearSteering() {
  MutexLock lock(mu_);
  steering_.clear();
  steeringError_.clear();
}

void WebProxyState::fillStatus(ipc::StatusResult& s) const {
  MutexLock lock(mu_);
  s.WebProxySteering = steering_;
  s.WebProxySteeringError = steeringError_;
  s.TLSInspectionTrustState = trustState_;
  s.TLSInspectionTrustFingerprint = trustFingerprint_;
  s.TLSInspectionTrustGeneration = trustGeneration_;
  s.TLSInspectionTrustError = trustError_;
}

void WebProxyState::clearReportedRootLocked() {
  trustFingerprint_.clear();
  trustGeneration_ = 0;
  activeTrustFingerprint_.clear();
  activeTrustGeneration_ = 0;
  pendingTrustFingerprint_.clear();
  pendingTrustGeneration_ = 0;
}

}  // namespace torvane::daemon
