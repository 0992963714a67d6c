// The egress path's watchdog: probes the path at a fixed interval, smooths the connection
// time and the loss, and after enough breaches in a row, outside the lockout after its
// previous signal, hands a switch signal to its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"

namespace torvane::farway {

inline const Error ErrNoProber{"watchdog: Prober required"};

inline constexpr Duration DefaultProbeInterval = std::chrono::seconds(10);
inline constexpr int64_t DefaultRTTThresholdMillis = 200;
inline constexpr double DefaultLossThreshold = 0.05;
inline constexpr int DefaultConsecutiveBreaches = 3;
inline constexpr Duration DefaultLockoutAfterSwitch = std::chrono::seconds(300);
inline constexpr double DefaultEWMAAlpha = 0.3;

// A field left at zero takes its default.
struct WatchdogConfig {
  Duration ProbeInterval{0};
  int64_t RTTThresholdMillis = 0;
  double LossThreshold = 0;
  int ConsecutiveBreaches = 0;
  Duration LockoutAfterSwitch{0};
  double EWMAAlpha = 0;
  // None: the system clock. Tickers and times both come from it.
  Clock* clock = nullptr;
};

struct ProbeResult {
  Duration RTT{0};
  double Loss = 0;
  TimePoint At{};
  std::optional<Error> Err;
};

class Prober {
 public:
  virtual ~Prober() = default;
  virtual ProbeResult Probe(const Context& ctx) = 0;
};

struct SwitchSignal {
  std::string Trigger;  // "rtt_breach" or "loss_breach"
  Duration RTTSmoothed{0};
  double LossSmoothed = 0;
  TimePoint At{};
  std::string Reason;
};

using SwitchHandler = std::function<void(const Context&, const SwitchSignal&)>;

struct WatchdogStats {
  int64_t TotalProbes = 0;
  int64_t TotalBreaches = 0;
  int ConsecutiveBreaches = 0;
  Duration RTTSmoothed{0};
  double LossSmoothed = 0;
  TimePoint LastResultAt{};
  TimePoint LastSwitchAt{};
};

class Watchdog {
 public:
  static Result<std::unique_ptr<Watchdog>> New(std::shared_ptr<Prober> prober, SwitchHandler handler,
                                               WatchdogConfig cfg);
  // Joins the handler tasks still running.
  ~Watchdog();

  // Probes until ctx ends.
  void Run(const Context& ctx);
  WatchdogStats Stats() const EXCLUDES(mu_);

  // One probe and its intake (Run's body), for callers that drive the rounds themselves.
  void probeOnce(const Context& ctx);

  Watchdog(std::shared_ptr<Prober> prober, SwitchHandler handler, WatchdogConfig cfg);

 private:
  void intake(const ProbeResult& r) EXCLUDES(mu_);

  const WatchdogConfig cfg_;
  Clock& clock_;
  std::shared_ptr<Prober> prober_;
  SwitchHandler handler_;
  mutable Mutex mu_;
  bool seeded_ GUARDED_BY(mu_) = false;
  double rttSmoothedMillis_ GUARDED_BY(mu_) = 0;
  double lossSmoothed_ GUARDED_BY(mu_) = 0;
  int consecutiveBreaches_ GUARDED_BY(mu_) = 0;
  std::optional<TimePoint> lastSwitchAt_ GUARDED_BY(mu_);
  TimePoint lastResultAt_ GUARDED_BY(mu_){};
  int64_t totalProbes_ GUARDED_BY(mu_) = 0;
  int64_t totalBreaches_ GUARDED_BY(mu_) = 0;
  TaskGroup handlers_;
};

}  // namespace torvane::farway
