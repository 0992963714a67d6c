#include "internal/daemon/runtime_wiring.hpp"

#include <system_error>

namespace torvane::daemon {

ExitRouting::Deps RuntimeWiring::exitRouting(Runtime& rt) {
  return {.clock = rt.clock,
          .logger = rt.logger,
          .board = rt.board_,
          .runRefs = rt.runRefs,
          .dns = rt.dns,
          .applyCached = [&rt](const std::shared_ptr<wg::Manager>& mgr) -> Status {
            auto applied = rt.applyCachedConfig(rt.logger, mgr);
            if (!applied) return fail(applied.error());
            return ok();
          },
          .reapplyCached = [&rt](const std::shared_ptr<wg::Manager>& mgr,
                                 const std::string& reason) { rt.reapplyCachedConfig(mgr, reason); },
          .liftFailClosed =
              [&rt](const log::LoggerPtr& lg) {
                if (rt.verifier.failClosedEngaged()) rt.verifier.liftFailClosed(lg);
              },
          .goTracked = [&rt](std::function<void()> fn) { rt.goTracked(std::move(fn)); },
          .startLatencyTask = [&rt](std::function<void()> fn) {
            return rt.startTracked(std::move(fn), [&rt](std::function<void()> t) {
              // The pool stops only as the Runtime goes, after every tracked task has ended.
              if (!rt.latencyWorkers.push(std::move(t))) {
                throw std::system_error(std::make_error_code(std::errc::operation_canceled));
              }
            });
          }};
}

PathHealth::Deps RuntimeWiring::pathHealth(Runtime& rt) {
  return {.logger = rt.logger,
          .clock = rt.clock,
          .runRefs = rt.runRefs,
          .hasUsableNetwork = [&rt] { return rt.hostServices.hasUsableNetwork(); },
          .usableNetworkReason = [&rt] { return rt.hostServices.usableNetworkReason(); },
          .rebindWGSocket = rt.rebindWGSocket,
          .goTracked = [&rt](std::function<void()> fn) { rt.goTracked(std::move(fn)); },
          .pingGateways =
              [&rt](const std::vector<api::PeerConfig>& peers) {
                rt.exitRouting_.pingGatewayTunnelIPs(rt.logger, peers);
              },
          .refreshDNSUpstream = [&rt](const std::vector<api::PeerConfig>& gateways,
                                      const PathHealth::Handshakes& handshakes,
                                      TimePoint now) { rt.dnsWatch.refreshUpstream(gateways, handshakes, now); },
          .reapplyCachedConfig = [&rt](const std::shared_ptr<wg::Manager>& mgr) {
            return rt.applyCachedConfig(rt.logger, mgr);
          }};
}

ConnectionVerifier::Deps RuntimeWiring::verifier(Runtime& rt, std::shared_ptr<KillSwitch> killSwitch) {
  return {.clock = rt.clock,
          .killSwitch = std::move(killSwitch),
          .raiseKillSwitch = [&rt] { return rt.raiseKillSwitchForRun(); },
          .lowerKillSwitch = [&rt](std::string_view line) { return rt.killSwitch_.lowerKillSwitch(line); },
          .board = rt.board_,
          .tunnelIface = [&rt] { return rt.tunnelIfaceName(); },
          .applyDNSRecords = [&rt](const log::LoggerPtr& lg,
                                   const api::ConfigResponse& cfg) { rt.dns.applyDNSRecords(lg, cfg); },
          .applyDNSConfig = [&rt](const log::LoggerPtr& lg,
                                  const api::ConfigResponse& cfg) { rt.dns.apply(lg, cfg, false); }};
}

DevicePolicyEnforcer::Deps RuntimeWiring::devicePolicy(Runtime& rt, std::shared_ptr<KillSwitch> killSwitch) {
  return {.logger = rt.logger,
          .clock = rt.clock,
          .cfgPath = rt.cfgPath,
          .board = rt.board_,
          .engine = *rt.engine,
          .killSwitch = std::move(killSwitch),
          .tamperCh = rt.tamperCh,
          .failClosedEngaged = [&rt] { return rt.verifier.failClosedEngaged(); },
          .engineCtl = rt.engineCtl,
          .goTracked = [&rt](std::function<void()> fn) { rt.goTracked(std::move(fn)); },
          .lowerKillSwitch = [&rt](std::string_view line) { return rt.killSwitch_.lowerKillSwitch(line); },
          .raiseKillSwitch = [&rt] { return rt.raiseKillSwitchForRun(); },
          .pauseKillSwitch = [&rt] { return rt.killSwitch_.pauseForCaptivePortal(); },
          .restoreKillSwitch = [&rt] { return rt.killSwitch_.restoreAfterCaptivePortal(); },
          .host = rt.hostServices};
}

NetworkRecovery::Deps RuntimeWiring::recovery(Runtime& rt) {
  return {.logger = rt.logger,
          .clock = rt.clock,
          .runRefs = rt.runRefs,
          .board = rt.board_,
          .dns = rt.dns,
          .killSwitch = rt.killSwitch_,
          .dnsManager = rt.dnsManager,
          .rebindWGSocket = rt.rebindWGSocket,
          .lastConfig = [&rt] { return rt.GetLastConfig(); },
          .applyConfig = [&rt](const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                               NetworkRecovery::ConfigPtr cfg) { return rt.applyConfig(lg, mgr, std::move(cfg)); },
          .handleReloadConfig =
              [&rt](const Context& ctx, state::AgentState& st, const config::Config& cfg,
                    const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                    loopState& ls) { return rt.handleReloadConfig(ctx, st, cfg, client, mgr, ls); },
          .requestRecoveryRestart = [&rt](const std::string& reason) { return rt.requestRecoveryRestart(reason); },
          .pingGatewayTunnelIPs =
              [&rt](const log::LoggerPtr& lg, const std::vector<api::PeerConfig>& peers) {
                rt.exitRouting_.pingGatewayTunnelIPs(lg, peers);
              },
          .fireNetworkChangeHook = [&rt] { rt.fireNetworkChangeHook(); },
          .goTracked = [&rt](std::function<void()> fn) { rt.goTracked(std::move(fn)); }};
}

}  // namespace torvane::daemon
