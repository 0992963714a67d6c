// Keeping the tunnel usable while the computer's network changes under it: network-change
// recovery and its follow-up, stale-connection recovery and data-stall tracking. The
// session loop calls it; the per-run memory it works on is the loop's (loop_state.hpp),
// what outlives a run is its own: a network change noted while the engine was stopped, and
// when the last stale-connection action ran.
//
// Everything here runs on the session loop's task except what it starts as tracked tasks;
// no lock is held while the WireGuard manager, the kill switch or the network is called.
// Its stale-action lock is a leaf.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/client.hpp"
#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/dns_steering.hpp"
#include "internal/daemon/engine_run_refs.hpp"
#include "internal/daemon/kill_switch_control.hpp"
#include "internal/daemon/loop_state.hpp"
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/daemon/status_board.hpp"
#include "internal/log/log.hpp"
#include "internal/state/state.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class NetworkRecovery {
 public:
  using ConfigPtr = std::shared_ptr<const api::ConfigResponse>;
  struct Deps {
    log::LoggerPtr logger;
    Clock& clock;
    // The engine run's supervisor, punch manager and relay rotator.
    EngineRunRefs& runRefs;
    // Whether the engine runs and the connection state.
    const StatusBoard& board;
    // A change repairs the DNS settings with force.
    DNSSteering& dns;
    // A change runs the kill switch's maintenance at once.
    KillSwitchControl& killSwitch;
    // Absent where the computer has no DNS manager.
    std::shared_ptr<DNSManager> dnsManager;
    std::function<Status(wg::Manager&)> rebindWGSocket;
    // The cached configuration, and applying one (the Runtime's whole apply).
    std::function<ConfigPtr()> lastConfig;
    std::function<Result<ConfigPtr>(const log::LoggerPtr&, const std::shared_ptr<wg::Manager>&, ConfigPtr)>
        applyConfig;
    // The heartbeat's configuration reload: false only when the configuration could not be fetched.
    std::function<bool(const Context&, state::AgentState&, const config::Config&, const std::shared_ptr<api::Client>&,
                       const std::shared_ptr<wg::Manager>&, loopState&)>
        handleReloadConfig;
    // The engine's recovery restart: false when its cooldown refused it.
    std::function<bool(const std::string& reason)> requestRecoveryRestart;
    // Sends each gateway's tunnel address a datagram, in tasks of their own.
    std::function<void(const log::LoggerPtr&, const std::vector<api::PeerConfig>&)> pingGatewayTunnelIPs;
    // Tells the Farway side that the network changed.
    std::function<void()> fireNetworkChangeHook;
    // Runs a task the Runtime tracks.
    std::function<void(std::function<void()>)> goTracked;
  };
  explicit NetworkRecovery(Deps deps);
  NetworkRecovery(const NetworkRecovery&) = delete;
  NetworkRecovery& operator=(const NetworkRecovery&) = delete;

  // The status update on every status tick, after a successful peer query.
  void updatePeerTraffic(const std::vector<wg::Peer>& peers, loopState& ls);
  // Each signal of the network monitor, and a change noted while the engine was stopped.
  void applyNetworkChangeRecovery(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                                  const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                                  loopState& ls, const std::shared_ptr<std::atomic<bool>>& netHBInFlight, bool slept);
  // Applies the cached configuration and its DNS again while the engine runs.
  void reassertNetworkConfig(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr);
  // Every status tick while a change's follow-up is pending.
  void checkPostNetChangeRecovery(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                                  const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                                  loopState& ls);
  // Every tenth status tick.
  void checkStaleConnection(const Context& ctx, state::AgentState& st, const config::Config& cfg,
                            const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                            loopState& ls);

  // A wake from sleep while no engine ran, replayed once by the next run's session loop.
  void noteNetworkChangeWhileStopped();
  bool consumeNetworkChangeWhileStopped();
  // A fresh engine attempt: no stale-connection action of the last run holds the next back.
  void forgetStaleAction() EXCLUDES(staleMu_);

 private:
  friend struct testing::RuntimeTestAccess;

  bool hasDataStall(loopState& ls);
  // Whether a configured gateway that was declared dead answers again while its recovery hold
  // runs: the status still shows it unreachable, but it is failing no more.
  bool anyGatewayRecovering(const loopState& ls);
  void recoverMissedNetworkChange(const std::shared_ptr<wg::Manager>& mgr);
  // One hole-punch pass over every gateway in a task of its own, when a punch manager exists.
  void punchAllInTask();
  // The immediate heartbeat after a network change, single-flight through inFlight.
  void sendNetworkChangeHeartbeat(const Context& ctx, const state::AgentState& st,
                                  const std::shared_ptr<api::Client>& client,
                                  const std::shared_ptr<std::atomic<bool>>& inFlight);
  // Whether a stale-connection action may run at now: none ran within spacing. A true answer
  // records now as the last one.
  bool claimStaleAction(TimePoint now, Duration spacing) EXCLUDES(staleMu_);

  const log::LoggerPtr logger;
  Clock& clock;
  EngineRunRefs& runRefs;
  const StatusBoard& board_;
  DNSSteering& dns;
  KillSwitchControl& killSwitch;
  const std::shared_ptr<DNSManager> dnsManager;
  const std::function<Status(wg::Manager&)> rebindWGSocket;
  const std::function<ConfigPtr()> lastConfig;
  const std::function<Result<ConfigPtr>(const log::LoggerPtr&, const std::shared_ptr<wg::Manager>&, ConfigPtr)>
      applyConfig;
  const std::function<bool(const Context&, state::AgentState&, const config::Config&,
                           const std::shared_ptr<api::Client>&, const std::shared_ptr<wg::Manager>&, loopState&)>
      handleReloadConfig;
  const std::function<bool(const std::string&)> requestRecoveryRestart;
  const std::function<void(const log::LoggerPtr&, const std::vector<api::PeerConfig>&)> pingGatewayTunnelIPs;
  const std::function<void()> fireNetworkChangeHook;
  const std::function<void(std::function<void()>)> goTracked;

  std::atomic<bool> networkChangeWhileStopped_{false};
  // Kept outside the loop's per-run memory, so that the spacing of the actions holds when
  // the session loop starts again; a fresh engine attempt forgets it.
  Mutex staleMu_;
  TimePoint lastStaleReload_ GUARDED_BY(staleMu_){};
};

}  // namespace torvane::daemon
