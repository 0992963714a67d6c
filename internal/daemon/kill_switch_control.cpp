// The kill switch's control: start-up restore, rule maintenance, the sign-in allowances, the
// lowering rules and the safety valve.
#include "internal/daemon/kill_switch_control.hpp"

#include <algorithm>
#include <charconv>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/state/state.hpp"

namespace torvane::daemon {

using state::kEnforceOn;

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kHTTPSPort = 443;

// A handshake this recent means the tunnel works, so the kill switch is not locking the
// computer out.
constexpr Duration kValveHandshakeFresh = 180s;

int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

uint16_t controlPlanePort(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  auto hp = platform::splitHostPort(url);
  if (!hp) return kHTTPSPort;
  uint16_t port = 0;
  const auto& digits = hp->second;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return kHTTPSPort;
  return port;
}

bool ipsEqual(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

KillSwitchControl::KillSwitchControl(Deps deps)
    : logger(std::move(deps.logger)),
      clock(deps.clock),
      killSwitch(std::move(deps.killSwitch)),
      policyEnforces(std::move(deps.policyEnforces)),
      goTracked(std::move(deps.goTracked)) {}

void KillSwitchControl::fillStatus(ipc::StatusResult& s) const {
  if (!killSwitch) return;
  // One state that held: two reads could straddle a change and show one that never did.
  const killswitch::SwitchState now = killSwitch->State();
  s.KillSwitchActive = now.raised;
  // Not raised, yet not open either: what the run before left, or what a lowering could not
  // take away, still blocks.
  s.KillSwitchKeptRules = !now.raised && now.keptRules;
  const bool enforced = policyEnforces();
  MutexLock lock(raiseMu);
  // The failure is recorded a moment after the switch's state, and ended a moment after the
  // change that ends it: only shown beside the rules it is about.
  if (pending == pendingChange::lower && s.KillSwitchKeptRules) s.KillSwitchLowerError = pendingError;
  if (pending == pendingChange::raise && !s.KillSwitchActive && enforced) s.KillSwitchError = pendingError;
}

Status KillSwitchControl::raiseKillSwitch() {
  if (!killSwitch) return ok();
  MutexLock lock(switchMu);
  return raiseLocked();
}

Result<bool> KillSwitchControl::pauseForCaptivePortal() {
  if (!killSwitch) return false;
  MutexLock lock(switchMu);
  // Tested under the lock of every lowering: a disconnect that came since the portal was seen
  // has lowered the switch on purpose, and a pause recorded behind it would be raised again
  // once the portal clears.
  if (!killSwitch->IsEnabled()) return false;
  // Intended, and said loudly: the portal's sign-in page is unreachable behind the kill switch.
  logger->warn("temporarily disabling kill switch for captive portal",
               {{"reason", "the captive portal's sign-in page must be reachable before the tunnel can connect"}});
  captivePaused = true;
  if (auto lowered = lowerLocked("", true); !lowered) return fail(lowered.error());
  return true;
}

Result<bool> KillSwitchControl::restoreAfterCaptivePortal() {
  if (!killSwitch) return true;
  MutexLock lock(switchMu);
  if (!captivePaused) return false;
  if (auto raised = raiseLocked(); !raised) return fail(raised.error());
  return true;
}

Status KillSwitchControl::raiseLocked() {
  auto raised = killSwitch->Enable();
  // Raised without the control-plane rule still holds the computer offline; the
  // maintenance makes that rule. A raise replaces whatever a lowering left, so a retry of
  // that lowering ends too, and so does a captive portal's pause.
  if (raised || errors::is(raised.error(), ErrControlPlaneUnresolved)) {
    endPendingChangeLocked();
    captivePaused = false;
    return raised;
  }
  (void)recordFailureLocked(pendingChange::raise, raised.error());
  return raised;
}

Duration KillSwitchControl::recordFailureLocked(pendingChange change, const Error& err) {
  // Counted from the attempt's end: a firewall slower than the delay would otherwise be
  // retried at once, again and again, and hold the switch without a pause.
  const TimePoint ended = clock.now();
  MutexLock lock(raiseMu);
  if (pending != change) retryDelay = kSwitchRetryFirst;
  pending = change;
  pendingError = err.message();
  nextRetry = ended + retryDelay;
  (void)retryWake.trySend(true);
  return retryDelay;
}

void KillSwitchControl::endPendingChangeLocked() {
  MutexLock lock(raiseMu);
  if (pending == pendingChange::none) return;
  pending = pendingChange::none;
  pendingError.clear();
  (void)retryWake.trySend(true);
}

std::optional<TimePoint> KillSwitchControl::retryDue() const {
  MutexLock lock(raiseMu);
  if (pending == pendingChange::none) return std::nullopt;
  return nextRetry;
}

bool KillSwitchControl::retryFailedChangeLocked() {
  pendingChange change = pendingChange::none;
  {
    const TimePoint now = clock.now();
    MutexLock lock(raiseMu);
    if (pending == pendingChange::none || now < nextRetry) return false;
    change = pending;
  }
  // Decided under the switch lock, as the raise itself: a switch lowered on purpose since
  // (the policy let go, the user disconnected, a captive portal) is not raised again by a
  // stale failure.
  if (change == pendingChange::raise && (!policyEnforces() || killSwitch->IsEnabled())) {
    endPendingChangeLocked();
    return false;
  }
  Duration delay{};
  {
    MutexLock lock(raiseMu);
    retryDelay = std::min<Duration>(retryDelay * 2, kSwitchRetryMax);
    delay = retryDelay;
  }
  if (change == pendingChange::lower) {
    logger->info("retrying the kill switch's lowering");
    // A failure is logged, with when it comes next, by the lowering itself.
    if (lowerLocked("", true)) logger->info("kill switch lowered on retry");
    return true;
  }
  logger->info("retrying the kill switch's raise");
  if (auto raised = raiseLocked(); raised || errors::is(raised.error(), ErrControlPlaneUnresolved)) {
    logger->info("kill switch raised on retry");
  } else {
    logger->error("kill switch raise failed again, will retry", {{"error", raised.error()}, {"retry_in", delay}});
  }
  return true;
}

void KillSwitchControl::runRetries(const Context& ctx) {
  if (!killSwitch) return;
  for (;;) {
    const std::optional<TimePoint> due = retryDue();
    std::optional<Timer> timer;
    if (due) timer = clock.newTimer(std::max<Duration>(clock.until(*due), Duration::zero()));
    bool fired = false;
    Select sel;
    sel.recv<bool>(retryWake, [](std::optional<bool>) {});
    if (timer) sel.recv<TimePoint>(timer->c(), [&](std::optional<TimePoint>) { fired = true; });
    sel.done(ctx, [] {});
    (void)sel.wait();
    if (timer) timer->stop();
    if (ctx.isDone()) return;
    if (!fired) continue;
    MutexLock lock(switchMu);
    (void)retryFailedChangeLocked();
  }
}

// ---- start-up ----

void KillSwitchControl::restoreKillSwitch(const config::Config& cfg, const api::DevicePolicy* cached) {
  if (!killSwitch) return;
  killSwitch->SetTunnelInterface(cfg.WireGuard.Interface);
  if (!cfg.ControlPlane.URL.empty()) killSwitch->SetControlPlaneHost(cfg.ControlPlane.URL);
  if (cached == nullptr || cached->KillSwitch != kEnforceOn) {
    // Rules an earlier run left that the start could not delete hold the computer with no
    // policy that wants them: taken away like those of a lowering, until none remains.
    if (const killswitch::SwitchState now = killSwitch->State(); !now.raised && now.keptRules) {
      (void)lowerKillSwitch("disabling kill switch: rules an earlier run left are still in force");
    }
    return;
  }
  logger->info("restoring kill switch from cached device policy");
  if (auto en = raiseKillSwitch(); !en) {
    if (errors::is(en.error(), ErrControlPlaneUnresolved)) {
      logger->warn("kill switch enabled but control plane unresolved, maintenance ticker will retry");
    } else {
      logger->error("failed to restore kill switch from cached policy, will retry", {{"error", en.error()}});
    }
  }
}

// ---- lowering ----

bool KillSwitchControl::killSwitchEnforced() const { return policyEnforces(); }

void KillSwitchControl::lowerKillSwitchUnlessEnforced(std::string_view logLine) {
  if (!killSwitch || !holdsRules()) return;
  // Restarts and reconnects pass through here: an enforced switch stays up across them so
  // that no traffic leaves outside the tunnel in between.
  if (killSwitchEnforced()) {
    logger->info("kill switch kept raised: device policy enforces it");
    return;
  }
  (void)lowerKillSwitch(logLine);
}

bool KillSwitchControl::holdsRules() const {
  // Kept rules (an earlier run's, kept through a raise that failed, or those a lowering
  // could not take away) block like a raised switch and come down with it.
  const killswitch::SwitchState now = killSwitch->State();
  return now.raised || now.keptRules;
}

Status KillSwitchControl::lowerKillSwitch(std::string_view logLine) {
  if (!killSwitch) return ok();
  MutexLock lock(switchMu);
  // On purpose: a captive portal that clears later has nothing to raise again.
  captivePaused = false;
  return lowerLocked(logLine, true);
}

Status KillSwitchControl::lowerLocked(std::string_view logLine, bool retry) {
  // Also when the switch is down because its raise failed: the retry would raise it again.
  if (!holdsRules()) {
    endPendingChangeLocked();
    return ok();
  }
  if (!logLine.empty()) logger->info(logLine);
  auto lowered = killSwitch->Disable();
  if (lowered || !retry) {
    endPendingChangeLocked();
    return lowered;
  }
  // The computer stays held by rules nothing else would take away: said, and tried again.
  const Duration delay = recordFailureLocked(pendingChange::lower, lowered.error());
  logger->error("kill switch lowering left its rules in force, will retry",
                {{"error", lowered.error()}, {"retry_in", delay}});
  return lowered;
}

void KillSwitchControl::lowerKillSwitchOnShutdown() {
  if (!killSwitch) return;
  MutexLock lock(switchMu);
  // Nothing is left to try again once the agent has ended.
  if (killSwitch->IsEnabled()) logger->info("disabling kill switch on agent shutdown");
  if (auto st = lowerLocked("", false); !st) {
    logger->error("failed to disable kill switch on agent shutdown", {{"error", st.error()}});
  }
}

// ---- sign-in ----

void KillSwitchControl::renewControlPlaneRuleForSignIn(const std::string& controlPlaneURL) {
  if (!killSwitch || !holdsRules() || controlPlaneURL.empty()) return;
  auto resolved = killswitch::ResolveControlPlaneHost(controlPlaneURL);
  if (!resolved) {
    logger->warn("sign-in: control plane unresolved, kill switch rule left as it is", {{"error", resolved.error()}});
    return;
  }
  if (ipsEqual(killSwitch->ResolvedControlPlaneIPs(), *resolved)) return;
  logger->info("sign-in: kill switch raised, renewing its control plane rule", {{"ips", text::listText(*resolved)}});
  if (auto st = killSwitch->UpdateControlPlaneIPs(*resolved); !st) {
    logger->error("sign-in: failed to renew the kill switch's control plane rule", {{"error", st.error()}});
  }
}

void KillSwitchControl::allowSignInPage(const std::string& pageURL) {
  if (!killSwitch) return;
  std::vector<std::string> ips;
  if (!pageURL.empty()) {
    auto resolved = killswitch::ResolveControlPlaneHost(pageURL);
    if (!resolved) {
      logger->warn("sign-in page unresolved, the kill switch may block it", {{"error", resolved.error()}});
      return;
    }
    ips = *resolved;
  }
  if (auto st = killSwitch->UpdateSignInPageIPs(ips); !st) {
    logger->error("failed to update the kill switch's sign-in page rule", {{"error", st.error()}});
  } else if (!ips.empty() && holdsRules()) {
    logger->info("kill switch raised: the sign-in page stays reachable", {{"ips", text::listText(ips)}});
  }
}

// ---- rules that follow the configuration ----

void KillSwitchControl::updateKillSwitchEndpoints(const log::LoggerPtr& lg,
                                                  const std::map<std::string, wg::PeerConfig>& desired) {
  if (!killSwitch) return;
  std::vector<std::string> endpoints;
  for (const auto& [key, peer] : desired) {
    if (auto hp = platform::splitHostPort(peer.Endpoint); hp && !hp->first.empty()) endpoints.push_back(hp->first);
  }
  if (auto updated = killSwitch->UpdateGatewayEndpoints(endpoints); !updated) {
    lg->warn("failed to update kill switch gateway endpoints", {{"error", updated.error()}});
  }
}

std::string KillSwitchControl::egressInterface() const {
  MutexLock lock(raiseMu);
  return egressIface;
}

Status KillSwitchControl::allowEgressTunnel(const std::string& iface, const std::string& endpoint) {
  if (!iface.empty()) {
    MutexLock lock(raiseMu);
    egressIface = iface;
  }
  if (!killSwitch) return ok();
  std::vector<std::string> ips;
  uint16_t port = 0;
  if (!endpoint.empty()) {
    // The switch lets out only the egress's own traffic to that port: its datagrams and
    // the path watchdog's probe.
    auto hp = platform::splitHostPort(endpoint);
    const std::string_view digits = hp ? std::string_view(hp->second) : std::string_view();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!hp || ec != std::errc() || end != digits.data() + digits.size() || port == 0) {
      return failf("egress endpoint {:?} names no port", endpoint);
    }
    auto resolved = killswitch::ResolveControlPlaneHost(endpoint);
    if (!resolved) {
      if (holdsRules()) return fail(wrap("resolve the egress endpoint", resolved.error()));
      // Lowered, nothing needs the addresses yet; a later bring-up resolves them again.
      logger->warn("egress endpoint unresolved, the kill switch would block it", {{"error", resolved.error()}});
    } else {
      ips = *resolved;
    }
  }
  if (auto st = killSwitch->UpdateEgressTunnel(iface, ips, port); !st) {
    logger->error("failed to let the egress tunnel past the kill switch", {{"iface", iface}, {"error", st.error()}});
    return st;
  }
  if (!ips.empty() && holdsRules()) {
    logger->info("kill switch raised: the egress tunnel passes it", {{"iface", iface}, {"ips", text::listText(ips)}});
  }
  return ok();
}

std::vector<std::string> KillSwitchControl::resolveControlPlaneIPsForManager(const config::Config& cfg) {
  // A raised kill switch has resolved the host for its own rule; otherwise the host is
  // resolved here, so that the bypass route exists from the first connect and not only once
  // the maintenance pass resolves it a minute later.
  if (killSwitch) {
    if (auto ips = killSwitch->ResolvedControlPlaneIPs(); !ips.empty()) return ips;
  }
  if (cfg.ControlPlane.URL.empty()) return {};
  // A failed lookup leaves the list empty; the maintenance pass keeps trying.
  auto resolved = killswitch::ResolveControlPlaneHost(cfg.ControlPlane.URL);
  return resolved ? *resolved : std::vector<std::string>{};
}

// ---- maintenance and the safety valve ----

void KillSwitchControl::handleKillSwitchMaintenance(const config::Config& cfg,
                                                    const std::shared_ptr<wg::Manager>& mgr) {
  // Kept rules hold the computer like a raised switch, also while every raise fails: their
  // control-plane rule is kept current, and the valve watches them alike.
  const bool killSwitchActive = killSwitch && holdsRules();

  if (!cfg.ControlPlane.URL.empty()) {
    auto resolved = killswitch::ResolveControlPlaneHost(cfg.ControlPlane.URL);
    if (!resolved) {
      logger->warn("kill switch maintenance: control plane DNS resolution failed", {{"error", resolved.error()}});
    } else {
      const std::vector<std::string> ruleIPs = killSwitch ? killSwitch->ResolvedControlPlaneIPs() : std::vector<std::string>{};
      std::vector<std::string> old = ruleIPs;
      if (old.empty() && mgr) old = mgr->GetControlPlaneIPs();
      const bool changed = !ipsEqual(old, *resolved);
      // A raised switch without control-plane addresses has no rule for the control plane
      // (it could not resolve the host when it was raised): the manager's list matching the
      // new one must not stop the rule from being made.
      const bool ruleMissing = killSwitchActive && ruleIPs.empty() && !resolved->empty();
      if (changed || ruleMissing) {
        logger->info("kill switch maintenance: control plane IPs changed, updating rules",
                     {{"old", text::listText(old)}, {"new", text::listText(*resolved)}});
        if (killSwitchActive) {
          if (auto st = killSwitch->UpdateControlPlaneIPs(*resolved); !st) {
            logger->error("kill switch maintenance: failed to update control plane IPs", {{"error", st.error()}});
          }
        }
        if (changed && mgr) mgr->UpdateControlPlaneBypassRoutes(*resolved);
      }
    }
  }

  if (!killSwitchActive) {
    killSwitchUnreachableSince.store(0);
    return;
  }
  bool expected = false;
  if (!safetyValveRunning.compare_exchange_strong(expected, true)) return;
  goTracked([this, cfg, mgr] {
    evaluateKillSwitchSafetyValve(cfg, mgr);
    safetyValveRunning.store(false);
  });
}

void KillSwitchControl::evaluateKillSwitchSafetyValve(const config::Config& cfg,
                                                      const std::shared_ptr<wg::Manager>& mgr) {
  const Duration safetyTimeout = cfg.Security.KillSwitchSafetyTimeout();

  if (mgr) {
    if (auto peers = mgr->GetPeers()) {
      const TimePoint now = clock.now();
      const bool fresh = std::any_of(peers->begin(), peers->end(), [&](const wg::Peer& p) {
        return p.LastHandshake != TimePoint{} && now - p.LastHandshake < kValveHandshakeFresh;
      });
      if (fresh) {
        killSwitchUnreachableSince.store(0);
        return;
      }
    }
  }
  if (!cfg.ControlPlane.URL.empty() && killSwitch) {
    const uint16_t port = controlPlanePort(cfg.ControlPlane.URL);
    for (const auto& ip : killSwitch->ResolvedControlPlaneIPs()) {
      if (dialControlPlane(ip, port, kControlPlaneDialLimit)) {
        killSwitchUnreachableSince.store(0);
        return;
      }
    }
  }

  const TimePoint now = clock.now();
  const int64_t since = killSwitchUnreachableSince.load();
  if (since == 0) {
    killSwitchUnreachableSince.store(unixNanos(now));
    logger->warn("kill switch safety valve: both tunnel and control plane unreachable, starting timer");
    return;
  }
  const Duration elapsed = now - TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(since)));
  if (elapsed < safetyTimeout) {
    logger->warn("kill switch safety valve: still unreachable",
                 {{"elapsed", roundToSecond(elapsed)}, {"timeout", safetyTimeout}});
    return;
  }
  // Whatever raised the switch, a computer cut off from both the tunnel and the control
  // plane this long gets its network back rather than stay locked out until someone acts.
  logger->error("kill switch safety valve: both tunnel and control plane unreachable, auto-disabling kill switch",
                {{"elapsed", roundToSecond(elapsed)}, {"timeout", safetyTimeout}});
  {
    MutexLock lock(switchMu);
    if (auto st = lowerLocked("", true); !st) {
      logger->error("kill switch safety valve: failed to disable kill switch", {{"error", st.error()}});
    }
  }
  killSwitchUnreachableSince.store(0);
}

}  // namespace torvane::daemon
