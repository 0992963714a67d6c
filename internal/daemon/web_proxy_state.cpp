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

void WebProxyState::noteTrustRemovalFailed(const std::string& message) {
  MutexLock lock(mu_);
  trustState_ = "error";
  trustError_ = message;
}

WebProxyState::TrustRemoval WebProxyState::noteTrustRemoved() {
  MutexLock lock(mu_);
  TrustRemoval out;
  out.hadTrust = !appliedTrust_.empty() || !activeTrustFingerprint_.empty();
  appliedTrust_.clear();
  appliedTrustGeneration_ = 0;
  activeTrustFingerprint_.clear();
  activeTrustGeneration_ = 0;
  pendingTrustFingerprint_.clear();
  pendingTrustGeneration_ = 0;
  if (!trustState_.empty()) {
    trustState_ = "disabled";
    trustError_.clear();
    out.disabled = true;
  }
  return out;
}

}  // namespace torvane::daemon
