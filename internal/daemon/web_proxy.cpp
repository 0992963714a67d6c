// The secure web gateway on the agent's side: on every configuration apply, the gateway's
// inspection roots are installed first and the console user's web traffic is pointed at the
// proxy on a connected gateway's tunnel address second, so that a failed installation never
// leaves a user steered into an inspecting proxy whose root is not trusted. Teardown, sign-out
// and account changes undo both.
#include <charconv>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/platform/sockets.hpp"
#include "internal/trust/policy.hpp"
#include "internal/webproxy/proxy_url.hpp"
#include "internal/webproxy/steering.hpp"

namespace torvane::daemon {
namespace {

constexpr int kDefaultWebProxyPort = 3128;
constexpr auto kHandshakeFresh = std::chrono::seconds(180);
constexpr auto kWebProxyProbeTimeout = std::chrono::milliseconds(1500);
constexpr size_t kWebProxyProbeMax = 3;
constexpr auto kWebProxyPlacementSpacing = std::chrono::seconds(15);

WebProxyState::TrustStatus trustStatus(std::string state, std::string fingerprint = {}, int64_t generation = 0,
                                       std::string reason = {}) {
  WebProxyState::TrustStatus s;
  s.state = std::move(state);
  s.fingerprint = std::move(fingerprint);
  s.generation = generation;
  s.error = std::move(reason);
  return s;
}

std::string probeAddress(const std::string& ip, int port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

}  // namespace

std::pair<std::string, int> webProxySchemePort(const std::string& proxyURL) {
  auto u = webproxy::parseProxyURL(proxyURL);
  if (!u || u->host.empty()) return {"http", kDefaultWebProxyPort};
  std::string scheme = u->scheme == "https" ? "https" : "http";
  int port = 0;
  auto [end, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), port);
  if (u->port.empty() || ec != std::errc() || end != u->port.data() + u->port.size() || port < 1 || port > 65535) {
    port = kDefaultWebProxyPort;
  }
  return {scheme, port};
}

std::vector<webProxyCandidate> connectedWebProxyGateways(const api::ConfigResponse& cfg, const std::string& exitNodeID,
                                                         const std::map<std::string, TimePoint>& handshakes,
                                                         TimePoint now) {
  auto live = [&](const api::PeerConfig& p) -> std::optional<webProxyCandidate> {
    auto it = handshakes.find(p.PublicKey);
    if (it == handshakes.end() || it->second == TimePoint{} || now - it->second >= kHandshakeFresh) return std::nullopt;
    std::string ip = tunnelIPFromPeer(p);
    // Only an address literal is ever dialled: a name would be resolved outside the tunnel.
    if (ip.empty() || !platform::Addr::parse(ip)) return std::nullopt;
    return webProxyCandidate{p.ID, ip};
  };
  std::vector<webProxyCandidate> out;
  if (!exitNodeID.empty()) {
    const api::PeerConfig* exitGateway = nullptr;
    if (cfg.Exit) {
      for (const auto& g : cfg.Exit->Gateways) {
        if (g.ID == exitNodeID) {
          exitGateway = &g;
          break;
        }
      }
    }
    if (exitGateway == nullptr) {
      for (const auto& p : cfg.Peers) {
        if (p.ID == exitNodeID) {
          exitGateway = &p;
          break;
        }
      }
    }
    if (exitGateway != nullptr) {
      if (auto c = live(*exitGateway)) out.push_back(*c);
      return out;
    }
  }
  for (const auto& p : cfg.Peers) {
    if (auto c = live(p)) out.push_back(*c);
  }
  return out;
}

std::vector<webProxyCandidate> preferInspectingGateways(std::vector<webProxyCandidate> candidates,
                                                        const api::WebProxyConfig& web) {
  if (candidates.size() <= 1 || web.TLSInspectionReadyGatewayIDs.empty() || !trust::inspectionOn(web)) {
    return candidates;
  }
  const auto& ready = web.TLSInspectionReadyGatewayIDs;
  std::stable_partition(candidates.begin(), candidates.end(), [&](const webProxyCandidate& c) {
    return std::find(ready.begin(), ready.end(), c.gatewayID) != ready.end();
  });
  return candidates;
}

bool dialWebProxyListener(const std::string& addr, Duration timeout) {
  auto to = platform::AddrPort::parse(addr);
  if (!to) return false;
  auto intr = platform::NetInterrupt::make();
  if (!intr) return false;
  auto conn = platform::TcpStream::dial(*to, platform::NetClock::now() + timeout, *intr);
  return conn.has_value();
}

std::optional<std::map<std::string, TimePoint>> Runtime::currentWebProxyHandshakes() {
  if (webProxyHandshakesFn) return webProxyHandshakesFn();
  const std::shared_ptr<wg::Manager> mgr = runRefs.manager();
  if (!mgr) return std::nullopt;
  auto peers = mgr->GetPeers();
  if (!peers) return std::nullopt;
  std::map<std::string, TimePoint> out;
  for (const auto& p : *peers) out[p.PublicKey] = p.LastHandshake;
  return out;
}

bool Runtime::tlsInspectionReady(const api::ConfigResponse& cfg) const {
  const WebProxyState::Applied a = webProxyState.applied();
  return trust::tlsInspectionReady(cfg.WebProxy.get(), a.trustState, a.trustFingerprint, tlsTrustMgr != nullptr);
}

Runtime::desiredWebProxy Runtime::desiredWebProxyURL(const log::LoggerPtr& lg, const api::ConfigResponse& cfg) {
  if (!cfg.WebProxy || !cfg.WebProxy->Enabled || cfg.WebProxy->ProxyURL.empty()) return {};
  if (!tlsInspectionReady(cfg)) return {.url = "", .wanted = true};
  const auto [scheme, port] = webProxySchemePort(cfg.WebProxy->ProxyURL);
  const std::string exitNodeID = board_.snapshot().status.ExitNodeID;
  const auto handshakes = currentWebProxyHandshakes();
  auto candidates = connectedWebProxyGateways(cfg, exitNodeID, handshakes.value_or(std::map<std::string, TimePoint>{}),
                                              clock.now());
  if (candidates.empty()) {
    lg->debug("web proxy enabled but no connected gateway to host it",
              {{"control_proxy_url", cfg.WebProxy->ProxyURL}, {"exit_node_id", exitNodeID}});
    return {.url = "", .wanted = true, .awaitingGateway = true};
  }
  candidates = preferInspectingGateways(std::move(candidates), *cfg.WebProxy);
  for (size_t i = 0; i < candidates.size() && i < kWebProxyProbeMax; ++i) {
    const std::string addr = probeAddress(candidates[i].tunnelIP, port);
    const bool accepted = webProxyProbeFn ? webProxyProbeFn(addr, kWebProxyProbeTimeout)
                                          : dialWebProxyListener(addr, kWebProxyProbeTimeout);
    if (accepted) return {.url = scheme + "://" + addr, .wanted = true};
    lg->debug("gateway proxy listener did not accept a connection",
              {{"gateway_id", candidates[i].gatewayID}, {"addr", addr}});
  }
  return {.url = "", .wanted = true, .awaitingGateway = true};
}

void Runtime::placeAwaitedWebProxy(loopState& ls) {
  // A trust that could not be installed (its record not written: a read-only folder, a full
  // disk) is tried again from here rather than at the next configuration, which may be
  // minutes away; until it is installed the console user gets no proxy.
  const bool trustFailed = webProxyState.trustFailed();
  if (!webProxyState.awaitingGateway() && !trustFailed) return;
  const TimePoint now = clock.now();
  if (now < ls.webProxyPlacementAt) return;
  const std::shared_ptr<const api::ConfigResponse> cached = runRefs.config();
  if (!cached || !cached->WebProxy) return;
  // Until a gateway has a fresh handshake there is nothing to probe: each tick looks again,
  // at no cost. Once there is one, the probes (up to seconds when its listener is down) run
  // at most once per spacing.
  if (!trustFailed) {
    const auto handshakes = currentWebProxyHandshakes();
    if (!handshakes ||
        connectedWebProxyGateways(*cached, board_.snapshot().status.ExitNodeID, *handshakes, now).empty()) {
      return;
    }
  }
  ls.webProxyPlacementAt = now + kWebProxyPlacementSpacing;
  // Under the apply lock, like every pass, on the record last applied.
  MutexLock whole(applyMu);
  const auto cfg = runRefs.config();
  if (!cfg) return;
  if (trustFailed) applyTLSInspectionConfig(logger, *cfg);
  applyWebProxyConfig(logger, *cfg);
}

void Runtime::setWebProxySteering(const std::string& state, const std::string& reason, const log::LoggerPtr& lg,
                                  const std::string& proxyURL) {
  const bool changed = board_.setWebProxySteering(state, reason);
  if (changed && state == "unsupported" && lg) {
    lg->warn("SWG explicit proxy cannot steer on this platform; DNS-layer SWG enforcement only",
             {{"proxy_url", proxyURL}, {"reason", reason}});
  }
}

void Runtime::setTrustStatus(const WebProxyState::TrustStatus& status, WebProxyState::SlotUpdate slots) {
  webProxyState.setTrustStatus(status, slots);
  board_.setTLSInspectionTrustStatus(status.state, status.fingerprint, status.generation, status.error);
}

void Runtime::applyTLSInspectionConfig(const log::LoggerPtr& lg, const api::ConfigResponse& cfg) {
  using Action = trust::TrustPlan::Action;
  using Slots = WebProxyState::SlotUpdate;
  const trust::TrustPlan plan = trust::planTLSInspection(cfg.WebProxy.get(), tlsTrustMgr != nullptr);
  switch (plan.action) {
    case Action::Nothing:
      return;
    case Action::Report:
      setTrustStatus(trustStatus(plan.state, plan.reported.fingerprint, plan.reported.generation, plan.reason),
                     Slots::Plain);
      if (plan.reason == "managed trust cleanup is unavailable") {
        lg->warn("cannot clear revoked SWG TLS inspection trust without a trust manager");
      } else if (plan.state == "unsupported") {
        lg->warn("TLS inspection trust installation is unavailable on this platform");
      }
      return;
    case Action::Clear:
      if (clearManagedTLSTrust(plan.reason)) setTrustStatus(trustStatus("disabled"), Slots::Plain);
      return;
    case Action::Install:
      break;
  }
  const WebProxyState::TrustStatus reported{"",
                                            plan.reported.fingerprint,
                                            plan.reported.generation,
                                            plan.slots.active.fingerprint,
                                            plan.slots.active.generation,
                                            plan.slots.pending.fingerprint,
                                            plan.slots.pending.generation,
                                            ""};
  auto with = [&](std::string state, std::string reason) {
    WebProxyState::TrustStatus s = reported;
    s.state = std::move(state);
    s.error = std::move(reason);
    return s;
  };
  setTrustStatus(with("installing", ""), Slots::Plain);
  if (auto st = tlsTrustMgr->Apply(plan.bundle); !st) {
    const bool unsupported = st.error().is(trust::ErrTLSInspectionTrustUnsupported);
    setTrustStatus(with(unsupported ? "unsupported" : "error", st.error().message()), Slots::Plain);
    lg->warn("TLS inspection trust is not ready; web proxy will remain unapplied",
             {{"state", cfg.WebProxy->TLSInspectionTrustState},
              {"fingerprint", plan.reported.fingerprint},
              {"error", st.error()}});
    return;
  }
  if (plan.retire) {
    if (plan.retiringFingerprint.empty()) {
      setTrustStatus(with("error", "retiring trust fingerprint is missing"), Slots::Plain);
      lg->warn("cannot remove retiring SWG TLS trust without its fingerprint");
      return;
    }
    if (auto st = tlsTrustMgr->Revert(plan.retiringFingerprint); !st) {
      setTrustStatus(with("error", st.error().message()), Slots::Plain);
      lg->warn("failed to remove retiring SWG TLS trust; will retry",
               {{"fingerprint", plan.retiringFingerprint}, {"error", st.error()}});
      return;
    }
  }
  setTrustStatus(with("active", ""), Slots::Slots);
}

void Runtime::applyWebProxyConfig(const log::LoggerPtr& lg, const api::ConfigResponse& cfg) {
  using Slots = WebProxyState::SlotUpdate;
  if (!webProxyMgr) {
    lg->debug("no web proxy manager, skipping web proxy config");
    return;
  }
  const desiredWebProxy want = desiredWebProxyURL(lg, cfg);
  const std::string& desiredURL = want.url;
  const bool wanted = want.wanted;
  webProxyState.setAwaitingGateway(want.awaitingGateway);
  const trust::TLSInspectionTrust desired = trust::desiredWebProxyTrust(cfg.WebProxy.get());
  const std::string desiredFP = desired.Fingerprint;
  const WebProxyState::Applied before = webProxyState.applied();

  const std::string& sectionState = cfg.WebProxy ? cfg.WebProxy->TLSInspectionTrustState : std::string();
  const bool trustCleanupFailed = (sectionState == "revoked" || sectionState == "unconfigured") &&
                                  before.trustState == "error" && !before.trustError.empty();
  if (trustCleanupFailed) lg->warn("preserving failed full SWG trust cleanup; will retry on the next config poll");

  auto revertPending = [&](const std::string& fp) -> Status {
    if (!tlsTrustMgr) return ok();
    auto st = tlsTrustMgr->Revert(fp);
    if (st) webProxyState.clearPendingRevertIf(fp);
    return st;
  };

  bool trustChanged = false;
  if (!trustCleanupFailed) {
    if (!before.pendingRevert.empty() && before.pendingRevert != desiredFP) {
      if (auto st = revertPending(before.pendingRevert); !st) {
        lg->warn("failed to remove rotated SWG TLS inspection trust; will retry",
                 {{"error", st.error()}, {"fingerprint", before.pendingRevert}});
      }
    }
    trustChanged = desiredFP != before.trust;
    if (trustChanged) {
      if (!desiredFP.empty()) {
        if (!tlsTrustMgr) {
          setTrustStatus(trustStatus("error", "", 0, "managed trust installation is unavailable"), Slots::Keep);
          lg->error("cannot enable SWG TLS inspection without a trust manager");
          return;
        }
        setTrustStatus(trustStatus("installing", desiredFP), Slots::Keep);
        if (auto st = tlsTrustMgr->Apply(desired); !st) {
          const bool unsupported = st.error().is(trust::ErrTLSInspectionTrustUnsupported);
          setTrustStatus(trustStatus(unsupported ? "unsupported" : "error", "", 0, st.error().message()),
                         Slots::Keep);
          lg->error("cannot install SWG TLS inspection trust; proxy not changed",
                    {{"error", st.error()}, {"fingerprint", desiredFP}, {"generation", desired.Generation}});
          return;
        }
        webProxyState.noteTrustInstalled(desiredFP, desired.Generation);
        const trust::TrustSlot ack = trust::tlsInspectionAcknowledgement(*cfg.WebProxy, desired);
        setTrustStatus(trustStatus("active", ack.fingerprint, ack.generation), Slots::Keep);
        lg->info("SWG TLS inspection trust is installed",
                 {{"fingerprint", desiredFP}, {"generation", desired.Generation}});
      } else if ((!before.trust.empty() || !before.pendingRevert.empty()) && tlsTrustMgr) {
        if (!clearManagedTLSTrust("trust no longer configured")) return;
      }
    }
  }

  auto retryRotatedOut = [&] {
    if (trustChanged && !before.pendingRevert.empty() && before.pendingRevert != desiredFP) {
      if (auto st = revertPending(before.pendingRevert); !st) {
        lg->warn("failed to remove rotated SWG TLS inspection trust; will retry",
                 {{"error", st.error()}, {"fingerprint", before.pendingRevert}});
        return false;
      }
    }
    return true;
  };

  if (desiredURL == before.url) {
    if (desiredURL.empty()) board_.clearWebProxySteering();
    if (!desiredFP.empty() && desired.Generation != before.trustGeneration) {
      webProxyState.setAppliedTrustGeneration(desired.Generation);
    }
    (void)retryRotatedOut();
    return;
  }

  if (!desiredURL.empty()) {
    if (auto st = webProxyMgr->Apply(desiredURL); !st) {
      if (st.error().is(webproxy::ErrWebProxyUnsupported)) {
        setWebProxySteering("unsupported", st.error().message(), lg, desiredURL);
        return;
      }
      if (trustChanged && !desiredFP.empty()) {
        // The bundle was installed for this proxy only; without the proxy it goes again.
        if (auto rb = tlsTrustMgr->Revert(desiredFP); !rb) {
          setTrustStatus(trustStatus("error", desiredFP, 0, rb.error().message()), Slots::Keep);
          lg->warn("failed to roll back SWG TLS inspection trust after proxy failure",
                   {{"error", rb.error()}, {"fingerprint", desiredFP}});
        } else {
          webProxyState.restoreAppliedTrust(before.trust, before.trustGeneration);
          if (before.trust.empty()) {
            setTrustStatus(trustStatus("disabled"), Slots::Keep);
          } else {
            setTrustStatus(trustStatus("active", before.trust, before.trustGeneration), Slots::Keep);
          }
        }
      }
      lg->warn("failed to apply web proxy configuration", {{"error", st.error()}, {"proxy_url", desiredURL}});
      return;
    }
    webProxyState.setAppliedURL(desiredURL);
    setWebProxySteering("applied", "", lg, desiredURL);
    if (trustChanged && !before.pendingRevert.empty() && before.pendingRevert != desiredFP) {
      if (auto st = revertPending(before.pendingRevert); !st) {
        setTrustStatus(trustStatus("error", desiredFP, 0, st.error().message()), Slots::Keep);
        lg->warn("failed to remove rotated SWG TLS inspection trust; will retry");
      }
    }
    if (!desiredFP.empty()) webProxyState.setAppliedTrustGeneration(desired.Generation);
    lg->info("web proxy configured", {{"proxy_url", desiredURL}, {"previous_proxy_url", before.url}});
    return;
  }

  if (auto st = webProxyMgr->Revert(); !st) {
    lg->warn("failed to revert web proxy configuration", {{"error", st.error()}, {"previous_proxy_url", before.url}});
    return;
  }
  webProxyState.setAppliedURL("");
  board_.clearWebProxySteering();
  if (wanted) {
    lg->warn("web proxy reverted: no connected gateway is accepting proxy connections",
             {{"previous_proxy_url", before.url}});
  } else {
    lg->info("web proxy configuration reverted", {{"previous_proxy_url", before.url}});
  }
}

}  // namespace torvane::daemon
