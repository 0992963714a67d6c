// Which exit gateway the agent picks itself: under a required exit policy without a usable
// selection, and when the user enables an exit node without naming one.
#include "internal/daemon/exit_routing.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

bool offeredInExitSection(const api::PeerConfig& gw) { return !gw.ExitCapable || gw.ExitEnabled; }
bool offeredAmongPeers(const api::PeerConfig& gw) { return gw.ExitCapable && gw.ExitEnabled; }

const api::PeerConfig* findGatewayByID(const std::vector<api::PeerConfig>& list, const std::string& id) {
  for (const auto& gw : list) {
    if (gw.ID == id) return &gw;
  }
  return nullptr;
}

std::vector<api::PeerConfig> eligibleExitCandidates(const api::ConfigResponse& cfg) {
  std::vector<api::PeerConfig> out;
  if (cfg.Exit) {
    for (const auto& gw : cfg.Exit->Gateways) {
      if (offeredInExitSection(gw)) out.push_back(gw);
    }
  }
  for (const auto& p : cfg.Peers) {
    if (offeredAmongPeers(p)) out.push_back(p);
  }
  return out;
}

std::string pickExitFailoverTarget(const std::vector<api::PeerConfig>& candidates, const std::string& excludeID,
                                   const std::map<std::string, TimePoint>& handshakes,
                                   const std::function<int64_t(const std::string&)>& latency,
                                   const std::function<bool(const std::string&)>& forcedDead, TimePoint now) {
  const api::PeerConfig* best = nullptr;
  int64_t bestLatency = 0;
  const api::PeerConfig* fallback = nullptr;
  for (const auto& c : candidates) {
    if (c.ID == excludeID || forcedDead(c.ID)) continue;
    auto hs = handshakes.find(c.PublicKey);
    if (hs != handshakes.end() && hs->second != TimePoint{}) {
      // A handshake older than that makes a candidate neither best nor fallback.
      if (now - hs->second > kHandshakeStale) continue;
      const int64_t l = latency(c.ID);
      if (!best || l < bestLatency) {
        best = &c;
        bestLatency = l;
      }
    } else if (!fallback) {
      fallback = &c;
    }
  }
  if (best) return best->ID;
  return fallback ? fallback->ID : "";
}

std::string ExitRouting::rankExitCandidates(const api::ConfigResponse& cfg, const std::string& excludeID,
                                            TimePoint now) {
  const EngineRunRefs::Snapshot refs = runRefs_.snapshot();
  const std::shared_ptr<wg::Manager>& mgr = refs.manager;
  const std::shared_ptr<failoverSupervisor>& sup = refs.supervisor;
  std::map<std::string, TimePoint> handshakes;
  if (mgr) {
    if (auto peers = mgr->GetPeers()) {
      for (const auto& p : *peers) handshakes[p.PublicKey] = p.LastHandshake;
    }
  }
  auto latency = [&](const std::string& id) -> int64_t { return sup ? sup->getLatency(id) : 0; };
  auto forcedDead = [&](const std::string& id) { return sup && sup->IsGatewayForcedDead(id); };
  return pickExitFailoverTarget(eligibleExitCandidates(cfg), excludeID, handshakes, latency, forcedDead, now);
}

void ExitRouting::setExitSwitchNotice(const std::string& notice, TimePoint at) { state_.setNotice(notice, at); }

void ExitRouting::clearExitSwitchNotice() { state_.clearNotice(); }

std::shared_ptr<const api::ConfigResponse> ExitRouting::lastConfigResponse() const { return runRefs_.config(); }

std::string ExitRouting::AutoPickExitNodeID() {
  auto cfg = lastConfigResponse();
  if (!cfg) return "";
  return rankExitCandidates(*cfg, "", clock_.now());
}

}  // namespace torvane::daemon
