// What the service host needs of the agent's Daemon. The host builds the Daemon through a
// factory that cmd/wardend supplies, so this package does not depend on the daemon's own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/base/latest_value.hpp"

namespace torvane::service {

class HostedDaemon {
 public:
  virtual ~HostedDaemon() = default;

  // The daemon's main: starts the IPC server, runs until ctx ends, then tears everything
  // down. An error means the IPC server could not start and the daemon never ran. serving
  // (when set) is called once, as soon as the pipe accepts connections (or, without a pipe,
  // once the daemon runs): only then are its clients served.
  virtual Status RunWithIPC(const Context& ctx, std::function<void()> serving) = 0;

  // Whether tamper protection is on, as the daemon last reported it. The daemon offers to
  // it without waiting; the host reads it in service mode only.
  virtual LatestValue<bool>& TamperProtection() = 0;

  // A console session was connected or a user logged on: re-check the per-user state of the
  // daemon's Runtime. Safe to call from another thread at any time, also before the Runtime
  // exists (then it does nothing).
  virtual void ReconcileInteractiveUser() = 0;

  // Stops the IPC server and starts it again, so that its access follows the logged-on
  // user; safe at any time, also before RunWithIPC.
  virtual void RestartIPC() = 0;

  virtual void SetLogFilePath(const std::string& path) = 0;

  // The daemon is about to be ended so that a newer program takes its place: its end leaves
  // a kill switch that the device policy enforces raised, for the newer program to replace.
  virtual void KeepEnforcedKillSwitchAtEnd() = 0;

  // Builds the default Farway tunnel controller and attaches it. On an error the daemon runs
  // on without one.
  virtual Status AttachDefaultFarwayTunnel() = 0;
};

// Builds the Daemon for a configuration path and logger.
using DaemonFactory =
    std::function<std::shared_ptr<HostedDaemon>(const std::string& cfgPath, log::LoggerPtr logger)>;

}  // namespace torvane::service
