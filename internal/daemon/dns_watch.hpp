// The connected session's watch over the DNS steering: the computer's resolver checked for
// drift and repaired, a redirection the computer refused tried again, the resolver policy
// fetched again on its timer, and the local proxy's upstreams kept in liveness order.
//
// It owns no lock and no state of its own (the drift bookkeeping is the steering's state).
// A repair or a refresh re-applies the last configuration's DNS under the Runtime's apply
// lock, like every apply of the last configuration, and so is never called with it held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/client.hpp"
#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/daemon/dns_steering.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/log/log.hpp"

namespace torvane::wg {
class Manager;
}  // namespace torvane::wg

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class DNSWatch {
 public:
  struct Deps {
    log::LoggerPtr logger;
    Clock& clock;
    std::shared_ptr<DNSManager> dnsManager;
    DNSSteering& steering;
    // The engine run's last configuration, which a refreshed resolver policy replaces.
    EngineRunRefs& runRefs;
    // The Runtime's lock over whole configuration applies.
    Mutex& applyMu;
    // Whether an engine run is in progress (the status board's flag).
    std::function<bool()> engineRunning;
    // Puts the tunnel's network settings back after the resolver drifted (the recovery's).
    std::function<void(const std::shared_ptr<wg::Manager>&)> reassertNetwork;
  };
  explicit DNSWatch(Deps deps);
  DNSWatch(const DNSWatch&) = delete;
  DNSWatch& operator=(const DNSWatch&) = delete;

  // The drift timer's check: a drifted resolver is repaired and checked again; without an
  // applied server a standing redirection failure is tried again instead.
  void checkDrift(const std::shared_ptr<wg::Manager>& mgr) EXCLUDES(applyMu_);
  // Re-fetches the resolver policy of the cached configuration and re-applies DNS with it;
  // a failed fetch keeps the policy in force.
  void refreshResolverPolicy(const Context& ctx, api::Client& client) EXCLUDES(applyMu_);
  // When the resolver policy is fetched next.
  Duration resolverRefreshDelay() const;
  // Orders the proxy's upstreams: the resolvers of gateways with a fresh handshake first.
  void refreshUpstream(const std::vector<api::PeerConfig>& gateways, const std::map<std::string, TimePoint>& handshakes,
                       TimePoint now);

 private:
  friend struct testing::RuntimeTestAccess;

  // Verifies the system resolver against the applied server; true on drift.
  bool detectDrift(const log::LoggerPtr& lg);
  void confirmDriftRepair(const log::LoggerPtr& lg);
  // Applies the last configuration's DNS again while a redirection failure stands (the engine
  // running); true when it did.
  bool retryRedirection(const log::LoggerPtr& lg) EXCLUDES(applyMu_);
  void applyRefreshedResolverPolicy(const api::DNSResolverPolicy& policy) EXCLUDES(applyMu_);

  const log::LoggerPtr logger_;
  Clock& clock_;
  const std::shared_ptr<DNSManager> dnsManager_;
  DNSSteering& steering_;
  EngineRunRefs& runRefs_;
  Mutex& applyMu_;
  const std::function<bool()> engineRunning_;
  const std::function<void(const std::shared_ptr<wg::Manager>&)> reassertNetwork_;
};

}  // namespace torvane::daemon
