// Which resolver the computer uses while connected, the local DNS proxy and block page in
// front of the gateways, and the DNS-leak guard that backs strict mode. It owns its state
// (dns_state.hpp) and its apply step; the status board reads its status part through the
// state's fillStatus.
//
// Locks, outermost first: the DNS choice's (its state's choiceMu(), taken after the
// Runtime's apply lock), then the services' lock (servicesMu_), then the status board's, which
// it takes only through poolUnavailable; its state's field lock is innermost.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/error.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/mutex.hpp"
#include "internal/daemon/dns_state.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class DNSSteering {
 public:
  struct Deps {
    log::LoggerPtr logger;
    std::shared_ptr<DNSManager> dnsManager;
    std::shared_ptr<DNSLeakGuard> leakGuard;
    std::function<std::shared_ptr<DNSProxy>(const std::string& upstream)> newProxy;
    std::function<std::shared_ptr<BlockPageServer>()> newBlockPage;
    // When a verification was made.
    Clock& clock;
    // The engine run's failover supervisor tells which gateways are unreachable.
    EngineRunRefs& runRefs;
    // Whether the required pool is empty with no device-policy server standing in for it
    // (the status board's reading, which knows the policy in force).
    std::function<bool(const api::DNSResolverPolicy*)> poolUnavailable;
    // The tunnel's interface name, which the leak guard spares.
    std::function<std::string()> tunnelIface;
    // The egress tunnel's interface (Farway), which the leak guard spares like the tunnel.
    std::function<std::string()> egressIface;
  };
  explicit DNSSteering(Deps deps);
  DNSSteering(const DNSSteering&) = delete;
  DNSSteering& operator=(const DNSSteering&) = delete;

  DNSState& state() { return state_; }
  const DNSState& state() const { return state_; }

  // Decides the computer's resolver and whether the local proxy fronts the gateways, applies
  // it and records the outcome. The whole read-decide-write runs under the choice lock, so
  // two callers never both act on the same applied server.
  void apply(const log::LoggerPtr& logger, const api::ConfigResponse& cfg, bool force)
      EXCLUDES(state_.choiceMu(), servicesMu_);
  // The settings a block page shows, now and when it starts later.
  void applyBlockPage(const api::ConfigResponse& cfg);
  // "strict" (any case, spaces around) or else availability; leaving strict mode lowers the guard.
  void setFailureMode(const std::string& mode);

  // The resolver of the first gateway the supervisor does not hold unreachable, else the first.
  std::string pickGatewayDNSHealthy(const std::vector<api::PeerConfig>& gateways);
  // Records a verification of the computer's resolver and raises or lowers the guard with it.
  ResolverVerification recordVerification(const std::string& state, const std::string& reason,
                                          const std::vector<std::string>& details);
  void refreshConflicts();
  // Stops the local proxy and the block page; none runs afterwards.
  void stopProxy() EXCLUDES(servicesMu_);
  // The engine stopped: the guard goes, and a removal that failed earlier is tried again.
  void cleanupLeakGuard();
  // The required pool is empty and no device-policy server stands in for it.
  bool resolverPoolUnavailable(const api::DNSResolverPolicy* policy) const;

  // Removes the exit DNS the agent applied and forgets the applied server.
  Status clearExitDNSAndForget();
  // An earlier run's steering left on the computer goes before the first engine run.
  void clearStaleDNSOnStartup();
  // The engine run ended: its steering goes with it.
  void clearAppliedDNSOnTeardown();
  // The hosts-file records an earlier form of the agent kept go on every apply.
  void applyDNSRecords(const log::LoggerPtr& logger, const api::ConfigResponse& cfg);

  // The heartbeat's fields of the resolver's verification and the leak guard.
  void addHeartbeat(api::HeartbeatRequest& req) const;
  // The local proxy's counters while the computer's resolver is the proxy; none otherwise.
  std::optional<ipc::DNSProxyStats> proxyStats() const;
  // How long the proxy in use has been degraded, in whole seconds; 0 when it is not.
  int64_t degradedSeconds() const;

 private:
  friend struct testing::RuntimeTestAccess;

  // Puts the resolver policy in force and logs its pool's changes.
  void installResolverPolicy(const log::LoggerPtr& logger, const std::shared_ptr<api::DNSResolverPolicy>& policy)
      REQUIRES(state_.choiceMu()) EXCLUDES(servicesMu_);
  // The server the computer should use (none: steering ends), starting or stopping the local
  // proxy as the choice needs it.
  std::optional<resolver::ServerAddress> chooseServer(const log::LoggerPtr& logger,
                                                      const std::optional<resolver::ServerAddress>& policyDNS,
                                                      const std::string& gatewayDNS, bool required)
      REQUIRES(state_.choiceMu());
  // No server is wanted: removes the one applied, if any, and switches the leak guard off.
  void endSteering(const log::LoggerPtr& logger, const DNSState::ChoiceInputs& in) REQUIRES(state_.choiceMu());
  // The wanted server is the applied one: whether it must be set again all the same (a
  // forced apply, a drifted resolver, or the proxy falling back to gatewayDNS in desired).
  bool unchangedNeedsApply(const log::LoggerPtr& logger, resolver::ServerAddress& desired,
                           const std::string& gatewayDNS, bool force, bool redirectErr) REQUIRES(state_.choiceMu());
  // Points the computer at desired and records the outcome, verified, or the failure.
  void setServer(const log::LoggerPtr& logger, const resolver::ServerAddress& server, const std::string& previous)
      REQUIRES(state_.choiceMu());
  // Makes sure the block page and the local proxy run, the proxy in front of upstream (or of
  // the required pool); false when a new proxy cannot start.
  bool ensureProxy(const log::LoggerPtr& logger, const std::string& upstream);
  // Keeps a started block page server unless a stop ran since generation; false: not kept.
  bool publishBlockPage(const std::shared_ptr<BlockPageServer>& server, uint64_t generation);
  void disableLeakGuard(const std::string& reason);
  // Raises the guard in strict mode while the steering is not verified, lowers it otherwise.
  void reconcileLeakGuard(const std::string& state);

  const log::LoggerPtr logger_;
  const std::shared_ptr<DNSManager> dnsManager_;
  const std::shared_ptr<DNSLeakGuard> leakGuard_;
  const std::function<std::shared_ptr<DNSProxy>(const std::string&)> newProxy_;
  const std::function<std::shared_ptr<BlockPageServer>()> newBlockPage_;
  Clock& clock_;
  EngineRunRefs& runRefs_;
  const std::function<bool(const api::DNSResolverPolicy*)> poolUnavailable_;
  const std::function<std::string()> tunnelIface_;
  const std::function<std::string()> egressIface_;

  DNSState state_;
  // Serialises starting and stopping the block page and the local DNS proxy, so that a
  // teardown stopping them never misses one started meanwhile. Held across their start and
  // stop; taken after the DNS choice's lock.
  Mutex servicesMu_ ACQUIRED_AFTER(state_.choiceMu());
};

}  // namespace torvane::daemon
