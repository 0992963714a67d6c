// The state machine of the Farway egress: enrolment for credentials, region switches,
// renewal and revocation. Each operation collects the posture report, asks the control
// plane, writes the configuration file and drives the tunnel controller; every change of
// state is reported as an event.
#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/farway/credentials.hpp"
#include "internal/farway/posture_report.hpp"
#include "internal/farway/tunnel.hpp"
#include "internal/farway/watchdog.hpp"
#include "internal/farway/wgconfig.hpp"

namespace torvane::farway {

inline const Error ErrMissingDep{"coordinator: required dependency missing"};
inline const Error ErrAlreadyActive{"coordinator: already active"};
inline const Error ErrNotActive{"coordinator: not active"};

// "idle", "enrolling", "active", "switching", "failed".
using CoordState = std::string;
inline constexpr const char* StateIdle = "idle";
inline constexpr const char* StateEnrolling = "enrolling";
inline constexpr const char* StateActive = "active";
inline constexpr const char* StateSwitching = "switching";
inline constexpr const char* StateFailed = "failed";

struct Event {
  TimePoint At{};
  CoordState From;
  CoordState To;
  std::string Trigger;
  std::string Err;
};
using EventHandler = std::function<void(const Event&)>;

struct CoordinatorConfig {
  std::string DeviceFingerprint;
  std::string DefaultRegionHint;
  std::shared_ptr<PostureCollector> Posture;
  std::shared_ptr<CredentialsAPI> API;
  std::shared_ptr<ConfigWriter> Writer;
  std::shared_ptr<TunnelController> Tunnel;
  EventHandler OnEvent;
  std::function<TimePoint()> Clock;  // none: the system clock in UTC
};

class Coordinator {
 public:
  static Result<std::unique_ptr<Coordinator>> New(CoordinatorConfig cfg);
  // Joins the event tasks still running.
  ~Coordinator();

  Status Enroll(const Context& ctx) EXCLUDES(mu_);
  Status SwitchRegion(const Context& ctx, const std::string& newRegion, const std::string& trigger) EXCLUDES(mu_);
  Status Renew(const Context& ctx) EXCLUDES(mu_);
  Status Revoke(const Context& ctx, const std::string& reason) EXCLUDES(mu_);

  CoordState State() const EXCLUDES(mu_);
  std::optional<IssueResponse> LastResponse() const EXCLUDES(mu_);
  // What the held credentials were given for, from when they were taken into use to their
  // expiry; none without credentials or without an expiry.
  std::optional<Duration> HeldLifetime() const EXCLUDES(mu_);
  // The most recent failure, until an operation completes.
  std::optional<Error> LastError() const EXCLUDES(mu_);

  // Waits for the event handlers still running; the owner calls it before it takes down
  // what the handlers use.
  void drainEvents() { events_.wait(); }

  // The watchdog's handler: switches to the region selectNextRegion names for the signal.
  SwitchHandler WatchdogHandler(std::function<std::string(const std::string&)> selectNextRegion);

  explicit Coordinator(CoordinatorConfig cfg);

 private:
  // Waits for the operation lock, polling every 10 ms, until ctx ends.
  Status lockOperation(const Context& ctx, std::unique_lock<Mutex>& lk);
  void transitionLocked(const CoordState& to, const std::string& trigger, const std::string& err) REQUIRES(mu_);
  void holdLocked(IssueResponse resp) REQUIRES(mu_);
  void succeedLocked() REQUIRES(mu_);
  Error markFailed(const std::string& reason, const Error& err) EXCLUDES(mu_);
  Report report(const Context& ctx);
  std::string nonce() const;
  TimePoint now() const;
  // Write, then Up; the failure reason on the way.
  Status writeAndUp(const Context& ctx, const IssueResponse& resp);

  const CoordinatorConfig cfg_;
  Mutex opMu_;
  mutable Mutex mu_;
  CoordState state_ GUARDED_BY(mu_) = StateIdle;
  std::optional<IssueResponse> currentResp_ GUARDED_BY(mu_);
  TimePoint heldSince_ GUARDED_BY(mu_){};
  std::optional<Error> lastErr_ GUARDED_BY(mu_);
  TaskGroup events_;
};

}  // namespace torvane::farway
