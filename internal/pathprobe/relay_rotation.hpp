// Relay-candidate rotation: while a gateway's handshake stays stale, its WireGuard peer is
// moved through its other UDP candidates one at a time; once they are used up the configured
// endpoint goes back, a back-off runs, and the gateway is reported once for failover.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"

namespace torvane::pathprobe {

using namespace std::chrono_literals;

// A handshake younger than this (and not zero) is fresh.
inline constexpr Duration kFreshHandshake = 180s;
// A gateway gets a rotation state only this long after it was (re)configured, and each
// candidate is given this long before the next is tried.
inline constexpr Duration kRelayDwell = 15s;
inline constexpr Duration kRelayBackoffBase = 30s;
inline constexpr Duration kRelayBackoffCap = 300s;

struct relayState {
  int candidateIdx = 0;
  TimePoint lastRotation{};
  bool exhausted = false;
  bool escalated = false;
  std::string originalEP;
  std::string activeEP;
  TimePoint exhaustedAt{};
  int retryCount = 0;
  bool operator==(const relayState&) const = default;
};

// Moves one existing peer to another endpoint (the WireGuard manager's UpdatePeerEndpoint).
using endpointUpdater = std::function<Status(const std::string& publicKey, const std::string& endpoint)>;
// Whether the failover supervisor has declared a gateway dead, by gateway ID.
using gatewayDeadQuery = std::function<bool(const std::string& gatewayID)>;

int countUDPCandidates(const std::vector<api::Candidate>& candidates);
// The first position after currentIdx that holds a UDP candidate, or -1.
int nextUDPCandidate(const std::vector<api::Candidate>& candidates, int currentIdx);
// 30 s doubling per exhaustion after the first, at most 300 s.
Duration relayRetryBackoff(int retries);

// The rotator of one engine run. Its lock guards the states only: the updater (a call into
// the tunnel engine) always runs after the lock is released.
class relayRotator {
 public:
  explicit relayRotator(log::LoggerPtr logger);

  void checkAndRotateWith(const std::vector<api::PeerConfig>& peers, const std::map<std::string, TimePoint>& handshakes,
                          const std::map<std::string, TimePoint>& peerConfiguredAt, const endpointUpdater& updater,
                          const gatewayDeadQuery& isGatewayDead, TimePoint now) EXCLUDES(mu_);
  // Puts every rotated peer back on its configured endpoint and forgets all states.
  void resetToDirectEndpoints(const endpointUpdater& updater) EXCLUDES(mu_);
  // Exhausted gateways not reported before, now marked reported.
  std::vector<std::string> escalateExhausted(const std::vector<api::PeerConfig>& peers) EXCLUDES(mu_);
  std::optional<relayState> stateOf(const std::string& publicKey) const EXCLUDES(mu_);

 private:
  log::LoggerPtr logger_;
  mutable Mutex mu_;
  std::map<std::string, relayState> state_ GUARDED_BY(mu_);
};

}  // namespace torvane::pathprobe
