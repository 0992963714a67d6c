// The egress path's prober: a TCP connection to the point of presence's endpoint, opened
// and closed at once, with a sliding window of outcomes for the loss.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/farway/watchdog.hpp"

namespace torvane::farway {

inline const Error ErrTargetRequired{"prober.TCPConnect: Target required"};

inline constexpr Duration kDefaultDialTimeout = std::chrono::seconds(2);
inline constexpr int kDefaultLossWindow = 10;

// Opens and closes one TCP connection to "host:port" within `timeout` or ctx.
Status dialAndClose(const Context& ctx, const std::string& target, Duration timeout);
inline std::function<Status(const Context&, const std::string&, Duration)> tcpDialHook = dialAndClose;

struct ProberStats {
  uint64_t TotalProbes = 0;
  uint64_t TotalFailures = 0;
  double RecentLoss = 0;
};

class TCPConnect final : public Prober {
 public:
  explicit TCPConnect(std::string target, Duration dialTimeout = kDefaultDialTimeout,
                      int lossWindow = kDefaultLossWindow);

  ProbeResult Probe(const Context& ctx) override EXCLUDES(mu_);
  // An empty target is ignored; a new one empties the window (the counters stay).
  void SetTarget(const std::string& target) EXCLUDES(mu_);
  ProberStats Stats() const EXCLUDES(mu_);

 private:
  double recordLocked(bool ok) REQUIRES(mu_);
  double lossLocked() const REQUIRES(mu_);

  const Duration dialTimeout_;
  const size_t lossWindow_;
  mutable Mutex mu_;
  std::string target_ GUARDED_BY(mu_);
  std::deque<bool> window_ GUARDED_BY(mu_);
  std::atomic<uint64_t> probes_{0};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace torvane::farway
