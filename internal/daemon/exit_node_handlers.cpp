// The exit-node handlers: "SetExitNodeEnabled" and "SelectExitNode" record the user's choice
// in the Runtime and the active account, have the engine re-apply the exit routes, and after
// a selection kick the exit gateway's WireGuard handshake with a few datagrams through the
// tunnel.
#include <fmt/format.h>


#include "internal/base/text.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/exit_kick.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kOptionalMode = "optional";

// Whether the exit policy offers the gateway as an exit node.
bool exitPolicyOffers(const api::ConfigResponse* cfg, const std::string& id) {
  if (cfg == nullptr) return false;
  if (cfg->Exit) {
    const auto* gw = findGatewayByID(cfg->Exit->Gateways, id);
    if (gw && offeredInExitSection(*gw)) return true;
  }
  const auto* peer = findGatewayByID(cfg->Peers, id);
  return peer && offeredAmongPeers(*peer);
}

// Runs body while holding the exit-node operation lock; a request that finds it held is
// refused at once instead of queueing.
template <class F>
Status withExitNodeOp(ExitState& exits, F&& body) NO_THREAD_SAFETY_ANALYSIS {
  if (!exits.tryBeginOperation()) return fail(ErrExitNodeBusy);
  deferred release([&exits]() NO_THREAD_SAFETY_ANALYSIS { exits.endOperation(); });
  return body();
}


}  // namespace

std::string firstExitNodeID(const api::ConfigResponse* cfg) {
  if (cfg == nullptr) return "";
  for (const auto& peer : cfg->Peers) {
    if (offeredAmongPeers(peer)) return peer.ID;
  }
  if (cfg->Exit) {
    for (const auto& gw : cfg->Exit->Gateways) {
      if (offeredInExitSection(gw)) return gw.ID;
    }
  }
  return "";
}

std::string exitTunnelIPOf(const api::PeerConfig& gw) {
  if (!gw.TunnelAddress.empty()) {
    if (auto p = platform::Prefix::parse(gw.TunnelAddress)) return p->addr().str();
    return gw.TunnelAddress;
  }
  for (const auto& cidr : gw.AllowedIPs) {
    auto p = platform::Prefix::parse(cidr);
    if (!p) continue;
    platform::Addr a = p->addr().unmap();
    if (a.is4() && a.as4()[0] == 10 && a.as4()[1] == 100) return a.str();
  }
  return "";
}

Status Daemon::SetExitNodeEnabled(const Context&, bool enabled) {
  logger->info("SetExitNodeEnabled called", {{"enabled", enabled}});
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  Runtime& r = *held;
  ExitRouting& exits = r.exitRouting();
  return withExitNodeOp(exits.state(), [&]() -> Status {
    // Both are read before the choice below changes.
    const std::string ranked = exits.AutoPickExitNodeID();
    const auto last = exits.lastConfigResponse();
    const bool pickIsAuto = !(last && last->Exit && last->Exit->SelectionMode == "specific");

    std::string selected;
    bool selectionAuto = false;
    {
      const std::string mode = exits.state().selection().mode;
      if (mode != kOptionalMode) {
        return fail(fmt::format("exit node toggle only available in optional mode (current: {})", mode));
      }
      const std::string pick = ranked.empty() ? firstExitNodeID(r.runRefs.config().get()) : ranked;
      const ExitState::enableOutcome set = exits.state().setEnabled(enabled, pick, pickIsAuto);
      if (set.picked) {
        logger->info("auto-selected exit node on enable",
                     {{"exit_node_id", pick}, {"ranked", !ranked.empty()}, {"selection_auto", pickIsAuto}});
      }
      selected = set.now.selectedID;
      selectionAuto = set.now.selectionAuto;
    }
    exits.clearExitSwitchNotice();
    logger->info("exit node enabled preference set", {{"enabled", enabled}});
    persistExitPrefs(enabled, selected, selectionAuto);
    exits.setExitNodeStatus(enabled ? "connecting" : "disconnecting");
    if (auto st = exits.ReapplyExitConfig(); !st) {
      logger->warn("failed to reapply exit config", {{"error", st.error()}});
      return st;
    }
    if (!enabled) settleAfterExitDisable(r);
    (void)ReconcileFarwayFromIdentity();
    return ok();
  });
}

