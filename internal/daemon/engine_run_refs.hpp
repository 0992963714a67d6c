// What one engine run works with and later readers take a copy of: the WireGuard manager, the
// failover supervisor, the punch manager and relay rotator, the configuration the device
// carries and the agent's public address.
//
// Its lock is a leaf: it may be taken while the status board's lock, applyMu or engineMu is held,
// and while it is held nothing else is locked and nothing outside this object is called. So a
// board operation that also writes the status stays one section: it updates this object from
// inside it.
#pragma once

#include <memory>
#include <string>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"
#include "internal/daemon/services_path.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}

class EngineRunRefs {
 public:
  // The references of a run taken together, as one reading: a tick that works with both the
  // manager and the supervisor never pairs one run's manager with another's supervisor.
  struct Snapshot {
    std::shared_ptr<wg::Manager> manager;
    std::shared_ptr<failoverSupervisor> supervisor;
    std::shared_ptr<punchManager> punch;
    std::shared_ptr<relayRotator> rotator;
    std::shared_ptr<const api::ConfigResponse> config;
  };
  Snapshot snapshot() const EXCLUDES(mu_);

  std::shared_ptr<wg::Manager> manager() const EXCLUDES(mu_);
  void setManager(std::shared_ptr<wg::Manager> mgr) EXCLUDES(mu_);
  // Forgets mgr only while it is still the current one: a newer run's manager stays.
  void forgetManager(const std::shared_ptr<wg::Manager>& mgr) EXCLUDES(mu_);
  // Hands the current manager to the caller, who closes it.
  std::shared_ptr<wg::Manager> takeManager() EXCLUDES(mu_);

  std::shared_ptr<failoverSupervisor> supervisor() const EXCLUDES(mu_);
  void setSupervisor(std::shared_ptr<failoverSupervisor> sup) EXCLUDES(mu_);

  std::shared_ptr<punchManager> punch() const EXCLUDES(mu_);
  std::shared_ptr<relayRotator> rotator() const EXCLUDES(mu_);
  // The given helpers fill only a place still empty: the punch manager lives for the process
  // (each run resets it), the relay rotator until the next fresh attempt. Returns the punch
  // manager in force.
  std::shared_ptr<punchManager> keepPathHelpers(std::shared_ptr<punchManager> punch,
                                                std::shared_ptr<relayRotator> rotator) EXCLUDES(mu_);

  // The configuration the device carries (the Runtime's cached one).
  std::shared_ptr<const api::ConfigResponse> config() const EXCLUDES(mu_);
  void setConfig(std::shared_ptr<const api::ConfigResponse> cfg) EXCLUDES(mu_);
  // Publishes next in place of expected; false, publishing nothing, when the cached record is
  // no longer expected (a reset or a newer record came meanwhile).
  bool replaceConfig(const std::shared_ptr<const api::ConfigResponse>& expected,
                     std::shared_ptr<const api::ConfigResponse> next) EXCLUDES(mu_);
  // The last applied control-plane configuration as clients are served it.
  std::shared_ptr<const api::ConfigResponse> policyConfig() const EXCLUDES(mu_);
  void setPolicyConfig(std::shared_ptr<const api::ConfigResponse> cfg) EXCLUDES(mu_);

  std::string publicIP() const EXCLUDES(mu_);
  void setPublicIP(std::string ip) EXCLUDES(mu_);

  // A fresh engine attempt: the previous run's references are forgotten (not closed: that run
  // closed its manager when it ended). The punch manager outlives runs.
  void resetForNewRun() EXCLUDES(mu_);
  // The account's session ended: its configuration no longer applies.
  void forgetConfig() EXCLUDES(mu_);

 private:
  friend struct testing::RuntimeTestAccess;

  mutable SharedMutex mu_;
  std::shared_ptr<wg::Manager> wgMgr_ GUARDED_BY(mu_);
  std::shared_ptr<failoverSupervisor> failover_ GUARDED_BY(mu_);
  std::shared_ptr<punchManager> punchMgr_ GUARDED_BY(mu_);
  std::shared_ptr<relayRotator> relayRotator_ GUARDED_BY(mu_);
  std::shared_ptr<const api::ConfigResponse> lastAPIConfig_ GUARDED_BY(mu_);
  std::shared_ptr<const api::ConfigResponse> lastPolicyConfig_ GUARDED_BY(mu_);
  std::string publicIP_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
