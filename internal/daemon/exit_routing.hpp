// Exit-node routing: which gateway, if any, carries all of the computer's internet traffic,
// the agent's own ranking of the exit candidates, the automatic switch away from a dead exit
// node, the exit peer's health and the gateways' latency probes. It owns the exit state
// (exit_state.hpp); the status board reads its status part through the state's fillStatus.
//
// Locks: the exit-node operation lock (its state's, a try-lock) comes before every other
// lock; the state's field lock is a leaf. It takes no lock of its own across a step: a whole
// apply that runs its exit step holds the Runtime's apply lock, and the re-apply it asks for
// goes through the Runtime's apply with no lock of this component held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/daemon/dns_steering.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/exit_state.hpp"
#include "internal/log/log.hpp"
#include "internal/state/state.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

class StatusBoard;

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class ExitRouting {
 public:
  struct Deps {
    Clock& clock;
    log::LoggerPtr logger;
    // Shows the exit in the status and tells whether the engine runs.
    StatusBoard& board;
    // The engine run's manager, supervisor and last applied configuration.
    EngineRunRefs& runRefs;
    // The exit resolver is the DNS steering's to use.
    DNSSteering& dns;
    // Applies the cached configuration again, read under the apply lock (the Runtime's
    // apply): the error of the apply, or its absence.
    std::function<Status(const std::shared_ptr<wg::Manager>&)> applyCached;
    // The same, logging its outcome under the reason given.
    std::function<void(const std::shared_ptr<wg::Manager>&, const std::string&)> reapplyCached;
    // Lifts the verification's fail-closed state when it is engaged.
    std::function<void(const log::LoggerPtr&)> liftFailClosed;
    // Runs a task that the Runtime tracks.
    std::function<void(std::function<void()>)> goTracked;
    // Runs a tracked latency measurement on the Runtime's latency pool.
    std::function<Status(std::function<void()>)> startLatencyTask;
  };
  explicit ExitRouting(Deps deps);
  ExitRouting(const ExitRouting&) = delete;
  ExitRouting& operator=(const ExitRouting&) = delete;

  ExitState& state() { return state_; }
  const ExitState& state() const { return state_; }

  // ---- routing (exit_routing.cpp) ----
  // Applies a change of the exit-node choice at once: the DNS proxy is pointed at the next
  // exit resolver first, then the cached configuration is applied again.
  Status ReapplyExitConfig();
  // The exit step of an apply: gives the chosen exit gateway the default routes in desired
  // and updates the status.
  void applyExitNode(const log::LoggerPtr& logger, const api::ConfigResponse& cfg,
                     std::map<std::string, wg::PeerConfig>& desired);
  // For an apply that offers no exit gateway: the exit the status still names has lost its
  // default routes with this apply.
  void clearExitNotOffered(const log::LoggerPtr& logger, const api::ConfigResponse& cfg);
  void preRetargetExitDNS(const api::ConfigResponse& cfg);
  // The first configuration of a connect run: its exit policy, and the account's stored choice
  // when the Runtime holds none (applied again at once when it changed the choice).
  void adoptExitPolicy(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                       const api::ConfigResponse& acfg, const state::AgentState& st);

  // ---- candidates (exit_candidates.cpp) ----
  // The exit gateway the agent's own ranking puts first for the last applied configuration;
  // empty before the first one.
  std::string AutoPickExitNodeID();
  std::string rankExitCandidates(const api::ConfigResponse& cfg, const std::string& excludeID, TimePoint now);
  // Clears the notice an automatic exit switch left in the status.
  void clearExitSwitchNotice();
  // The last applied configuration; null before the first.
  std::shared_ptr<const api::ConfigResponse> lastConfigResponse() const;

  // ---- automatic switch (exit_failover.cpp) ----
  // One sample of a dead exit node (the sampler's, right after the exit-health sample):
  // switch to the best other exit, or tell the user once when the exit is theirs.
  void evaluateExitFailover(const log::LoggerPtr& logger, TimePoint now);

  // ---- health and probes (status_peers.cpp) ----
  // One exit-health sample (the sampler's, every 5 s).
  void evaluateExitHealth(const log::LoggerPtr& logger);
  void setExitNodeStatus(const std::string& s);
  // One tracked task per gateway with a tunnel address sends it a datagram; returns at once.
  void pingGatewayTunnelIPs(const log::LoggerPtr& logger, const std::vector<api::PeerConfig>& peers);
  void pingAndMeasureGatewayLatency(const log::LoggerPtr& logger, const std::vector<api::PeerConfig>& peers);

 private:
  friend struct testing::RuntimeTestAccess;

  // The gateway this apply gives the default routes: the user's choice, or the ranking's
  // first when there is none. None when the choice is no longer offered (the user is told).
  std::optional<api::PeerConfig> exitGatewayForApply(const log::LoggerPtr& logger, const api::ConfigResponse& cfg,
                                                     const std::string& selected);
  // The status names gw as the exit that carries traffic, and its resolver becomes the exit DNS.
  void noteExitConnected(const log::LoggerPtr& logger, const api::PeerConfig& gw);
  // The selected gateway when the exit policy offers it; none otherwise.
  std::optional<api::PeerConfig> selectExitGateway(const log::LoggerPtr& logger, const api::ConfigResponse& cfg,
                                                   const std::string& selected);
  void setExitSwitchNotice(const std::string& notice, TimePoint at);

  Clock& clock_;
  const log::LoggerPtr logger_;
  StatusBoard& board_;
  EngineRunRefs& runRefs_;
  DNSSteering& dns_;
  const std::function<Status(const std::shared_ptr<wg::Manager>&)> applyCached_;
  const std::function<void(const std::shared_ptr<wg::Manager>&, const std::string&)> reapplyCached_;
  const std::function<void(const log::LoggerPtr&)> liftFailClosed_;
  const std::function<void(std::function<void()>)> goTracked_;
  const std::function<Status(std::function<void()>)> startLatencyTask_;

  ExitState state_;
};

}  // namespace torvane::daemon
