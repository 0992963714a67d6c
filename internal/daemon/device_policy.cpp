// Device-policy enforcement: the control plane's overrides of the user's choices on a managed
// computer, put into force on every configuration the engine receives.
#include <filesystem>

#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/captive/captive.hpp"
#include "internal/daemon/device_policy_enforcer.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/netdetect/netdetect.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace torvane::daemon {

namespace {

using state::kEnforceOff;
using state::kEnforceOn;

// The longest session time-out a policy can ask for: one year.
constexpr int64_t kMaxSessionTimeoutHours = 8760;
// The captive-portal check's own limit, whatever the engine does meanwhile.
constexpr Duration kCaptiveCheckLimit = std::chrono::seconds(10);
// A log-level override with this value leaves the level alone.
constexpr std::string_view kLogLevelUnset = "unset";

// The entries of a trusted_networks text: a bracketed list of (possibly quoted) entries or
// a plain comma-separated one.
std::vector<std::string> trustedNetworkEntries(std::string_view text) {
  text = text::trimSpace(text);
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  }
  std::vector<std::string> out;
  for (const auto& piece : text::split(text, ",")) {
    std::string_view entry = text::trimSpace(piece);
    if (bracketed) {
      while (!entry.empty() && entry.front() == '"') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == '"') entry.remove_suffix(1);
    }
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

}  // namespace

DevicePolicyEnforcer::DevicePolicyEnforcer(Deps deps)
    : logger_(std::move(deps.logger)),
      clock_(deps.clock),
      cfgPath_(std::move(deps.cfgPath)),
      board_(deps.board),
      engine_(deps.engine),
      killSwitch_(std::move(deps.killSwitch)),
      tamperCh_(std::move(deps.tamperCh)),
      failClosedEngaged_(std::move(deps.failClosedEngaged)),
      engineCtl_(deps.engineCtl),
      goTracked_(std::move(deps.goTracked)),
      lowerKillSwitch_(std::move(deps.lowerKillSwitch)),
      raiseKillSwitch_(std::move(deps.raiseKillSwitch)),
      pauseKillSwitch_(std::move(deps.pauseKillSwitch)),
      restoreKillSwitch_(std::move(deps.restoreKillSwitch)),
      host_(deps.host) {}

void DevicePolicyEnforcer::applyDevicePolicy(const std::shared_ptr<api::DevicePolicy>& dp, state::AgentState& st,
                                             const config::Config& cfg) {
  const bool killSwitchWasEnforced = swapDevicePolicy(dp);
  if (!dp) {
    clearDevicePolicy(st, cfg, killSwitchWasEnforced);
    return;
  }
  // Engine stops made here must not be undone by the trusted-network rule further down.
  bool stoppedHere = enforceAutoConnect(*dp);
  enforceKillSwitchPolicy(*dp, killSwitchWasEnforced);
  if (enforceSessionTimeout(*dp)) stoppedHere = true;
  enforceLogLevelOverride(*dp);
  enforceLaunchOnStartup(*dp);
  reportMinAgentVersion(*dp);
  if (!dp->TrustedNetworks.empty()) enforceTrustedNetworks(*dp, !stoppedHere);
  if (dp->CaptivePortalDetection == kEnforceOn) startCaptivePortalCheck();
  enforceTamperProtection(*dp, cfg);

  st.DevicePolicy = state::CachedDevicePolicy{dp->AutoConnect, dp->DisableDisconnect, dp->TamperProtection,
                                              dp->KillSwitch, dp->UninstallTokenHash};
  persistCachedPolicy(st, cfg, "failed to persist state after device policy update");
}

std::shared_ptr<const api::DevicePolicy> DevicePolicyEnforcer::inForce() const { return board_.devicePolicy(); }

void DevicePolicyEnforcer::announceCachedPolicy(const api::DevicePolicy& cached) {
  logger_->info("cached device policy loaded", {{"auto_connect", cached.AutoConnect},
                                                 {"disable_disconnect", cached.DisableDisconnect},
                                                 {"tamper_protection", cached.TamperProtection},
                                                 {"kill_switch", cached.KillSwitch}});
  if (cached.TamperProtection == kEnforceOn && tamperCh_) tamperCh_->offer(true);
}

