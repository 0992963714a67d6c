#include "internal/daemon/dns_state.hpp"

#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

DNSState::ChoiceInputs DNSState::choiceInputs() const {
  MutexLock lock(mu_);
  return {exitServer_, appliedServer_, !redirectErr_.empty()};
}

DNSState::Services DNSState::services() const {
  MutexLock lock(mu_);
  return {proxy_, blockPage_, blockPageConfig_, resolverPolicy_, servicesGeneration_};
}

bool DNSState::adoptProxy(std::shared_ptr<DNSProxy> proxy, uint64_t generation) {
  MutexLock lock(mu_);
  if (generation != servicesGeneration_ || proxy_) return false;
  proxy_ = std::move(proxy);
  return true;
}

bool DNSState::adoptBlockPage(std::shared_ptr<BlockPageServer> server, uint64_t generation) {
  MutexLock lock(mu_);
  if (generation != servicesGeneration_ || blockPage_) return false;
  blockPage_ = std::move(server);
  return true;
}

BlockPageSettings DNSState::blockPageConfig() const {
  MutexLock lock(mu_);
  return blockPageConfig_;
}

std::pair<std::shared_ptr<DNSProxy>, std::shared_ptr<BlockPageServer>> DNSState::takeServices() {
  MutexLock lock(mu_);
  servicesGeneration_++;
  return {std::exchange(proxy_, nullptr), std::exchange(blockPage_, nullptr)};
}

std::shared_ptr<DNSProxy> DNSState::proxyInUse() const {
  MutexLock lock(mu_);
  if (appliedServer_ != kLocalDNSProxyAddress) return nullptr;
  return proxy_;
}

std::shared_ptr<DNSProxy> DNSState::proxy() const {
  MutexLock lock(mu_);
  return proxy_;
}

std::shared_ptr<BlockPageServer> DNSState::blockPage() const {
  MutexLock lock(mu_);
  return blockPage_;
}

std::shared_ptr<BlockPageServer> DNSState::setBlockPageConfig(const BlockPageSettings& settings) {
  MutexLock lock(mu_);
  blockPageConfig_ = settings;
  return blockPage_;
}

std::shared_ptr<api::DNSResolverPolicy> DNSState::resolverPolicy() const {
  MutexLock lock(mu_);
  return resolverPolicy_;
}

std::pair<std::shared_ptr<api::DNSResolverPolicy>, std::shared_ptr<DNSProxy>> DNSState::replaceResolverPolicy(
    std::shared_ptr<api::DNSResolverPolicy> policy) {
  MutexLock lock(mu_);
  return {std::exchange(resolverPolicy_, std::move(policy)), proxy_};
}

void DNSState::setExitServer(std::string server) {
  MutexLock lock(mu_);
  exitServer_ = std::move(server);
}

void DNSState::clearExitServer() {
  MutexLock lock(mu_);
  exitServer_.clear();
}

std::string DNSState::appliedServer() const {
  MutexLock lock(mu_);
  return appliedServer_;
}

void DNSState::recordApplied(std::string server) {
  MutexLock lock(mu_);
  appliedServer_ = std::move(server);
  redirectErr_.clear();
}

void DNSState::recordCleared() {
  MutexLock lock(mu_);
  appliedServer_.clear();
  redirectErr_.clear();
}

void DNSState::forgetAppliedServer() {
  MutexLock lock(mu_);
  appliedServer_.clear();
}

bool DNSState::forgetSteering() {
  MutexLock lock(mu_);
  exitServer_.clear();
  const bool hadApplied = !appliedServer_.empty();
  appliedServer_.clear();
  redirectErr_.clear();
  return hadApplied;
}

void DNSState::clearRedirectError() {
  MutexLock lock(mu_);
  redirectErr_.clear();
}

bool DNSState::noteRedirectError(const std::string& msg) {
  MutexLock lock(mu_);
  const bool repeated = msg == redirectErr_;
  redirectErr_ = msg;
  return repeated;
}

bool DNSState::endDrift() {
  MutexLock lock(mu_);
  return std::exchange(driftActive_, false);
}

DNSState::DriftNote DNSState::noteDrift() {
  MutexLock lock(mu_);
  DriftNote note;
  note.wasActive = std::exchange(driftActive_, true);
  if (!note.wasActive) note.occurrence = ++driftCount_;
  return note;
}

bool DNSState::setFailureMode(bool strict) {
  MutexLock lock(mu_);
  const bool relaxed = failureMode_ == "strict" && !strict;
  failureMode_ = strict ? "strict" : "availability";
  return relaxed;
}

std::string DNSState::failureMode() const {
  MutexLock lock(mu_);
  return failureMode_;
}

void DNSState::forgetAccount() {
  MutexLock lock(mu_);
  failureMode_.clear();
  verification_ = ResolverVerification{};
  verificationCheckedAt_.clear();
}

void DNSState::setVerification(const ResolverVerification& v, std::string checkedAt) {
  MutexLock lock(mu_);
  verification_ = v;
  verificationCheckedAt_ = std::move(checkedAt);
}

void DNSState::forgetVerification() {
  MutexLock lock(mu_);
  verification_ = ResolverVerification{};
  verificationCheckedAt_.clear();
}

void DNSState::setLeakGuard(const std::string& state, const std::string& error) {
  MutexLock lock(mu_);
  leakGuardState_ = state;
  leakGuardError_ = error;
}

void DNSState::setConflicts(std::vector<std::string> conflicts) {
  MutexLock lock(mu_);
  conflicts_ = std::move(conflicts);
}

DNSState::Report DNSState::heartbeatReport() const {
  MutexLock lock(mu_);
  return {failureMode_,           verification_.State, verification_.Reason, verificationCheckedAt_,
          leakGuardState_, leakGuardError_};
}

void DNSState::fillStatus(ipc::StatusResult& s) const {
  MutexLock lock(mu_);
  s.DNSRedirectError = redirectErr_;
  s.DNSFailureMode = failureMode_;
  s.DNSVerificationState = verification_.State;
  s.DNSVerificationReason = verification_.Reason;
  s.DNSVerificationDetails = verification_.Details;
  s.DNSVerificationCheckedAt = verificationCheckedAt_;
  s.DNSLeakGuardState = leakGuardState_;
  s.DNSLeakGuardError = leakGuardError_;
  s.ConflictingDNSResolvers = conflicts_;
}

}  // namespace torvane::daemon
