// Post-connect verification: the host really behaves as the policy requires, or heals itself,
// or fails closed.
#include "internal/daemon/connection_verifier.hpp"

#include <algorithm>
#include <array>

#include "internal/base/text.hpp"
#include "internal/daemon/status_board.hpp"
#include "internal/state/state.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::daemon {

namespace {

using state::kEnforceOn;

// The checks' names and the detail a failed one reports.
struct checkText {
  std::string_view name;
  std::string_view detail;
};
constexpr checkText kCheckConnected{"connected", "no gateway has an active handshake"};
constexpr checkText kCheckRoute{"route",
                                "full tunnel required (exit/Farway) but internet traffic is egressing off-tunnel"};
constexpr checkText kCheckIPv6{"ipv6", "IPv6 internet traffic can egress off-tunnel (leak)"};
constexpr checkText kCheckCompliance{"compliance", "kill switch state does not match device policy"};

// The exit statuses and Farway policy states under which all internet traffic must use the
// tunnel.
constexpr std::array<std::string_view, 3> kFullTunnelExitStatuses = {"connected", "degraded", "blackholed"};
constexpr std::array<std::string_view, 2> kFullTunnelFarwayStates = {"active", "required"};

// The halves of the split default routes the tunnel takes for a full tunnel.
constexpr std::array<std::string_view, 2> kSplitDefaultV4 = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::array<std::string_view, 2> kSplitDefaultV6 = {"::/1", "8000::/1"};

// IPv6 ranges that never reach the internet: unspecified, loopback, multicast, link-local
// and unique-local.
constexpr std::array<std::string_view, 5> kNonLeakingV6 = {"::/128", "::1/128", "ff00::/8", "fe80::/10", "fc00::/7"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <size_t N>
bool allRoutedOn(const std::array<std::string_view, N>& prefixes, const std::string& iface) {
  auto& routed = routeOnInterfaceFn();
  return std::all_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return routed(std::string(p), iface); });
}

connCheck makeCheck(const checkText& text, bool ok) {
  return connCheck{std::string(text.name), ok, ok ? std::string() : std::string(text.detail)};
}

bool allPassed(const std::vector<connCheck>& checks) {
  return std::all_of(checks.begin(), checks.end(), [](const connCheck& c) { return c.ok; });
}

bool failed(const std::vector<connCheck>& checks, std::string_view name) {
  return std::any_of(checks.begin(), checks.end(), [&](const connCheck& c) { return c.name == name && !c.ok; });
}

std::vector<std::string> issueTexts(const std::vector<connCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) {
    if (!c.ok) out.push_back(c.name + ": " + c.detail);
  }
  return out;
}

}  // namespace

std::function<bool(const std::string&, const std::string&)>& routeOnInterfaceFn() {
  static std::function<bool(const std::string&, const std::string&)> fn = wg::RouteExistsOnInterface;
  return fn;
}

std::function<Result<std::vector<platform::NetInterface>>()>& verifyInterfacesFn() {
  static std::function<Result<std::vector<platform::NetInterface>>()> fn = platform::netInterfaces;
  return fn;
}

ConnectionVerifier::ConnectionVerifier(Deps deps)
    : clock_(deps.clock),
      killSwitch_(std::move(deps.killSwitch)),
      raiseKillSwitch_(std::move(deps.raiseKillSwitch)),
      lowerKillSwitch_(std::move(deps.lowerKillSwitch)),
      board_(deps.board),
      tunnelIface_(std::move(deps.tunnelIface)),
      applyDNSRecords_(std::move(deps.applyDNSRecords)),
      applyDNSConfig_(std::move(deps.applyDNSConfig)) {}

void ConnectionVerifier::maybeVerify(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                                     const api::ConfigResponse& cfg) {
  const std::optional<std::string> key = board_.claimVerification();
  if (!key) return;
  verifyConnection(lg, mgr, cfg, *key);
}

bool ConnectionVerifier::verificationDue() const { return board_.verificationDue(); }

void ConnectionVerifier::verifyConnection(const log::LoggerPtr& lg, const std::shared_ptr<wg::Manager>& mgr,
                                          const api::ConfigResponse& cfg, const std::string& reason) {
  std::vector<connCheck> checks = runConnectionChecks(mgr);
  if (allPassed(checks)) {
    liftFailClosed(lg);
    recordVerification(lg, true, checks, reason, false);
    return;
  }
  lg->warn("connection verification failed; self-healing",
           {{"reason", reason}, {"issues", text::join(issueTexts(checks), "; ")}});
  selfHeal(lg, &cfg);

  checks = runConnectionChecks(mgr);
  if (allPassed(checks)) {
    lg->info("connection verification passed after self-heal", {{"reason", reason}});
    liftFailClosed(lg);
    recordVerification(lg, true, checks, reason, false);
    return;
  }
  const std::string issues = text::join(issueTexts(checks), "; ");
  if (failed(checks, kCheckRoute.name)) {
    // Only a leak off a required full tunnel justifies taking the computer offline.
    lg->error("traffic leak persists after self-heal; failing closed", {{"reason", reason}, {"issues", issues}});
    failClosed(lg);
    recordVerification(lg, false, checks, reason, true);
    return;
  }
  lg->warn("connection non-compliant after self-heal (keeping connectivity; not failing closed)",
           {{"reason", reason}, {"issues", issues}});
  liftFailClosed(lg);
  recordVerification(lg, false, checks, reason, false);
}

