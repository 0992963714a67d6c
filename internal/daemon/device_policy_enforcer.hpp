// Device-policy enforcement: the control plane's overrides of the user's choices on a managed
// computer, put into force on every configuration the engine receives, with what they leave
// running (the network watch of a trusted-network pause, a captive-portal check) and the
// status fields they set (device_policy_status.hpp). The policy in force itself stays on the
// status board, whose one-step reads pair it with the engine's flags and the user's disconnect.
//
// Locks: its status part's lock and the pause watch's lock are leaves. It holds no lock of its
// own while it calls the engine, the kill switch, the board or the logger. It reads the kill
// switch's state itself, and raises and lowers it only through the engine's control of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/records_config.hpp"
#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/latest_value.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/device_policy_status.hpp"
#include "internal/daemon/engine_control.hpp"
#include "internal/daemon/engine_seam.hpp"
#include "internal/daemon/services_guards.hpp"
#include "internal/daemon/services_host.hpp"
#include "internal/daemon/status_board.hpp"
#include "internal/log/log.hpp"
#include "internal/state/state.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

// Whether a device policy's trusted_networks text names the network the computer is on.
bool isOnTrustedNetwork(std::string_view trustedNetworks);

class DevicePolicyEnforcer {
 public:
  struct Deps {
    log::LoggerPtr logger;
    Clock& clock;
    // The configuration file: tamper protection guards its folder with the state folder.
    std::string cfgPath;
    // Holds the policy in force, the engine's flags and the session's authentication.
    StatusBoard& board;
    // Started and stopped as the policy demands.
    Engine& engine;
    // Absent where the host has none; read here, changed only through the functions below.
    std::shared_ptr<KillSwitch> killSwitch;
    // The tamper-protection queue the service host reads; may be absent.
    std::shared_ptr<LatestValue<bool>> tamperCh;
    // Whether the verification holds the kill switch closed against a leak.
    std::function<bool()> failClosedEngaged;
    // The Runtime's own context, which the checks and watches started here descend from.
    EngineControl& engineCtl;
    // Runs a task that the Runtime waits for and joins.
    std::function<void(std::function<void()>)> goTracked;
    // Lowers the kill switch, saying why in the line given (none: the caller says it); one
    // that leaves rules in force fails and is tried again.
    std::function<Status(std::string_view)> lowerKillSwitch;
    // Raises the kill switch the policy enforces, as an effect of the engine run applying the
    // policy; one that fails is retried.
    std::function<Status()> raiseKillSwitch;
    // Lowers a raised kill switch while a captive portal's sign-in page must be reachable
    // (true when paused, false when it was not raised), and raises it again once the portal
    // has cleared: true when raised, false when a lowering on purpose (a disconnect, a
    // sign-out, the policy's release) came in between and nothing is to be raised.
    std::function<Result<bool>()> pauseKillSwitch;
    std::function<Result<bool>()> restoreKillSwitch;
    // The host settings the policy drives and the watch a trusted-network pause waits on.
    const HostServices& host;
  };
  explicit DevicePolicyEnforcer(Deps deps);
  DevicePolicyEnforcer(const DevicePolicyEnforcer&) = delete;
  DevicePolicyEnforcer& operator=(const DevicePolicyEnforcer&) = delete;

  const DevicePolicyStatus& status() const { return status_; }

  // Puts a received policy (or none) into force and caches its switches in the account state.
  void applyDevicePolicy(const std::shared_ptr<api::DevicePolicy>& dp, state::AgentState& st,
                         const config::Config& cfg);
  // The device policy in force; null before one is known.
  std::shared_ptr<const api::DevicePolicy> inForce() const;
  // Logs the cached policy and offers its tamper state to the service host.
  void announceCachedPolicy(const api::DevicePolicy& cached);
  // The policy stopped enforcing the kill switch: lowered, unless fail-closed holds it up.
  void lowerKillSwitchNoLongerEnforced();
  // Any engine start ends a trusted-network pause's watch.
  void endTrustedNetworkWatch();

 private:
  friend struct testing::RuntimeTestAccess;

  // The steps of applyDevicePolicy, in its order.
  // Puts dp in force; whether the policy it replaced enforced the kill switch.
  bool swapDevicePolicy(const std::shared_ptr<api::DevicePolicy>& dp);
  void clearDevicePolicy(state::AgentState& st, const config::Config& cfg, bool killSwitchWasEnforced);
  // True when it stopped the engine.
  bool enforceAutoConnect(const api::DevicePolicy& dp);
  void enforceLogLevelOverride(const api::DevicePolicy& dp);
  void enforceLaunchOnStartup(const api::DevicePolicy& dp);
  void reportMinAgentVersion(const api::DevicePolicy& dp);
  void startCaptivePortalCheck();
  void enforceTamperProtection(const api::DevicePolicy& dp, const config::Config& cfg);
  void checkCaptivePortal(const log::LoggerPtr& lg);
  void enforceKillSwitchPolicy(const api::DevicePolicy& dp, bool wasEnforced);
  // True when the session had outlived the policy's limit and was ended.
  bool enforceSessionTimeout(const api::DevicePolicy& dp);
  // `mayResume`: whether leaving the trusted networks may start a stopped engine.
  void enforceTrustedNetworks(const api::DevicePolicy& dp, bool mayResume);
  void persistCachedPolicy(state::AgentState& st, const config::Config& cfg, std::string_view failureLine);
  // While a trusted network holds the engine paused, a task watches the network and starts
  // the engine once no trusted network is present; any engine start ends the watch.
  void startTrustedNetworkWatch() EXCLUDES(engineCtl_.runMutex());
  void runTrustedNetworkWatch(const Context& ctx, const networkWatch& watch);
  // The Runtime's own context: the one Start was given (background before that).
  Context runtimeContext() EXCLUDES(engineCtl_.runMutex());

  const log::LoggerPtr logger_;
  Clock& clock_;
  const std::string cfgPath_;
  StatusBoard& board_;
  Engine& engine_;
  const std::shared_ptr<KillSwitch> killSwitch_;
  const std::shared_ptr<LatestValue<bool>> tamperCh_;
  const std::function<bool()> failClosedEngaged_;
  EngineControl& engineCtl_;
  const std::function<void(std::function<void()>)> goTracked_;
  const std::function<Status(std::string_view)> lowerKillSwitch_;
  const std::function<Status()> raiseKillSwitch_;
  const std::function<Result<bool>()> pauseKillSwitch_;
  const std::function<Result<bool>()> restoreKillSwitch_;
  const HostServices& host_;

  DevicePolicyStatus status_;
  // The trusted-network pause's network watch while one runs.
  PauseWatchSlot trustedWatch_;
  // A captive-portal check started here runs; the kill switch was lowered for a portal.
  std::atomic<bool> captivePortalRunning_{false};
  std::atomic<bool> captivePortalPaused_{false};
};

}  // namespace torvane::daemon
