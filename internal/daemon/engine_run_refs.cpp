#include "internal/daemon/engine_run_refs.hpp"

#include <utility>

namespace torvane::daemon {

EngineRunRefs::Snapshot EngineRunRefs::snapshot() const {
  ReaderLock lock(mu_);
  return Snapshot{wgMgr_, failover_, punchMgr_, relayRotator_, lastAPIConfig_};
}

std::shared_ptr<wg::Manager> EngineRunRefs::manager() const {
  ReaderLock lock(mu_);
  return wgMgr_;
}

void EngineRunRefs::setManager(std::shared_ptr<wg::Manager> mgr) {
  WriterLock lock(mu_);
  wgMgr_ = std::move(mgr);
}

void EngineRunRefs::forgetManager(const std::shared_ptr<wg::Manager>& mgr) {
  WriterLock lock(mu_);
  if (wgMgr_ == mgr) wgMgr_ = nullptr;
}

std::shared_ptr<wg::Manager> EngineRunRefs::takeManager() {
  WriterLock lock(mu_);
  return std::exchange(wgMgr_, nullptr);
}

std::shared_ptr<failoverSupervisor> EngineRunRefs::supervisor() const {
  ReaderLock lock(mu_);
  return failover_;
}

void EngineRunRefs::setSupervisor(std::shared_ptr<failoverSupervisor> sup) {
  WriterLock lock(mu_);
  failover_ = std::move(sup);
}

std::shared_ptr<punchManager> EngineRunRefs::punch() const {
  ReaderLock lock(mu_);
  return punchMgr_;
}

std::shared_ptr<relayRotator> EngineRunRefs::rotator() const {
  ReaderLock lock(mu_);
  return relayRotator_;
}

std::shared_ptr<punchManager> EngineRunRefs::keepPathHelpers(std::shared_ptr<punchManager> punch,
                                                             std::shared_ptr<relayRotator> rotator) {
  WriterLock lock(mu_);
  if (!punchMgr_) punchMgr_ = std::move(punch);
  if (!relayRotator_) relayRotator_ = std::move(rotator);
  return punchMgr_;
}

std::shared_ptr<const api::ConfigResponse> EngineRunRefs::config() const {
  ReaderLock lock(mu_);
  return lastAPIConfig_;
}

void EngineRunRefs::setConfig(std::shared_ptr<const api::ConfigResponse> cfg) {
  WriterLock lock(mu_);
  lastAPIConfig_ = std::move(cfg);
}

bool EngineRunRefs::replaceConfig(const std::shared_ptr<const api::ConfigResponse>& expected,
                                  std::shared_ptr<const api::ConfigResponse> next) {
  WriterLock lock(mu_);
  if (lastAPIConfig_ != expected) return false;
  lastAPIConfig_ = std::move(next);
  return true;
}

std::shared_ptr<const api::ConfigResponse> EngineRunRefs::policyConfig() const {
  ReaderLock lock(mu_);
  return lastPolicyConfig_;
}

void EngineRunRefs::setPolicyConfig(std::shared_ptr<const api::ConfigResponse> cfg) {
  WriterLock lock(mu_);
  lastPolicyConfig_ = std::move(cfg);
}

std::string EngineRunRefs::publicIP() const {
  ReaderLock lock(mu_);
  return publicIP_;
}

void EngineRunRefs::setPublicIP(std::string ip) {
  WriterLock lock(mu_);
  publicIP_ = std::move(ip);
}

void EngineRunRefs::resetForNewRun() {
  WriterLock lock(mu_);
  wgMgr_ = nullptr;
  failover_ = nullptr;
  relayRotator_ = nullptr;
  lastAPIConfig_ = nullptr;
  publicIP_.clear();
}

void EngineRunRefs::forgetConfig() {
  WriterLock lock(mu_);
  lastAPIConfig_ = nullptr;
}

}  // namespace torvane::daemon
