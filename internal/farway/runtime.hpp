// The Farway egress assembled from its pieces: credentials client, configuration-file
// writer, posture source, region selector, watchdog and coordinator, with the operations
// the daemon uses and the status the pipe reports.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/farway/coordinator.hpp"
#include "internal/farway/regionselect.hpp"
#include "internal/farway/watchdog.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::farway {

struct RuntimeConfig {
  std::string TenantID;
  std::string AgentID;
  std::string DeviceFingerprint;
  std::string ControlBaseURL;
  std::function<std::string()> TokenFn;
  std::shared_ptr<security::Transport> Transport;
  std::vector<std::string> PreferredRegions;
  std::string DefaultRegionHint;
  std::string WGConfigDir;
  std::string WGInterfaceName;
  std::string WGLocalAddress;
  std::vector<std::string> WGPostUp;
  std::vector<std::string> WGPostDown;
  std::shared_ptr<TunnelController> Tunnel;
  std::shared_ptr<PostureCollector> Posture;
  std::shared_ptr<Prober> prober;  // none: a prober that never breaches
  WatchdogConfig Watchdog;
  EventHandler OnEvent;
  // Tests replace the credentials client; none: the client built from the fields above.
  std::shared_ptr<CredentialsAPI> API;
};

struct RuntimeStatus {
  std::string State;
  std::string PeerID;
  std::string PopID;
  std::string PopRegion;
  std::string EndpointHostPort;
  std::string ExpiresAt;  // RFC 3339
  std::string LastError;
};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> Build(RuntimeConfig cfg);
  // Stops the watchdog and joins it.
  ~Runtime();

  // The coordinator's enrolment; on success the watchdog starts.
  Status Enroll(const Context& ctx);
  Status SwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger);
  Status Renew(const Context& ctx);
  // Stops the watchdog first, then the coordinator's revocation.
  Status Revoke(const Context& ctx, const std::string& reason);
  RuntimeStatus status() const;
  // What the held credentials were given for (the coordinator's HeldLifetime).
  std::optional<Duration> credentialLifetime() const { return coord_->HeldLifetime(); }

  Coordinator& coordinator() { return *coord_; }
  Selector& selector() { return *selector_; }
  Watchdog& watchdog() { return *watchdog_; }
  const std::string& configPath() const { return configPath_; }
  bool watchdogRunning() const EXCLUDES(mu_);

  Runtime() = default;

 private:
  void startWatchdog() EXCLUDES(mu_);
  void stopWatchdog() EXCLUDES(mu_);
  void onEvent(const Event& ev);

  RuntimeConfig cfg_;
  std::unique_ptr<Selector> selector_;
  std::unique_ptr<Coordinator> coord_;
  std::unique_ptr<Watchdog> watchdog_;
  std::string configPath_;
  mutable Mutex mu_;
  CancelFunc cancelWatchdog_ GUARDED_BY(mu_);
  TaskGroup tasks_;
};

// The status as the pipe's FarwayStatus carries it.
using IPCStatus = ipc::FarwayStatusResult;

class IPCAdapter {
 public:
  explicit IPCAdapter(Runtime& rt) : rt_(rt) {}
  IPCStatus FarwayStatus(const Context& ctx) const;
  Status FarwayEnroll(const Context& ctx) { return rt_.Enroll(ctx); }
  Status FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) {
    return rt_.coordinator().SwitchRegion(ctx, region, trigger);
  }
  Status FarwayRevoke(const Context& ctx, const std::string& reason) { return rt_.Revoke(ctx, reason); }
  Status FarwayRenew(const Context& ctx) { return rt_.coordinator().Renew(ctx); }

 private:
  Runtime& rt_;
};

}  // namespace torvane::farway
