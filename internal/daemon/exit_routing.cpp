// Exit-node routing: which exit gateway carries the default routes, and re-applying the
// configuration after the exit-node choice changed. Kept minimal: the first offered exit
// gateway stands in for the ranking of path resilience.
#include "internal/daemon/runtime.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

namespace {

const api::PeerConfig* offeredExitGateway(const api::ExitConfig& exit, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const auto& gw : exit.Gateways) {
    if (gw.ID == id) return &gw;
  }
  return nullptr;
}

}  // namespace

void Runtime::applyExitNode(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                            std::map<std::string, wg::PeerConfig>& desired) {
  if (!cfg.Exit || cfg.Exit->Gateways.empty()) return;
  const api::ExitConfig& exit = *cfg.Exit;
  std::string selected;
  bool enabled = false;
  {
    ReaderLock lock(mu);
    selected = selectedExitNodeID;
    enabled = exitNodeEnabled;
  }
  const bool apply = exit.Mode == "require" || (exit.Mode == "optional" && !selected.empty() && enabled);
  lg->info("exit node decision",
           {{"mode", exit.Mode}, {"exit_enabled", enabled}, {"selected_id", selected}, {"should_apply", apply}});
  auto disable = [&] {
    WriterLock lock(mu);
    status.ExitNodeID.clear();
    status.ExitNodeRegion.clear();
    status.ExitEgressIP.clear();
    status.ExitNodeStatus = "disabled";
  };
  if (!apply) {
    disable();
    lg->info("exit node not applied", {{"mode", exit.Mode}, {"reason", "optional mode - user has not enabled"}});
    return;
  }
  const api::PeerConfig* gw = offeredExitGateway(exit, selected);
  if (!gw && exit.Mode == "optional" && !selected.empty()) {
    disable();
    lg->warn("selected exit gateway not in offer - refusing silent fallback",
             {{"selected_id", selected}, {"offered", static_cast<int64_t>(exit.Gateways.size())}});
    return;
  }
  if (!gw) {
    gw = &exit.Gateways.front();
    lg->info("using default exit gateway", {{"gateway_id", gw->ID}, {"selected_id", selected}});
  }
  auto it = desired.find(gw->PublicKey);
  if (it != desired.end()) {
    it->second.AllowedIPs.push_back("0.0.0.0/0");
    it->second.AllowedIPs.push_back("::/0");
    lg->info("added exit routes to existing service gateway", {{"gateway_id", gw->ID}, {"mode", exit.Mode}});
  } else {
    desired[gw->PublicKey] =
        wg::PeerConfig{gw->PublicKey, gw->Endpoint, {"0.0.0.0/0", "::/0"}, static_cast<int>(gw->Keepalive)};
    lg->info("configured exit node", {{"gateway_id", gw->ID}, {"mode", exit.Mode}});
  }
  WriterLock lock(mu);
  status.ExitNodeID = gw->ID;
  status.ExitNodeRegion = gw->Region;
  status.ExitNodeStatus = "connected";
  auto hp = platform::splitHostPort(gw->Endpoint);
  status.ExitEgressIP = hp ? hp->first : gw->Endpoint;
}

Status Runtime::ReapplyExitConfig() {
  std::shared_ptr<wg::Manager> mgr;
  bool running = false;
  {
    ReaderLock lock(mu);
    mgr = wgMgr;
    running = engineRunning;
  }
  if (!running || !mgr) return fail("engine not running");
  logger->info("reapplying exit config after user change");
  auto applied = applyCachedConfig(logger, mgr);
  if (!applied) return fail(applied.error());
  return ok();
}

}  // namespace torvane::daemon