bool DevicePolicyEnforcer::swapDevicePolicy(const std::shared_ptr<api::DevicePolicy>& dp) {
  return board_.swapDevicePolicy(dp);
}

void DevicePolicyEnforcer::persistCachedPolicy(state::AgentState& st, const config::Config& cfg,
                                               std::string_view failureLine) {
  if (auto saved = state::PersistStateForAccount(cfg.StateDir, state::AccountIDOf(st), st, clock_); !saved) {
    logger_->warn(failureLine, {{"error", saved.error()}});
  }
}

void DevicePolicyEnforcer::clearDevicePolicy(state::AgentState& st, const config::Config& cfg,
                                             bool killSwitchWasEnforced) {
  if (st.DevicePolicy) {
    st.DevicePolicy.reset();
    persistCachedPolicy(st, cfg, "failed to persist state after clearing device policy");
  }
  if (auto cleared = host_.writeTamperBackup("", ""); !cleared) {
    logger_->warn("failed to clear tamper protection registry backup", {{"error", cleared.error()}});
  }
  if (killSwitchWasEnforced) lowerKillSwitchNoLongerEnforced();
}

bool DevicePolicyEnforcer::enforceAutoConnect(const api::DevicePolicy& dp) {
  const bool running = board_.engineRunning();
  if (dp.AutoConnect == kEnforceOn && !running) {
    logger_->info("device policy enforcing auto_connect=on, starting engine");
    engine_.StartEngine();
  } else if (dp.AutoConnect == kEnforceOff && running) {
    logger_->info("device policy enforcing auto_connect=off, stopping engine");
    engine_.stopEngineInternal();
    return true;
  }
  return false;
}

void DevicePolicyEnforcer::enforceLogLevelOverride(const api::DevicePolicy& dp) {
  if (dp.LogLevelOverride.empty() || dp.LogLevelOverride == kLogLevelUnset) return;
  // Said before the change: an override to warn or error would drop this very line.
  logger_->info("device policy enforcing log_level_override", {{"level", dp.LogLevelOverride}});
  logger_->setLevel(log::ParseLevel(dp.LogLevelOverride));
}

void DevicePolicyEnforcer::enforceLaunchOnStartup(const api::DevicePolicy& dp) {
  if (dp.LaunchOnStartup == kEnforceOn) {
    if (auto set = host_.setLaunchOnStartup(true); !set) {
      logger_->error("failed to enable launch on startup", {{"error", set.error()}});
    } else {
      logger_->info("device policy enforcing launch_on_startup=on");
    }
  } else if (dp.LaunchOnStartup == kEnforceOff) {
    if (auto set = host_.setLaunchOnStartup(false); !set) {
      logger_->error("failed to disable launch on startup", {{"error", set.error()}});
    } else {
      logger_->info("device policy enforcing launch_on_startup=off");
    }
  }
}

void DevicePolicyEnforcer::reportMinAgentVersion(const api::DevicePolicy& dp) {
  if (dp.MinAgentVersion.empty()) return;
  // Only reported: this agent never updates itself, the control plane demands upgrades.
  const bool outdated = selfupdate::CompareVersions(buildinfo::Version, dp.MinAgentVersion) < 0;
  if (outdated) {
    logger_->warn("agent version below minimum required",
                  {{"current", buildinfo::Version}, {"minimum", dp.MinAgentVersion}});
  }
  status_.setVersionCompliance(outdated, dp.MinAgentVersion);
}

void DevicePolicyEnforcer::startCaptivePortalCheck() {
  bool idle = false;
  if (!captivePortalRunning_.compare_exchange_strong(idle, true)) return;
  goTracked_([this] {
    checkCaptivePortal(logger_);
    captivePortalRunning_ = false;
  });
}

