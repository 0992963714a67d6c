// The DNS steering's state while the agent runs: the server the computer was given, the exit
// gateway's resolver, the local proxy and block page in front of the gateways, the resolver
// policy in force, the drift bookkeeping and the failure mode.
//
// Two locks. choiceMu() serialises a whole read-decide-write of the DNS choice; it is taken
// after the Runtime's applyMu and before its status board's. The field lock is innermost: it may be taken
// with any Runtime lock held, nothing else is taken while it is held, and no proxy, block page
// or logger call runs under it (callers take the references out and call after).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/mutex.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class DNSState {
 public:
  // Held across one DNS choice, so that two callers never both act on the same applied server.
  Mutex& choiceMu() RETURN_CAPABILITY(choiceMu_) { return choiceMu_; }

  // What a DNS choice starts from, read together.
  struct ChoiceInputs {
    std::string exitServer;
    std::string applied;
    bool redirectErr = false;
  };
  ChoiceInputs choiceInputs() const EXCLUDES(mu_);

  // The services the choice runs and what it needs to start them.
  struct Services {
    std::shared_ptr<DNSProxy> proxy;
    std::shared_ptr<BlockPageServer> blockPage;
    BlockPageSettings blockPageConfig;
    std::shared_ptr<api::DNSResolverPolicy> resolverPolicy;
    // Counts the stops: a service started outside the locks is kept only when no stop ran
    // since these were read.
    uint64_t generation = 0;
  };
  Services services() const EXCLUDES(mu_);
  // Keep a started service unless a stop ran after `generation` was read; false: the caller
  // stops it again.
  bool adoptProxy(std::shared_ptr<DNSProxy> proxy, uint64_t generation) EXCLUDES(mu_);
  bool adoptBlockPage(std::shared_ptr<BlockPageServer> server, uint64_t generation) EXCLUDES(mu_);
  // The block page settings in force now (they may change while a server starts).
  BlockPageSettings blockPageConfig() const EXCLUDES(mu_);
  // Hands the running proxy and block page over for stopping; none runs afterwards.
  std::pair<std::shared_ptr<DNSProxy>, std::shared_ptr<BlockPageServer>> takeServices() EXCLUDES(mu_);
  // The local proxy while the computer's resolver is the proxy; null otherwise.
  std::shared_ptr<DNSProxy> proxyInUse() const EXCLUDES(mu_);
  std::shared_ptr<DNSProxy> proxy() const EXCLUDES(mu_);
  std::shared_ptr<BlockPageServer> blockPage() const EXCLUDES(mu_);
  // Keeps the settings a block page started later gets; returns the running one to update.
  std::shared_ptr<BlockPageServer> setBlockPageConfig(const BlockPageSettings& settings) EXCLUDES(mu_);

  std::shared_ptr<api::DNSResolverPolicy> resolverPolicy() const EXCLUDES(mu_);
  // Puts policy in force; returns the policy it replaced and the running proxy.
  std::pair<std::shared_ptr<api::DNSResolverPolicy>, std::shared_ptr<DNSProxy>> replaceResolverPolicy(
      std::shared_ptr<api::DNSResolverPolicy> policy) EXCLUDES(mu_);

  void setExitServer(std::string server) EXCLUDES(mu_);
  void clearExitServer() EXCLUDES(mu_);

  std::string appliedServer() const EXCLUDES(mu_);
  // The computer now uses server: no redirection error stands any longer.
  void recordApplied(std::string server) EXCLUDES(mu_);
  // Steering ended: no server applied and no redirection error.
  void recordCleared() EXCLUDES(mu_);
  // Forgets the applied server only (its setting was removed from the computer).
  void forgetAppliedServer() EXCLUDES(mu_);
  // Forgets the exit resolver, the applied server and the redirection error of an ended
  // engine run; true when a server had been applied.
  bool forgetSteering() EXCLUDES(mu_);
  void clearRedirectError() EXCLUDES(mu_);
  // Records a failed redirection; true when it is the same failure as last time.
  bool noteRedirectError(const std::string& msg) EXCLUDES(mu_);

  // Resolver drift: whether it was active before it ended.
  bool endDrift() EXCLUDES(mu_);
  struct DriftNote {
    bool wasActive = false;
    int64_t occurrence = 0;  // counted when a drift begins; 0 while one goes on
  };
  DriftNote noteDrift() EXCLUDES(mu_);

  // "strict" or "availability"; true when strict mode was relaxed by this change.
  bool setFailureMode(bool strict) EXCLUDES(mu_);
  std::string failureMode() const EXCLUDES(mu_);

  // The last verification of the computer's resolver, checked at `checkedAt` (RFC 3339).
  void setVerification(const ResolverVerification& v, std::string checkedAt) EXCLUDES(mu_);
  // The tunnel whose resolver was verified is gone, and its steering with it.
  void forgetVerification() EXCLUDES(mu_);
  // The account whose sessions were verified and whose policy set the failure mode is gone:
  // neither shows until the next account's configuration is applied.
  void forgetAccount() EXCLUDES(mu_);
  void setLeakGuard(const std::string& state, const std::string& error) EXCLUDES(mu_);
  void setConflicts(std::vector<std::string> conflicts) EXCLUDES(mu_);
  // What the heartbeat reports of the resolver's verification and the leak guard.
  struct Report {
    std::string failureMode;
    std::string verificationState;
    std::string verificationReason;
    std::string verificationCheckedAt;
    std::string leakGuardState;
    std::string leakGuardError;
  };
  Report heartbeatReport() const EXCLUDES(mu_);
  // The status record's DNS steering fields.
  void fillStatus(ipc::StatusResult& s) const EXCLUDES(mu_);

 private:
  friend struct testing::RuntimeTestAccess;

  Mutex choiceMu_;
  mutable Mutex mu_;
  std::shared_ptr<DNSProxy> proxy_ GUARDED_BY(mu_);
  std::shared_ptr<api::DNSResolverPolicy> resolverPolicy_ GUARDED_BY(mu_);
  std::string exitServer_ GUARDED_BY(mu_);
  std::string appliedServer_ GUARDED_BY(mu_);
  std::string redirectErr_ GUARDED_BY(mu_);
  bool driftActive_ GUARDED_BY(mu_) = false;
  int64_t driftCount_ GUARDED_BY(mu_) = 0;
  std::string failureMode_ GUARDED_BY(mu_);
  std::shared_ptr<BlockPageServer> blockPage_ GUARDED_BY(mu_);
  BlockPageSettings blockPageConfig_ GUARDED_BY(mu_);
  uint64_t servicesGeneration_ GUARDED_BY(mu_) = 0;
  ResolverVerification verification_ GUARDED_BY(mu_);
  std::string verificationCheckedAt_ GUARDED_BY(mu_);
  std::string leakGuardState_ GUARDED_BY(mu_);
  std::string leakGuardError_ GUARDED_BY(mu_);
  std::vector<std::string> conflicts_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
