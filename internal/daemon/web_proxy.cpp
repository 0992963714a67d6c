// The secure web gateway on the agent's side: on every configuration apply, the gateway's
// inspection roots are installed first and the console user's web traffic is pointed at the
// proxy on a connected gateway's tunnel address second, so that a failed installation never
// leaves a user steered into an inspecting proxy whose root is not trusted. Teardown, sign-out
// and account changes undo both.
#include <charconv>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/web_proxy_steering.hpp"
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

WebProxySteering::WebProxySteering(Deps deps)
    : clock_(deps.clock),
      logger_(std::move(deps.logger)),
      proxies_(std::move(deps.proxies)),
      trust_(std::move(deps.trust)),
      probe_(std::move(deps.probe)),
      handshakes_(std::move(deps.handshakes)),
      runRefs_(deps.runRefs) {}

WebProxySteering::Handshakes WebProxySteering::currentHandshakes() {
  if (handshakes_) return handshakes_();
  const std::shared_ptr<wg::Manager> mgr = runRefs_.manager();
  if (!mgr) return std::nullopt;
  auto peers = mgr->GetPeers();
  if (!peers) return std::nullopt;
  std::map<std::string, TimePoint> out;
  for (const auto& p : *peers) out[p.PublicKey] = p.LastHandshake;
  return out;
}

bool WebProxySteering::inspectionReady(const api::ConfigResponse& cfg) const {
  const WebProxyState::Applied a = state_.applied();
  return trust::tlsInspectionReady(cfg.WebProxy.get(), a.trustState, a.trustFingerprint, trust_ != nullptr);
}

WebProxySteering::desiredProxy WebProxySteering::desiredProxyURL(const log::LoggerPtr& lg,
                                                                 const api::ConfigResponse& cfg,
                                                                 const std::string& exitNodeID) {
  if (!cfg.WebProxy || !cfg.WebProxy->Enabled || cfg.WebProxy->ProxyURL.empty()) return {};
  if (!inspectionReady(cfg)) return {.url = "", .wanted = true};
  const auto [scheme, port] = webProxySchemePort(cfg.WebProxy->ProxyURL);
  const auto handshakes = currentHandshakes();
  auto candidates = connectedWebProxyGateways(cfg, exitNodeID, handshakes.value_or(std::map<std::string, TimePoint>{}),
                                              clock_.now());
  if (candidates.empty()) {
    lg->debug("web proxy enabled but no connected gateway to host it",
              {{"control_proxy_url", cfg.WebProxy->ProxyURL}, {"exit_node_id", exitNodeID}});
    return {.url = "", .wanted = true, .awaitingGateway = true};
  }
  candidates = preferInspectingGateways(std::move(candidates), *cfg.WebProxy);
  for (size_t i = 0; i < candidates.size() && i < kWebProxyProbeMax; ++i) {
    const std::string addr = probeAddress(candidates[i].tunnelIP, port);
    const bool accepted =
        probe_ ? probe_(addr, kWebProxyProbeTimeout) : dialWebProxyListener(addr, kWebProxyProbeTimeout);
    if (accepted) return {.url = scheme + "://" + addr, .wanted = true};
    lg->debug("gateway proxy listener did not accept a connection",
              {{"gateway_id", candidates[i].gatewayID}, {"addr", addr}});
  }
  return {.url = "", .wanted = true, .awaitingGateway = true};
}

std::optional<WebProxySteering::placement> WebProxySteering::placementDue(
    TimePoint& nextAt, const std::function<std::string()>& exitNodeID) {
  // A trust that could not be installed (its record not written: a read-only folder, a full
  // disk) is tried again from here rather than at the next configuration, which may be
  // minutes away; until it is installed the console user gets no proxy.
  const bool trustFailed = state_.trustFailed();
  if (!state_.awaitingGateway() && !trustFailed) return std::nullopt;
  const TimePoint now = clock_.now();
  if (now < nextAt) return std::nullopt;
  const std::shared_ptr<const api::ConfigResponse> cached = runRefs_.config();
  if (!cached || !cached->WebProxy) return std::nullopt;
  // Until a gateway has a fresh handshake there is nothing to probe: each tick looks again,
  // at no cost. Once there is one, the probes (up to seconds when its listener is down) run
  // at most once per spacing.
  if (!trustFailed) {
    const auto handshakes = currentHandshakes();
    if (!handshakes || connectedWebProxyGateways(*cached, exitNodeID(), *handshakes, now).empty()) {
      return std::nullopt;
    }
  }
  nextAt = now + kWebProxyPlacementSpacing;
  return placement{.retryTrust = trustFailed};
}