Status Daemon::SelectExitNode(const Context&, const std::string& exitNodeID) {
  logger->info("SelectExitNode called", {{"exit_node_id", exitNodeID}});
  auto held = runtime();
  if (!held) return fail(ErrRuntimeNotInitialized);
  Runtime& r = *held;
  ExitRouting& exits = r.exitRouting();
  return withExitNodeOp(exits.state(), [&]() -> Status {
    std::string tunnelIP;
    bool enabled = false;
    {
      const std::string mode = exits.state().selection().mode;
      if (mode != kOptionalMode) {
        return fail(fmt::format("exit node selection only available in optional mode (current: {})", mode));
      }
      const std::shared_ptr<const api::ConfigResponse> cached = r.runRefs.config();
      const api::ConfigResponse* cfg = cached.get();
      // A choice the policy does not offer would sit in the stored preference and be applied
      // against the policy's will the next time the account loads.
      if (!exitNodeID.empty() && !exitPolicyOffers(cfg, exitNodeID)) {
        logger->warn("exit gateway not found in config", {{"exit_node_id", exitNodeID}});
        return failf("exit node {} is not offered by the exit policy", text::quote(exitNodeID));
      }
      enabled = exits.state().select(exitNodeID);
      if (!exitNodeID.empty()) {
        const api::PeerConfig* gw = cfg && cfg->Exit ? findGatewayByID(cfg->Exit->Gateways, exitNodeID) : nullptr;
        if (gw == nullptr && cfg != nullptr) gw = findGatewayByID(cfg->Peers, exitNodeID);
        if (gw != nullptr) {
          tunnelIP = exitTunnelIPOf(*gw);
          if (!gw->TunnelAddress.empty()) {
            logger->info("found exit gateway tunnel IP from TunnelAddress",
                         {{"exit_node_id", exitNodeID}, {"tunnel_ip", tunnelIP}});
          } else if (!tunnelIP.empty()) {
            logger->info("found exit gateway tunnel IP from AllowedIPs",
                         {{"exit_node_id", exitNodeID}, {"tunnel_ip", tunnelIP}});
          }
        }
      }
    }
    exits.clearExitSwitchNotice();
    logger->info("exit node selected", {{"exit_node_id", exitNodeID}, {"tunnel_ip", tunnelIP}});
    persistExitPrefs(enabled, exitNodeID, false);
    exits.setExitNodeStatus(exitNodeID.empty() ? "disconnecting" : "connecting");
    if (auto st = exits.ReapplyExitConfig(); !st) {
      logger->warn("failed to reapply exit config", {{"error", st.error()}});
      return st;
    }
    if (exitNodeID.empty()) settleAfterExitDisable(r);
    if (!tunnelIP.empty()) {
      startExitTask(r, [&r, lg = logger, tunnelIP, exitNodeID] { kickExitHandshake(r, lg, tunnelIP, exitNodeID); });
    }
    (void)ReconcileFarwayFromIdentity();
    return ok();
  });
}

std::string shortPeerKey(const std::string& key) {
  return key.size() > 8 ? key.substr(0, 8) + "..." : key;
}

void Daemon::kickExitHandshake(Runtime& r, const log::LoggerPtr& lg, const std::string& tunnelIP,
                               const std::string& exitNodeID) {
  // The pauses end with the Runtime, so that its Wait at shutdown is not held up by them.
  const Context ctx = r.engineCtl.parent();
  lg->info("forcing WireGuard handshake with exit node tunnel IP",
           {{"tunnel_ip", tunnelIP}, {"exit_node_id", exitNodeID}});
  for (int attempt = 1; attempt <= kExitKickAttempts; attempt++) {
    if (auto st = exitKickSendHook(tunnelIP, kExitKickPort); !st) {
      lg->debug("UDP dial to exit tunnel failed", {{"attempt", attempt}, {"error", st.error()}});
      continue;
    }
    lg->debug("UDP ping sent to exit tunnel", {{"attempt", attempt}, {"tunnel_ip", tunnelIP}});
    (void)r.clock.sleep(ctx, kExitKickPause);
  }
  (void)r.clock.sleep(ctx, kExitKickSettle);

  if (const std::shared_ptr<wg::Manager> mgr = r.runRefs.manager()) {
    if (auto peers = mgr->GetPeers()) reportExitHandshake(lg, *peers, tunnelIP, exitNodeID, r.clock.now());
  }
  lg->info("handshake initiation complete", {{"exit_node_id", exitNodeID}});
}

void reportExitHandshake(const log::LoggerPtr& lg, const std::vector<wg::Peer>& peers, const std::string& tunnelIP,
                         const std::string& exitNodeID, TimePoint now) {
  for (const auto& peer : peers) {
    bool carries = false;
    for (const auto& ip : peer.AllowedIPs) {
      if (ip == tunnelIP + "/32" || ip == tunnelIP) {
        carries = true;
        break;
      }
    }
    if (!carries) continue;
    if (peer.LastHandshake != TimePoint{}) {
      const Duration age = now - peer.LastHandshake;
      lg->info("exit node handshake verified", {{"exit_node_id", exitNodeID},
                                                {"peer_pubkey", shortPeerKey(peer.PublicKey)},
                                                {"last_handshake", text::formatDuration(age)},
                                                {"handshake_ok", age < kExitHandshakeFresh}});
    } else {
      lg->warn("exit node has NO handshake yet", {{"exit_node_id", exitNodeID},
                                                  {"peer_pubkey", shortPeerKey(peer.PublicKey)},
                                                  {"endpoint", peer.Endpoint}});
    }
  }
}

void Daemon::startExitTask(Runtime& r, std::function<void()> fn) {
  if (auto started = r.tryGoTracked(std::move(fn)); !started) {
    logger->warn("failed to start exit-node task", {{"error", started.error().message()}});
  }
}

void Daemon::settleAfterExitDisable(Runtime& r) {
  // The re-apply set "disabled" already; the status stays "disconnecting" until the
  // internet answers without the exit.
  r.exitRouting().setExitNodeStatus("disconnecting");
  startExitTask(r, [&r] {
    settleExitDisable([&r](const std::string& s) { r.exitRouting().setExitNodeStatus(s); }, exitProbeFn, r.clock);
  });
}

}  // namespace torvane::daemon
