// The engine's control of the kill switch: raising it from the cached policy at start-up,
// keeping its control-plane and gateway rules current, letting a sign-in's pages through,
// lowering it when no policy holds it up, and the safety valve that lowers it once neither
// the tunnel nor the control plane has answered for too long. It owns the switch's handle;
// the connect run reaches the switch through it, while the device policy and the
// verification, built before it, hold the same handle.
//
// The switch serialises its operations with its own mutex, the valve's timer and
// single-flight flag are atomics. The control's switch lock is held across each raise it makes
// and each lowering, so that a retry's decision and its change are one step with respect to
// any other; it sits after the engine's locks and before the status board (the policy is read
// under it). Its record lock keeps the record of a change that failed, is a leaf, and is never
// held while the switch or the network is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/ipc/types.hpp"
#include "internal/log/log.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

// How soon a failed raise of an enforced kill switch, or a lowering that left rules in force,
// is tried again, doubling to the most.
inline constexpr Duration kSwitchRetryFirst = std::chrono::seconds(5);
inline constexpr Duration kSwitchRetryMax = std::chrono::seconds(30);
// How long recovery and the safety valve wait for the control plane to accept a connection.
inline constexpr Duration kControlPlaneDialLimit = std::chrono::seconds(5);
// The port the control plane answers on: the one its URL names, else HTTPS's.
uint16_t controlPlanePort(std::string_view url);
// Two address lists hold the same addresses, whatever their order.
bool ipsEqual(std::vector<std::string> a, std::vector<std::string> b);

class KillSwitchControl {
 public:
  struct Deps {
    log::LoggerPtr logger;
    Clock& clock;
    // Absent where the computer has no kill switch.
    std::shared_ptr<KillSwitch> killSwitch;
    // Whether the device policy in force keeps the switch raised.
    std::function<bool()> policyEnforces;
    // Runs the safety valve in a task the Runtime tracks.
    std::function<void(std::function<void()>)> goTracked;
  };
  explicit KillSwitchControl(Deps deps);
  KillSwitchControl(const KillSwitchControl&) = delete;
  KillSwitchControl& operator=(const KillSwitchControl&) = delete;

  // The switch itself, for the callers that set it up or read its state; null where there is
  // none. Every raise and lowering goes through this control.
  const std::shared_ptr<KillSwitch>& handle() const { return killSwitch; }
  // The status's kill_switch_active, kill_switch_kept_rules while rules of the switch hold
  // though it is not raised, kill_switch_error while a switch the policy enforces is down
  // because its raise failed, and kill_switch_lower_error while a lowering left rules. Never
  // waits on a raise or lowering in progress: it reads what the last change left.
  void fillStatus(ipc::StatusResult& s) const;
  // The one path of every raise: the device policy's (or the cached policy's at start), the
  // verification's and the captive portal's restore. A raise of a switch the policy enforces
  // that fails leaves the switch down and is tried again by runRetries until it holds, the
  // policy lets go or the switch is lowered on purpose: a computer that should be held
  // offline must not stay open for want of one more attempt. A raise ends a retry of a
  // lowering.
  Status raiseKillSwitch() EXCLUDES(switchMu, raiseMu);
  // For the life of ctx: makes again a change of the switch that failed, each time when its
  // retry is due (kSwitchRetryFirst after the failure, doubling up to kSwitchRetryMax): the
  // raise of an enforced switch, or a lowering that left rules in force.
  void runRetries(const Context& ctx) EXCLUDES(switchMu, raiseMu);