void WebProxySteering::setSteering(const std::string& state, const std::string& reason, const log::LoggerPtr& lg,
                                   const std::string& proxyURL) {
  const bool changed = state_.setSteering(state, reason);
  if (changed && state == "unsupported" && lg) {
    lg->warn("SWG explicit proxy cannot steer on this platform; DNS-layer SWG enforcement only",
             {{"proxy_url", proxyURL}, {"reason", reason}});
  }
}

void WebProxySteering::setTrustStatus(const WebProxyState::TrustStatus& status, WebProxyState::SlotUpdate slots) {
  state_.setTrustStatus(status, slots);
}

void WebProxySteering::apply(const log::LoggerPtr& lg, const api::ConfigResponse& cfg, const std::string& exitNodeID) {
  applyTrust(lg, cfg);
  applySteering(lg, cfg, exitNodeID);
}

void WebProxySteering::applyTrust(const log::LoggerPtr& lg, const api::ConfigResponse& cfg) {
  using Action = trust::TrustPlan::Action;
  using Slots = WebProxyState::SlotUpdate;
  const trust::TrustPlan plan = trust::planTLSInspection(cfg.WebProxy.get(), trust_ != nullptr);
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
      if (clearManagedTrust(plan.reason)) setTrustStatus(trustStatus("disabled"), Slots::Plain);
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
  if (auto st = trust_->Apply(plan.bundle); !st) {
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
    if (auto st = trust_->Revert(plan.retiringFingerprint); !st) {
      setTrustStatus(with("error", st.error().message()), Slots::Plain);
      lg->warn("failed to remove retiring SWG TLS trust; will retry",
               {{"fingerprint", plan.retiringFingerprint}, {"error", st.error()}});
      return;
    }
  }
  setTrustStatus(with("active", ""), Slots::Slots);
}

void WebProxySteering::applySteering(const log::LoggerPtr& lg, const api::ConfigResponse& cfg,
                                     const std::string& exitNodeID) {
  if (!proxies_) {
    lg->debug("no web proxy manager, skipping web proxy config");
    return;
  }
  const desiredProxy want = desiredProxyURL(lg, cfg, exitNodeID);
  state_.setAwaitingGateway(want.awaitingGateway);
  pass p{lg, cfg, trust::desiredWebProxyTrust(cfg.WebProxy.get()), state_.applied()};
  if (!followDesiredTrust(p)) return;
  if (want.url == p.before.url) {
    keepSteering(p, want.url);
  } else if (!want.url.empty()) {
    steerTo(p, want.url);
  } else {
    revertSteering(p, want.wanted);
  }
}

Status WebProxySteering::revertPending(const std::string& fingerprint) {
  if (!trust_) return ok();
  auto st = trust_->Revert(fingerprint);
  if (st) state_.clearPendingRevertIf(fingerprint);
  return st;
}

bool WebProxySteering::followDesiredTrust(pass& p) {
  const std::string& desiredFP = p.desired.Fingerprint;
  const std::string& sectionState = p.cfg.WebProxy ? p.cfg.WebProxy->TLSInspectionTrustState : std::string();
  const bool trustCleanupFailed = (sectionState == "revoked" || sectionState == "unconfigured") &&
                                  p.before.trustState == "error" && !p.before.trustError.empty();
  if (trustCleanupFailed) {
    p.lg->warn("preserving failed full SWG trust cleanup; will retry on the next config poll");
    return true;
  }
  if (!p.before.pendingRevert.empty() && p.before.pendingRevert != desiredFP) {
    if (auto st = revertPending(p.before.pendingRevert); !st) {
      p.lg->warn("failed to remove rotated SWG TLS inspection trust; will retry",
                 {{"error", st.error()}, {"fingerprint", p.before.pendingRevert}});
    }
  }
  p.trustChanged = desiredFP != p.before.trust;
  if (!p.trustChanged) return true;
  if (!desiredFP.empty()) return installDesiredTrust(p);
  if ((!p.before.trust.empty() || !p.before.pendingRevert.empty()) && trust_) {
    if (!clearManagedTrust("trust no longer configured")) return false;
  }
  return true;
}