void DevicePolicyEnforcer::enforceTamperProtection(const api::DevicePolicy& dp, const config::Config& cfg) {
  const std::string configDir = std::filesystem::path(cfgPath_).parent_path().string();
  if (dp.TamperProtection == kEnforceOn) {
    if (auto prot = host_.protectFiles(configDir, cfg.StateDir); !prot) {
      logger_->error("failed to enable tamper protection", {{"error", prot.error()}});
    } else {
      logger_->info("device policy enforcing tamper_protection=on");
    }
  } else if (dp.TamperProtection == kEnforceOff) {
    if (auto unprot = host_.unprotectFiles(configDir, cfg.StateDir); !unprot) {
      logger_->error("failed to disable tamper protection", {{"error", unprot.error()}});
    }
  }
  if (tamperCh_) tamperCh_->offer(dp.TamperProtection == kEnforceOn);
  if (auto backup = host_.writeTamperBackup(dp.TamperProtection, dp.UninstallTokenHash); !backup) {
    logger_->warn("failed to write tamper protection registry backup", {{"error", backup.error()}});
  }
}

void DevicePolicyEnforcer::enforceKillSwitchPolicy(const api::DevicePolicy& dp, bool wasEnforced) {
  if (!killSwitch_) return;
  if (dp.KillSwitch == kEnforceOn) {
    if (auto raised = raiseKillSwitch_(); raised) {
      logger_->info("device policy enforcing kill_switch=on");
    } else if (errors::is(raised.error(), ErrControlPlaneUnresolved)) {
      logger_->warn("kill switch enabled but control plane unresolved, maintenance ticker will retry");
    } else if (errors::is(raised.error(), ErrEngineRunStopped)) {
      // The stop that ended the run decided about the switch; this run has no say any more.
      logger_->info("kill switch not raised: the engine run applying the policy was stopped");
    } else {
      logger_->error("failed to enable kill switch", {{"error", raised.error()}});
    }
  } else if (dp.KillSwitch == kEnforceOff) {
    if (auto lowered = lowerKillSwitch_(""); !lowered) {
      logger_->error("failed to disable kill switch", {{"error", lowered.error()}});
    } else {
      logger_->info("device policy enforcing kill_switch=off");
    }
  } else if (wasEnforced) {
    lowerKillSwitchNoLongerEnforced();
  }
}

void DevicePolicyEnforcer::lowerKillSwitchNoLongerEnforced() {
  // Engine restarts keep an enforced kill switch raised, so nothing else would lower it once
  // the policy lets go; a leak the verification holds closed keeps it up until it verifies.
  if (failClosedEngaged_()) return;
  (void)lowerKillSwitch_("disabling kill switch: device policy no longer enforces it");
}

bool DevicePolicyEnforcer::enforceSessionTimeout(const api::DevicePolicy& dp) {
  const TimePoint authenticated = board_.sessionAuthenticatedAt();
  if (dp.SessionTimeoutHours <= 0 || authenticated == TimePoint{}) return false;
  const auto limit = std::chrono::hours(std::min(dp.SessionTimeoutHours, kMaxSessionTimeoutHours));
  const Duration age = clock_.now() - authenticated;
  if (age <= limit) return false;
  logger_->warn("session timeout exceeded, disconnecting",
                {{"timeout_hours", dp.SessionTimeoutHours}, {"auth_age", age}});
  engine_.stopEngineInternal();
  board_.setAuthOK(false);
  return true;
}

void DevicePolicyEnforcer::enforceTrustedNetworks(const api::DevicePolicy& dp, bool mayResume) {
  const bool trusted = isOnTrustedNetwork(dp.TrustedNetworks);
  status_.setOnTrustedNetwork(trusted);
  const StatusBoard::engineView flags = board_.engineFlags();
  const bool running = flags.running;
  const bool userStopped = flags.userStopped;
  if (trusted && running) {
    logger_->info("on trusted network, pausing VPN connection");
    engine_.stopEngineInternal();
    // Nothing else would run this rule again while the engine is stopped.
    startTrustedNetworkWatch();
  } else if (!trusted && !running && mayResume && !userStopped) {
    logger_->info("not on trusted network, ensuring VPN connection");
    engine_.StartEngine();
  }
}

void DevicePolicyEnforcer::startTrustedNetworkWatch() {
  auto [ctx, cancel] = withCancel(runtimeContext());
  const std::optional<uint64_t> claimed = trustedWatch_.claim(cancel);
  if (!claimed) {
    cancel();
    return;  // the running watch serves this pause too
  }
  const uint64_t generation = *claimed;
  logger_->info("paused on trusted network, watching for network changes");
  networkWatch watch = host_.pauseNetworkWatch(ctx, logger_, clock_);
  goTracked_([this, ctx, cancel, generation, watch = std::move(watch)]() mutable {
    runTrustedNetworkWatch(ctx, watch);
    cancel();
    // Only once its context has ended: the monitor's tasks end with it.
    watch.owner.reset();
    trustedWatch_.release(generation);
  });
}