std::vector<connCheck> ConnectionVerifier::runConnectionChecks(const std::shared_ptr<wg::Manager>&) {
  const StatusBoard::verifyInputs in = board_.verificationInputs();
  const bool connected = in.connected;
  const bool fullTunnel = contains(kFullTunnelExitStatuses, in.exitNodeStatus) ||
                          contains(kFullTunnelFarwayStates, in.farwayPolicyState);
  const bool failClosedNow = in.failClosedEngaged;
  const bool policyWantsKillSwitch = in.policyWantsKillSwitch;
  const bool killSwitchOn = killSwitch_ && killSwitch_->IsEnabled();
  const std::string tunnel = tunnelIface_();
  const bool routedViaTunnel = internetRoutedViaTunnel(tunnel);

  std::vector<connCheck> checks;
  checks.push_back(makeCheck(kCheckConnected, connected));
  if (fullTunnel) checks.push_back(makeCheck(kCheckRoute, routedViaTunnel));
  // A split tunnel that carries the IPv4 default route anyway must not leak over IPv6 either.
  if (fullTunnel || routedViaTunnel) checks.push_back(makeCheck(kCheckIPv6, !ipv6RoutedOffTunnel(tunnel)));
  checks.push_back(makeCheck(kCheckCompliance, failClosedNow || killSwitchOn == policyWantsKillSwitch));
  return checks;
}

void ConnectionVerifier::selfHeal(const log::LoggerPtr& lg, const api::ConfigResponse* cfg) {
  if (cfg != nullptr) {
    applyDNSRecords_(lg, *cfg);
    applyDNSConfig_(lg, *cfg);
  }
  if (!killSwitch_) return;
  const std::shared_ptr<api::DevicePolicy> policy = board_.devicePolicy();
  const bool failClosedShown = state_.failClosedShown();
  if (!policy) return;
  // Errors are left to the second run of the checks, which shows the real state.
  if (policy->KillSwitch == kEnforceOn) {
    if (!killSwitch_->IsEnabled()) (void)raiseKillSwitch_();
  } else if (killSwitch_->IsEnabled() && !failClosedShown) {
    (void)lowerKillSwitch_("self-heal: lowering the kill switch the device policy does not enforce");
  }
}

void ConnectionVerifier::failClosed(const log::LoggerPtr& lg) {
  if (!killSwitch_) return;
  if (!killSwitch_->IsEnabled()) {
    if (auto raised = raiseKillSwitch_(); !raised) {
      // Not marked: the next verification tries again.
      lg->error("fail-closed: could not engage kill switch", {{"error", raised.error()}});
      return;
    }
    lg->warn("fail-closed: kill switch engaged to prevent leak until connection verifies");
  }
  state_.engageFailClosed();
}

void ConnectionVerifier::liftFailClosed(const log::LoggerPtr& lg) {
  if (!state_.liftFailClosed()) return;
  const bool enforced = board_.killSwitchEnforced();
  // A kill switch that the device policy enforces stays up whatever the verification says.
  if (!killSwitch_ || enforced || !killSwitch_->IsEnabled()) return;
  // A lowering that leaves rules is said and tried again by the control.
  if (lowerKillSwitch_("")) lg->info("fail-closed lifted: connection verified, kill switch released");
}

void ConnectionVerifier::recordVerification(const log::LoggerPtr& lg, bool ok, const std::vector<connCheck>& checks,
                                            const std::string& reason, bool failClosedNow) {
  std::vector<std::string> issues = issueTexts(checks);
  state_.record(ok, std::move(issues), failClosedNow, text::formatRFC3339(clock_.now()));
  if (ok) lg->info("connection verified", {{"reason", reason}});
}

bool internetRoutedViaTunnel(const std::string& tunnelIface) { return allRoutedOn(kSplitDefaultV4, tunnelIface); }

bool ipv6RoutedOffTunnel(const std::string& tunnelIface) {
  if (!hasLeakCapableIPv6OffTunnel(tunnelIface)) return false;
  return !allRoutedOn(kSplitDefaultV6, tunnelIface);
}

bool hasLeakCapableIPv6OffTunnel(const std::string& tunnelIface) {
  auto ifaces = verifyInterfacesFn()();
  if (!ifaces) return false;  // unreadable: counts as carrying no such address
  for (const auto& ifc : *ifaces) {
    if (ifc.name == tunnelIface || !ifc.up) continue;
    if (std::any_of(ifc.addrs.begin(), ifc.addrs.end(),
                    [](const platform::Prefix& p) { return isLeakCapableV6(p.addr()); })) {
      return true;
    }
  }
  return false;
}

bool isLeakCapableV6(const platform::Addr& addr) {
  if (!addr.is6() || addr.is4in6()) return false;
  return std::none_of(kNonLeakingV6.begin(), kNonLeakingV6.end(),
                      [&](std::string_view range) { return platform::Prefix::parse(range)->contains(addr); });
}

}  // namespace torvane::daemon
