// Which gateway, if any, carries all of the computer's internet traffic: the exit step of
// every configuration apply, the re-apply after the user's exit choice changed, and the exit
// policy a connect run adopts.
#include "internal/base/text.hpp"
#include "internal/daemon/exit_routing.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kDefaultRouteV4 = "0.0.0.0/0";
constexpr std::string_view kDefaultRouteV6 = "::/0";

}  // namespace

ExitRouting::ExitRouting(Deps deps)
    : clock_(deps.clock),
      logger_(std::move(deps.logger)),
      board_(deps.board),
      runRefs_(deps.runRefs),
      dns_(deps.dns),
      applyCached_(std::move(deps.applyCached)),
      reapplyCached_(std::move(deps.reapplyCached)),
      liftFailClosed_(std::move(deps.liftFailClosed)),
      goTracked_(std::move(deps.goTracked)),
      startLatencyTask_(std::move(deps.startLatencyTask)) {}

std::optional<api::PeerConfig> ExitRouting::selectExitGateway(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                                                              const std::string& selected) {
  if (selected.empty()) return std::nullopt;
  const std::vector<api::PeerConfig> none;
  const auto& exitGateways = cfg.Exit ? cfg.Exit->Gateways : none;
  const api::PeerConfig* inSection = findGatewayByID(exitGateways, selected);
  if (inSection && offeredInExitSection(*inSection)) {
    lg->info("found selected exit gateway in Exit.Gateways", {{"gateway_id", inSection->ID}});
    return *inSection;
  }
  const api::PeerConfig* peer = findGatewayByID(cfg.Peers, selected);
  if (peer && offeredAmongPeers(*peer)) {
    lg->info("found selected exit gateway in Peers", {{"gateway_id", peer->ID}});
    return *peer;
  }
  if (inSection || peer) {
    // A gateway that exists but is not offered as an exit must never take the default
    // routes: the policy decides which gateways may see all of the computer's traffic.
    lg->warn("selected gateway is not offered as an exit node", {{"selected_id", selected}});
    return std::nullopt;
  }
  lg->warn("selected exit gateway not found in config",
           {{"selected_id", selected},
            {"exit_gateways", static_cast<int64_t>(exitGateways.size())},
            {"peers", static_cast<int64_t>(cfg.Peers.size())}});
  return std::nullopt;
}

void ExitRouting::clearExitNotOffered(const log::LoggerPtr& lg, const api::ConfigResponse& cfg) {
  if (!state_.clearCarryingTraffic()) return;
  lg->info("exit node not applied", {{"mode", cfg.Exit ? cfg.Exit->Mode : std::string()}, {"reason", "no exit gateway offered"}});
}


namespace {

// Whether this apply gives an exit the default routes: always when the policy requires an
// exit, when the user switched one on and selected it when the policy leaves it to them.
bool exitApplyWanted(const log::LoggerPtr& lg, const std::string& mode, const exitSelection& choice) {
  const bool shouldApply =
      mode == "require" || (mode == "optional" && !choice.selectedID.empty() && choice.enabled);
  lg->info("exit node decision", {{"mode", mode},
                                  {"exit_enabled", choice.enabled},
                                  {"selected_id", choice.selectedID},
                                  {"should_apply", shouldApply}});
  return shouldApply;
}

// Gives gw both default routes: beside its service routes when it is a service gateway too,
// else as a peer of its own.
void addExitDefaultRoutes(const log::LoggerPtr& lg, const api::PeerConfig& gw, const std::string& mode,
                          const std::string& selected, std::map<std::string, wg::PeerConfig>& desired) {
  auto it = desired.find(gw.PublicKey);
  const bool sharesServiceGateway = it != desired.end();
  if (sharesServiceGateway) {
    it->second.AllowedIPs.emplace_back(kDefaultRouteV4);
    it->second.AllowedIPs.emplace_back(kDefaultRouteV6);
  } else {
    it = desired
             .insert_or_assign(gw.PublicKey,
                               wg::PeerConfig{gw.PublicKey,
                                              gw.Endpoint,
                                              {std::string(kDefaultRouteV4), std::string(kDefaultRouteV6)},
                                              static_cast<int>(gw.Keepalive)})
             .first;
  }
  lg->info(sharesServiceGateway ? "added exit routes to existing service gateway" : "configured exit node",
           {{"gateway_id", gw.ID},
            {"gateway_name", gw.Name},
            {"region", gw.Region},
            {"mode", mode},
            {"user_selected", selected},
            {"final_allowed_ips", text::join(it->second.AllowedIPs, ",")}});
}

}  // namespace

void ExitRouting::applyExitNode(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                                std::map<std::string, wg::PeerConfig>& desired) {
  if (!cfg.Exit || cfg.Exit->Gateways.empty()) return;
  const api::ExitConfig& exit = *cfg.Exit;
  const exitSelection choice = state_.selection();
  if (!exitApplyWanted(lg, exit.Mode, choice)) {
    state_.markDisabled();
    lg->info("exit node not applied", {{"mode", exit.Mode}, {"reason", "optional mode - user has not enabled"}});
    return;
  }
  const std::optional<api::PeerConfig> gw = exitGatewayForApply(lg, cfg, choice.selectedID);
  if (!gw) return;
  addExitDefaultRoutes(lg, *gw, exit.Mode, choice.selectedID, desired);
  noteExitConnected(lg, *gw);
}