bool WebProxySteering::installDesiredTrust(pass& p) {
  using Slots = WebProxyState::SlotUpdate;
  const std::string& desiredFP = p.desired.Fingerprint;
  if (!trust_) {
    setTrustStatus(trustStatus("error", "", 0, "managed trust installation is unavailable"), Slots::Keep);
    p.lg->error("cannot enable SWG TLS inspection without a trust manager");
    return false;
  }
  setTrustStatus(trustStatus("installing", desiredFP), Slots::Keep);
  if (auto st = trust_->Apply(p.desired); !st) {
    const bool unsupported = st.error().is(trust::ErrTLSInspectionTrustUnsupported);
    setTrustStatus(trustStatus(unsupported ? "unsupported" : "error", "", 0, st.error().message()), Slots::Keep);
    p.lg->error("cannot install SWG TLS inspection trust; proxy not changed",
                {{"error", st.error()}, {"fingerprint", desiredFP}, {"generation", p.desired.Generation}});
    return false;
  }
  state_.noteTrustInstalled(desiredFP, p.desired.Generation);
  const trust::TrustSlot ack = trust::tlsInspectionAcknowledgement(*p.cfg.WebProxy, p.desired);
  setTrustStatus(trustStatus("active", ack.fingerprint, ack.generation), Slots::Keep);
  p.lg->info("SWG TLS inspection trust is installed",
             {{"fingerprint", desiredFP}, {"generation", p.desired.Generation}});
  return true;
}

bool WebProxySteering::retryRotatedOut(const pass& p) {
  if (p.trustChanged && !p.before.pendingRevert.empty() && p.before.pendingRevert != p.desired.Fingerprint) {
    if (auto st = revertPending(p.before.pendingRevert); !st) {
      p.lg->warn("failed to remove rotated SWG TLS inspection trust; will retry",
                 {{"error", st.error()}, {"fingerprint", p.before.pendingRevert}});
      return false;
    }
  }
  return true;
}

void WebProxySteering::keepSteering(const pass& p, const std::string& url) {
  if (url.empty()) state_.clearSteering();
  if (!p.desired.Fingerprint.empty() && p.desired.Generation != p.before.trustGeneration) {
    state_.setAppliedTrustGeneration(p.desired.Generation);
  }
  (void)retryRotatedOut(p);
}

void WebProxySteering::steerTo(const pass& p, const std::string& url) {
  using Slots = WebProxyState::SlotUpdate;
  const std::string& desiredFP = p.desired.Fingerprint;
  if (auto st = proxies_->Apply(url); !st) {
    if (st.error().is(webproxy::ErrWebProxyUnsupported)) {
      setSteering("unsupported", st.error().message(), p.lg, url);
      return;
    }
    // The bundle was installed for this proxy only; without the proxy it goes again.
    if (p.trustChanged && !desiredFP.empty()) rollBackTrust(p);
    p.lg->warn("failed to apply web proxy configuration", {{"error", st.error()}, {"proxy_url", url}});
    return;
  }
  state_.setAppliedURL(url);
  setSteering("applied", "", p.lg, url);
  if (p.trustChanged && !p.before.pendingRevert.empty() && p.before.pendingRevert != desiredFP) {
    if (auto st = revertPending(p.before.pendingRevert); !st) {
      setTrustStatus(trustStatus("error", desiredFP, 0, st.error().message()), Slots::Keep);
      p.lg->warn("failed to remove rotated SWG TLS inspection trust; will retry");
    }
  }
  if (!desiredFP.empty()) state_.setAppliedTrustGeneration(p.desired.Generation);
  p.lg->info("web proxy configured", {{"proxy_url", url}, {"previous_proxy_url", p.before.url}});
}

