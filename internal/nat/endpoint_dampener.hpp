// The filter every discovered public endpoint passes before the agent adopts it. Adopting
// one is costly (a configuration re-apply, a DNS check, an immediate heartbeat), so a port
// change must be seen twice in a row, and a public address that keeps flipping between
// addresses already seen is declared unstable: the current one stays pinned for a hold,
// renewed while the flipping goes on.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"

namespace torvane::nat {

inline constexpr Duration kDampenerWindow = std::chrono::seconds(180);
inline constexpr size_t kDampenerMaxSightings = 32;
inline constexpr int kDampenerUnstableFlips = 3;
inline constexpr Duration kDampenerHold = std::chrono::seconds(300);

struct endpointDecision {
  bool Accepted = false;  // current now holds the observed endpoint, which differs from before
  bool Entered = false;   // the endpoint has just been declared unstable
  bool Exited = false;    // an unstable period has just ended
  std::vector<std::string> Addresses;  // the distinct public addresses seen; with Entered only
  bool operator==(const endpointDecision&) const = default;
};

// No lock: one engine run's task and session loop use it, one call at a time.
class endpointDampener {
 public:
  endpointDecision observe(const std::string& endpoint, TimePoint now);
  const std::string& Current() const { return current_; }
  void reset();

 private:
  struct endpointSighting {
    std::string endpoint;
    TimePoint at;
  };

  void prune(TimePoint now);
  void record(const std::string& endpoint, TimePoint now);
  bool seenInWindow(const std::string& host) const;
  int flips() const;
  std::vector<std::string> distinct(const std::string& extra) const;

  std::string current_;
  std::deque<endpointSighting> recent_;
  bool unstable_ = false;
  TimePoint unstableUntil_{};
};

// The address part of an endpoint; a text without a port is a host by itself.
std::string endpointHost(const std::string& endpoint);

}  // namespace torvane::nat