void DevicePolicyEnforcer::runTrustedNetworkWatch(const Context& ctx, const networkWatch& watch) {
  for (;;) {
    bool changed = false;
    Select sel;
    sel.recv<bool>(watch.changes, [&](std::optional<bool> v) { changed = v.has_value(); });
    sel.done(ctx, [] {});
    (void)sel.wait();
    if (!changed || ctx.isDone()) return;

    const StatusBoard::engineView flags = board_.engineFlags();
    const std::shared_ptr<api::DevicePolicy>& dp = flags.devicePolicy;
    if (flags.running) return;  // started some other way
    if (flags.userStopped) {
      logger_->info("trusted-network pause ends: the user disconnected");
      return;
    }
    if (!dp || dp->TrustedNetworks.empty()) {
      logger_->info("trusted-network pause ends: the device policy names no trusted network any more");
      return;
    }
    const bool trusted = isOnTrustedNetwork(dp->TrustedNetworks);
    status_.setOnTrustedNetwork(trusted);
    logger_->debug("network change while paused on a trusted network", {{"on_trusted_network", trusted}});
    if (trusted) continue;
    logger_->info("not on trusted network, ensuring VPN connection");
    engine_.StartEngine();
    return;
  }
}

void DevicePolicyEnforcer::endTrustedNetworkWatch() {
  if (CancelFunc cancel = trustedWatch_.take()) cancel();
}

void DevicePolicyEnforcer::checkCaptivePortal(const log::LoggerPtr& lg) {
  auto [ctx, cancel] = withTimeout(runtimeContext(), kCaptiveCheckLimit, clock_);
  const bool portal = captive::Detect(ctx, lg);
  cancel();
  status_.setCaptivePortalDetected(portal);
  if (portal) {
    lg->warn("captive portal detected");
    if (!killSwitch_) return;
    // Whether the switch is raised is decided with the pause itself: a disconnect between a
    // test here and the pause would leave a pause that the portal's clearing undoes.
    auto paused = pauseKillSwitch_();
    if (paused && !*paused) return;
    if (!paused) lg->warn("failed to disable kill switch for captive portal", {{"error", paused.error()}});
    // Also when rules were left: the lowering is tried again until none remains, and the
    // switch must come back once the portal has cleared.
    captivePortalPaused_ = true;
    return;
  }
  if (!captivePortalPaused_) return;
  if (killSwitch_) {
    lg->info("captive portal cleared, restoring kill switch");
    // A user who disconnected while the check ran lowered the switch on purpose: the check
    // must not raise it behind the disconnect.
    auto raised = restoreKillSwitch_();
    if (!raised && !errors::is(raised.error(), ErrControlPlaneUnresolved)) {
      lg->warn("failed to restore kill switch after captive portal, will retry", {{"error", raised.error()}});
      return;
    }
    if (raised && !*raised) lg->info("kill switch not restored: it was lowered on purpose during the captive portal");
  }
  captivePortalPaused_ = false;
}

Context DevicePolicyEnforcer::runtimeContext() {
  return engineCtl_.parent();
}

bool isOnTrustedNetwork(std::string_view trustedNetworks) {
  const std::vector<std::string> entries = trustedNetworkEntries(trustedNetworks);
  if (entries.empty()) return false;
  const std::string ssid = netdetect::CurrentSSID();
  const std::vector<std::string> subnets = netdetect::CurrentSubnets();
  for (const auto& entry : entries) {
    if (entry.find('/') != std::string::npos) {
      auto network = platform::Prefix::parse(entry);
      if (!network || !network->valid()) continue;
      const platform::Prefix net = network->masked();
      for (const auto& subnet : subnets) {
        auto current = platform::Prefix::parse(subnet);
        if (current && net.contains(current->addr())) return true;
      }
    } else if (!ssid.empty() && text::toLower(ssid) == text::toLower(entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace torvane::daemon