void WebProxySteering::rollBackTrust(const pass& p) {
  using Slots = WebProxyState::SlotUpdate;
  const std::string& desiredFP = p.desired.Fingerprint;
  if (auto rb = trust_->Revert(desiredFP); !rb) {
    setTrustStatus(trustStatus("error", desiredFP, 0, rb.error().message()), Slots::Keep);
    p.lg->warn("failed to roll back SWG TLS inspection trust after proxy failure",
               {{"error", rb.error()}, {"fingerprint", desiredFP}});
    return;
  }
  state_.restoreAppliedTrust(p.before.trust, p.before.trustGeneration);
  if (p.before.trust.empty()) {
    setTrustStatus(trustStatus("disabled"), Slots::Keep);
  } else {
    setTrustStatus(trustStatus("active", p.before.trust, p.before.trustGeneration), Slots::Keep);
  }
}

void WebProxySteering::revertSteering(const pass& p, bool wanted) {
  if (auto st = proxies_->Revert(); !st) {
    p.lg->warn("failed to revert web proxy configuration",
               {{"error", st.error()}, {"previous_proxy_url", p.before.url}});
    return;
  }
  state_.setAppliedURL("");
  state_.clearSteering();
  if (wanted) {
    p.lg->warn("web proxy reverted: no connected gateway is accepting proxy connections",
               {{"previous_proxy_url", p.before.url}});
  } else {
    p.lg->info("web proxy configuration reverted", {{"previous_proxy_url", p.before.url}});
  }
}

void WebProxySteering::revertOnTeardown() {
  const std::string applied = state_.takeAppliedURL();
  state_.setAwaitingGateway(false);
  state_.clearSteering();
  if (!applied.empty() && proxies_) {
    if (auto reverted = proxies_->Revert(); !reverted) {
      logger_->warn("failed to revert web proxy on teardown", {{"error", reverted.error()}});
    } else {
      logger_->info("web proxy configuration reverted on teardown");
    }
  }
  (void)clearManagedTrust("teardown");
}

Status WebProxySteering::clearManagedTrust(const std::string& reason) {
  if (!trust_) return ok();
  if (auto st = trust_->Clear(); !st) {
    state_.noteTrustRemovalFailed(st.error().message());
    logger_->warn("failed to remove SWG TLS inspection trust; will retry", {{"reason", reason}, {"error", st.error()}});
    return st;
  }
  const WebProxyState::TrustRemoval removed = state_.noteTrustRemoved();
  if (removed.hadTrust) logger_->info("SWG TLS inspection trust removed", {{"reason", reason}});
  return ok();
}

void WebProxySteering::recoverStale() {
  // An empty applied proxy reverts every user's steering left by an earlier run.
  if (auto* reconciler = dynamic_cast<interactiveUserReconciler*>(proxies_.get())) {
    (void)reconciler->ReconcileInteractiveUser("");
  }
}

void WebProxySteering::addHeartbeat(api::HeartbeatRequest& req) const {
  const WebProxyState::TrustReport trust = state_.trustReport();
  req.TLSInspectionTrustState = trust.state;
  req.TLSInspectionTrustFingerprint = trust.fingerprint;
  req.TLSInspectionTrustGeneration = trust.generation;
  req.TLSInspectionActiveTrustFingerprint = trust.activeFingerprint;
  req.TLSInspectionActiveTrustGeneration = trust.activeGeneration;
  req.TLSInspectionPendingTrustFingerprint = trust.pendingFingerprint;
  req.TLSInspectionPendingTrustGeneration = trust.pendingGeneration;
  req.TLSInspectionTrustError = trust.error;
}

void WebProxySteering::reconcileInteractiveUser() {
  const std::string applied = state_.appliedURL();
  bool steered = false;
  if (auto* reconciler = dynamic_cast<interactiveUserReconciler*>(proxies_.get())) {
    steered = reconciler->ReconcileInteractiveUser(applied);
  }
  // The next configuration apply then steers the new user and re-applies the trust.
  state_.resetForNewUser(applied, steered);
}

}  // namespace torvane::daemon
