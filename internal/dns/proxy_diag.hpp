// Attempt outcomes, the proxy's counters and the episode trackers that keep the failover
// and outage logs to one line per window.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

extern "C" {
struct ldns_struct_pkt;
}

namespace torvane::dns {

enum class attemptOutcome { ok, timeout, netError, servfail, refused, unusable };
std::string_view outcomeText(attemptOutcome o);

struct attemptRecord {
  std::string upstream;
  attemptOutcome outcome = attemptOutcome::ok;
  Duration elapsed{};
  // "10.0.0.1:53=timeout/2.5s"
  std::string String() const;
};
std::string summarizeAttempts(const std::vector<attemptRecord>& attempts);

struct ProxyStats {
  uint64_t Queries = 0, Answered = 0, StaleServed = 0, ClientFailures = 0, Failovers = 0;
  uint64_t UpstreamAttempts = 0, UpstreamTimeouts = 0, UpstreamNetErrors = 0, UpstreamServfails = 0,
           UpstreamRefused = 0, UpstreamUnusable = 0;
  uint64_t LatencyLE100ms = 0, LatencyLE500ms = 0, LatencyLE1s = 0, LatencyLE2500ms = 0, LatencyGT2500ms = 0;
  uint64_t OutageEpisodes = 0;
};

struct proxyCounters {
  std::atomic<uint64_t> queries{0}, answered{0}, staleServed{0}, clientFailures{0};
  std::atomic<uint64_t> attempts{0}, timeouts{0}, netErrors{0}, servfails{0}, refused{0}, unusable{0};
  std::atomic<uint64_t> le100{0}, le500{0}, le1s{0}, le2500{0}, gt2500{0};
  std::atomic<uint64_t> outageEpisodes{0};
};

// The reply or error of one attempt, as the query path sees it.
attemptOutcome classifyAttempt(const ldns_struct_pkt* reply, const Error* err);
void recordAttempt(proxyCounters& c, std::string_view upstream, attemptOutcome outcome, Duration elapsed);

struct episodeSummary {
  Duration duration{};
  uint64_t total = 0;
  uint64_t suppressed = 0;
  Duration worst{};
};

class episodeTracker {
 public:
  explicit episodeTracker(Duration window) : window_(window) {}
  struct Noted {
    bool log = false;
    std::optional<episodeSummary> previous;
  };
  Noted note(const std::string& key, TimePoint now, Duration cost);
  std::optional<episodeSummary> close(const std::string& key, TimePoint now);

 private:
  struct logWindow {
    TimePoint start, last;
    uint64_t suppressed = 0, total = 0;
    Duration worst{};
  };
  const Duration window_;
  Mutex mu_;
  std::map<std::string, logWindow> windows_ GUARDED_BY(mu_);
  std::atomic<bool> open_{false};
};

inline constexpr Duration kFailoverWindow = std::chrono::seconds(60);
inline constexpr Duration kOutageWindow = std::chrono::seconds(30);
inline constexpr std::string_view kOutageKey = "no-gateway-answered";

// Duration rounded to the millisecond, as the logs write it.
Duration roundMs(Duration d);

}  // namespace torvane::dns