std::optional<api::PeerConfig> ExitRouting::exitGatewayForApply(const log::LoggerPtr& lg,
                                                                const api::ConfigResponse& cfg,
                                                                const std::string& selected) {
  const api::ExitConfig& exit = *cfg.Exit;
  std::optional<api::PeerConfig> gw = selectExitGateway(lg, cfg, selected);
  if (!gw && exit.Mode == "optional" && !selected.empty()) {
    // The user's choice is no longer offered: tell them rather than carry their traffic
    // through a gateway they did not choose.
    state_.markDisabled();
    setExitSwitchNotice(fmt::format("Selected exit node {} is no longer available. Pick another exit node.", selected),
                        clock_.now());
    lg->warn("selected exit gateway not in offer - refusing silent fallback",
             {{"selected_id", selected}, {"offered", static_cast<int64_t>(exit.Gateways.size())}});
    return std::nullopt;
  }
  if (!gw) {
    const std::string ranked = rankExitCandidates(cfg, "", clock_.now());
    const api::PeerConfig* pick = ranked.empty() ? nullptr : findGatewayByID(exit.Gateways, ranked);
    gw = pick ? *pick : exit.Gateways.front();
    lg->info("using default exit gateway", {{"gateway_id", gw->ID}, {"selected_id", selected}});
  }
  return gw;
}

void ExitRouting::noteExitConnected(const log::LoggerPtr& lg, const api::PeerConfig& gw) {
  const auto hp = platform::splitHostPort(gw.Endpoint);
  state_.markConnected(gw.ID, gw.Region, hp ? hp->first : gw.Endpoint);
  // A connected exit ends a fail-closed state the verification raised, if one stands.
  liftFailClosed_(lg);

  if (std::string resolver = gatewayResolverAddress(gw); !resolver.empty()) {
    dns_.state().setExitServer(resolver);
    lg->info("exit DNS server saved", {{"dns_server", resolver}});
  }
}

Status ExitRouting::ReapplyExitConfig() {
  const EngineRunRefs::Snapshot refs = runRefs_.snapshot();
  const std::shared_ptr<const api::ConfigResponse> cached = refs.config;
  const std::shared_ptr<wg::Manager> mgr = refs.manager;
  const bool running = board_.engineRunning();
  if (!running || !mgr) return fail("engine not running");
  if (!cached) return fail("no config cached");
  logger_->info("reapplying exit config after user change");
  preRetargetExitDNS(*cached);
  // The record is read again under the apply lock: an apply that ran since is newer.
  return applyCached_(mgr);
}

void ExitRouting::preRetargetExitDNS(const api::ConfigResponse& cfg) {
  const std::shared_ptr<DNSProxy> proxy = dns_.state().proxy();
  if (!proxy) return;
  const exitSelection choice = state_.selection();
  const std::string& mode = choice.mode;
  const std::string& selected = choice.selectedID;
  const bool enabled = choice.enabled;

  std::string next;
  const bool exitWanted = mode == "require" || (mode == "optional" && enabled && !selected.empty());
  if (exitWanted && cfg.Exit && !cfg.Exit->Gateways.empty()) {
    const api::PeerConfig* gw = findGatewayByID(cfg.Exit->Gateways, selected);
    next = gatewayResolverAddress(gw ? *gw : cfg.Exit->Gateways.front());
  }
  if (next.empty()) next = dns_.pickGatewayDNSHealthy(cfg.Peers);
  if (next.empty()) return;

  const std::string previous = proxy->Upstream();
  if (previous.empty() || previous == next) {
    proxy->SetUpstreams({next});
    return;
  }
  // The old resolver stays in the pool behind the new one until the switch has settled.
  proxy->SetUpstreams({next, previous});
  logger_->info("DNS proxy pre-retargeted for exit transition", {{"next", next}, {"previous", previous}});
}

void ExitRouting::adoptExitPolicy(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                                  const api::ConfigResponse& acfg, const state::AgentState& st) {
  std::map<std::string, api::PeerConfig> exitGateways;
  if (acfg.Exit) {
    for (const auto& gw : acfg.Exit->Gateways) exitGateways[gw.ID] = gw;
  }
  const std::string mode = acfg.Exit ? acfg.Exit->Mode : std::string();
  const ExitState::connectAdoption adopted =
      board_.adoptConnectPolicy(acfg.PolicyVersion, extractIP(acfg.TunnelCIDR), mode, exitGateways,
                                {"", st.ExitNodeEnabled, st.SelectedExitNodeID, st.ExitSelectionAuto});
  if (!adopted.preservedExit.empty()) {
    lg->info("preserving exit node on require->optional transition", {{"exit_node_id", adopted.preservedExit}});
  }
  if (adopted.restored) {
    lg->info("restored persisted exit node preference",
             {{"exit_node_id", st.SelectedExitNodeID}, {"selection_auto", st.ExitSelectionAuto}});
  }
  if (adopted.restored || !adopted.preservedExit.empty()) {
    // The apply above ran before the choice was back: without another one the exit routes
    // would wait for the next configuration change while the status shows the exit chosen.
    reapplyCached_(mgr, "exit node preference restored");
  }

  lg->info("exit node mode set from policy",
           {{"mode", mode}, {"exit_gateways", static_cast<int64_t>(exitGateways.size())}});
}

}  // namespace torvane::daemon