  // Gives the switch its configuration and enables it when the cached policy says so.
  void restoreKillSwitch(const config::Config& cfg, const api::DevicePolicy* cached);
  // Whether the device policy in force keeps the kill switch raised.
  bool killSwitchEnforced() const;
  // Lowers the kill switch unless the device policy enforces it.
  void lowerKillSwitchUnlessEnforced(std::string_view logLine) EXCLUDES(switchMu, raiseMu);
  // The one path of every lowering on purpose (the user's disconnect, a sign-out, the policy's
  // release or enforce_off, the verification, a captive portal, the safety valve): it also
  // ends a retry of a failed raise, so that nothing raises the switch again until something
  // wants it raised anew. A lowering after which rules are still in force fails, says so in
  // the log and the status, and is tried again by runRetries until none remains or a raise
  // comes; the caller goes on as lowered.
  Status lowerKillSwitch(std::string_view logLine) EXCLUDES(switchMu, raiseMu);
  // A captive portal's sign-in page must be reachable: a raised switch comes down like any
  // lowering, until restoreAfterCaptivePortal raises it again once the portal has cleared.
  // True when paused, false when the switch was not raised (nothing to pause: a disconnect
  // may have lowered it since the portal was seen); an error when paused but the lowering
  // left rules, which is then tried again. Tested and lowered in one step under the switch
  // lock.
  Result<bool> pauseForCaptivePortal() EXCLUDES(switchMu, raiseMu);
  // Raises the switch a captive portal paused: true when raised (or the raise held without
  // the control-plane rule, then with ErrControlPlaneUnresolved), false when nothing is to be
  // raised because a lowering on purpose or a raise came since the pause. Decided under the
  // switch lock, so that a disconnect during the portal check is never undone by it.
  Result<bool> restoreAfterCaptivePortal() EXCLUDES(switchMu, raiseMu);
  // The agent is ending: the switch comes down whatever the policy, and with it the rules of
  // an earlier run that it kept for its first raise.
  void lowerKillSwitchOnShutdown() EXCLUDES(switchMu, raiseMu);
  // A sign-in while the kill switch stands: the control-plane rule is made anew from the
  // host's current addresses, since nothing keeps it current once no session runs (after
  // the account's sign-in was lost, say).
  void renewControlPlaneRuleForSignIn(const std::string& controlPlaneURL);
  // Lets the user's browser reach a device sign-in's page past the kill switch; an empty URL
  // takes the page's rule away again.
  void allowSignInPage(const std::string& pageURL);
  // The gateway rule follows the endpoints of the peers an apply gave the device.
  void updateKillSwitchEndpoints(const log::LoggerPtr& lg, const std::map<std::string, wg::PeerConfig>& desired);
  // The egress tunnel beside the agent's (Farway) passes the switch: its interface and its
  // endpoint ("host:port"; empty once the egress is down). Fails when a raised switch could
  // not be told, since the egress would then carry nothing.
  Status allowEgressTunnel(const std::string& iface, const std::string& endpoint);
  // The egress tunnel's interface: the one it last named, else the default name.
  std::string egressInterface() const;
  // The control plane's addresses that must bypass the tunnel.
  std::vector<std::string> resolveControlPlaneIPsForManager(const config::Config& cfg);
  // The session loop's periodic pass and every network change: the control-plane rule and
  // bypass routes follow the host's addresses, and a raised switch starts the safety valve.
  void handleKillSwitchMaintenance(const config::Config& cfg, const std::shared_ptr<wg::Manager>& mgr);

 private:
  friend struct testing::RuntimeTestAccess;

  void evaluateKillSwitchSafetyValve(const config::Config& cfg, const std::shared_ptr<wg::Manager>& mgr);
  // Raised, or holding kept rules (an earlier run's, or those a lowering left).
  bool holdsRules() const;
  // A change of the switch that failed and is tried again.
  enum class pendingChange { none, raise, lower };
  Status raiseLocked() REQUIRES(switchMu) EXCLUDES(raiseMu);
  // Lowers the switch when it holds rules. `retry`: one that leaves rules is tried again.
  Status lowerLocked(std::string_view logLine, bool retry) REQUIRES(switchMu) EXCLUDES(raiseMu);
  // Records a change that failed and schedules its retry, the delay from now (the attempt's
  // end); the delay starts anew when the change differs from the one pending. Returns it.
  Duration recordFailureLocked(pendingChange change, const Error& err) REQUIRES(switchMu) EXCLUDES(raiseMu);
  // A retry whose time has come; false when none was pending.
  bool retryFailedChangeLocked() REQUIRES(switchMu) EXCLUDES(raiseMu);
  void endPendingChangeLocked() REQUIRES(switchMu) EXCLUDES(raiseMu);
  std::optional<TimePoint> retryDue() const EXCLUDES(raiseMu);

  const log::LoggerPtr logger;
  Clock& clock;
  const std::shared_ptr<KillSwitch> killSwitch;
  const std::function<bool()> policyEnforces;
  const std::function<void(std::function<void()>)> goTracked;

  // Held across every raise and lowering this control makes (see the top of this file).
  Mutex switchMu ACQUIRED_BEFORE(raiseMu);
  // A captive portal lowered the switch, and nothing has lowered or raised it since.
  bool captivePaused GUARDED_BY(switchMu) = false;
  // Guards the record of a failed change and the egress's interface name. The change that
  // failed and why: a raise of an enforced switch until one holds, the policy no longer
  // enforces the switch or the switch is lowered on purpose; a lowering that left rules until
  // none is left or the switch is raised.
  mutable Mutex raiseMu;
  pendingChange pending GUARDED_BY(raiseMu) = pendingChange::none;
  std::string pendingError GUARDED_BY(raiseMu);
  TimePoint nextRetry GUARDED_BY(raiseMu){};
  Duration retryDelay GUARDED_BY(raiseMu){};
  // Wakes runRetries when a retry is scheduled or ended.
  const Chan<bool> retryWake{1};
  std::string egressIface GUARDED_BY(raiseMu){killswitch::kFarwayInterface};

  std::atomic<int64_t> killSwitchUnreachableSince{0};  // Unix nanoseconds; 0: reachable
  std::atomic<bool> safetyValveRunning{false};
};

}  // namespace torvane::daemon
