// The Daemon's Farway operations as this build has them. The Farway feature (coordinator,
// credentials, region selection, the in-process tunnel) is not built yet: the identity is
// remembered and the controller is driven exactly as the feature expects, while every step
// that needs the coordinator reports that no Farway placement exists.
#include "internal/daemon/daemon.hpp"

namespace torvane::daemon {

void Daemon::SetFarwayTunnel(std::shared_ptr<TunnelController> controller) {
  if (auto* acceptor = dynamic_cast<bypassListAcceptor*>(controller.get())) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    acceptor->SetBypassIPsFn([weak]() -> std::vector<std::string> {
      auto d = weak.lock();
      auto r = d ? d->runtime() : nullptr;
      return r ? r->farwayBypassDestinations() : std::vector<std::string>{};
    });
  }
  MutexLock lock(farwayMu);
  farwayTunnel = std::move(controller);
}

std::shared_ptr<TunnelController> Daemon::farwayController() const {
  MutexLock lock(farwayMu);
  return farwayTunnel;
}

void Daemon::MaybeStartFarway() {
  // Nothing to start without the Farway coordinator.
}

void Daemon::SetFarwayIdentity(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
  auto r = runtime();
  if (r && !r->AuthOK()) return;
  MutexLock lock(farwayIdentMu);
  farwayTenantID = tenantID;
  farwayAgentID = agentID;
  farwayTokenFn = std::move(tokenFn);
}

void Daemon::ClearFarwayIdentity() {
  MutexLock lock(farwayIdentMu);
  farwayTenantID.clear();
  farwayAgentID.clear();
  farwayTokenFn = nullptr;
}

void Daemon::DisableFarway(const Context&) {
  // No Farway runtime exists in this build, so there is nothing to detach or revoke.
}

std::string Daemon::ReconcileFarwayFromIdentity() {
  MutexLock lock(farwayReconcileMu);
  // Without the coordinator there is no policy state to reconcile to, identity or not.
  return "";
}

void Daemon::ReconnectFarway() {
  if (auto r = runtime(); r && r->UserDisconnected()) {
    logger->info("farway: skip reconnect — user disconnected");
    return;
  }
  auto controller = farwayController();
  if (!controller) return;
  if (auto st = controller->Reconnect(Context::background()); !st) {
    logger->warn("farway: reconnect after network change failed", {{"error", st.error()}});
    return;
  }
  logger->info("farway: network-change recovery applied");
}

bool Daemon::farwayRestoreWanted() const {
  auto controller = farwayController();
  return controller && controller->HoldsTunnel();
}

void Daemon::RestoreFarwayRoutes() {
  auto r = runtime();
  if (r && r->UserDisconnected()) return;
  bool exitActive = false;
  if (r) {
    const exitSelection sel = r->exits.selection();
    exitActive = sel.enabled && !sel.selectedID.empty();
  }
  std::shared_ptr<TunnelController> controller;
  bool reassert = false;
  {
    MutexLock lock(farwayMu);
    controller = farwayTunnel;
    if (exitActive) {
      // The exit node carries the traffic; the Farway default route waits until it goes.
      farwayYieldedDefault = true;
      return;
    }
    reassert = farwayYieldedDefault;
  }
  if (!controller) return;
  if (hasUsableNetwork()()) {
    if (reassert) {
      MutexLock lock(farwayMu);
      farwayYieldedDefault = false;
    }
    if (auto st = controller->ReconcileDefaultRoute(Context::background(), reassert); !st)
      logger->warn("farway: reconcile default route failed", {{"error", st.error()}});
    return;
  }
  controller->DropDefaultRouteIfStale();
}

void Daemon::handleFarwayRoutingChanged(const Context&, std::shared_ptr<api::Client>) {
  // No region to re-evaluate without the coordinator.
}

FarwayPlacement Daemon::farwayPlacementStatus() { return {}; }

void Daemon::applyFarwayStatusOverlay(ipc::StatusResult&) {
  // No Farway policy state to report.
}

}  // namespace torvane::daemon
