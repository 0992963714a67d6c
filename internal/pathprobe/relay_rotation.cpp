#include "internal/pathprobe/relay_rotation.hpp"

#include <set>

#include "internal/platform/netaddr.hpp"

namespace torvane::pathprobe {

namespace {

// Work decided under the lock and done after it is released, in the order decided: endpoint
// moves call into the tunnel engine, and their log lines follow their outcome.
using deferred = std::vector<std::function<void()>>;

std::string shortKey(const std::string& key) { return key.size() > 8 ? key.substr(0, 8) + "..." : key; }

bool isUDP(const api::Candidate& c) { return c.Proto == "udp"; }

// The tunnel engine takes IPv6 endpoints only in brackets.
std::string candidateEndpoint(const api::Candidate& c) {
  return platform::joinHostPort(c.IP, std::to_string(c.Port));
}

bool handshakeFresh(const std::map<std::string, TimePoint>& handshakes, const std::string& key, TimePoint now) {
  auto it = handshakes.find(key);
  return it != handshakes.end() && it->second != TimePoint{} && now - it->second < kFreshHandshake;
}

void revert(deferred& after, const log::LoggerPtr& logger, const endpointUpdater& updater, const std::string& key,
            const std::string& endpoint, std::string_view successLine) {
  after.emplace_back([logger, updater, key, endpoint, line = std::string(successLine)] {
    if (auto st = updater(key, endpoint); !st) {
      logger->warn("failed to revert peer to direct endpoint", {{"peer", shortKey(key)}, {"error", st.error()}});
    } else {
      logger->info(line, {{"peer", shortKey(key)}, {"endpoint", endpoint}});
    }
  });
}

void runAll(const deferred& after) {
  for (const auto& f : after) f();
}

using relayStates = std::map<std::string, relayState>;

// A handshake answers on the endpoint in use, so the rotation of that peer is over.
void forgetWorkingPeer(relayStates& states, const std::string& key, const log::LoggerPtr& logger, deferred& after) {
  auto it = states.find(key);
  if (it == states.end()) return;
  if (it->second.candidateIdx > 0) {
    after.emplace_back([logger, key, idx = it->second.candidateIdx] {
      logger->info("relay endpoint working, clearing rotation state",
                   {{"peer", shortKey(key)}, {"candidate_idx", static_cast<int64_t>(idx)}});
    });
  }
  states.erase(it);
}

// The state of a peer without a fresh handshake, or none while the peer is still within its
// first dwell after being configured. A new configured endpoint starts the rotation over.
relayState* stateOfSilentPeer(relayStates& states, const api::PeerConfig& gw,
                              const std::map<std::string, TimePoint>& peerConfiguredAt, TimePoint now) {
  auto it = states.find(gw.PublicKey);
  if (it == states.end()) {
    auto at = peerConfiguredAt.find(gw.PublicKey);
    if (at == peerConfiguredAt.end() || now - at->second < kRelayDwell) return nullptr;
    relayState fresh;
    fresh.lastRotation = at->second;
    fresh.originalEP = gw.Endpoint;
    it = states.emplace(gw.PublicKey, fresh).first;
  }
  relayState& st = it->second;
  if (st.originalEP != gw.Endpoint) {
    st = relayState{};
    st.originalEP = gw.Endpoint;
    st.lastRotation = now - kRelayDwell;
  }
  return &st;
}

// False while an exhausted peer waits out its backoff; once over, the rotation restarts.
bool backoffOver(relayState& st, const std::string& key, TimePoint now, const log::LoggerPtr& logger,
                 deferred& after) {
  if (!st.exhausted) return true;
  if (now - st.exhaustedAt < relayRetryBackoff(st.retryCount)) return false;
  st.exhausted = false;
  st.escalated = false;
  st.candidateIdx = 0;
  st.activeEP.clear();
  st.lastRotation = now - kRelayDwell;
  after.emplace_back([logger, key, attempt = st.retryCount + 1] {
    logger->info("retrying relay rotation after backoff",
                 {{"peer", shortKey(key)}, {"attempt", static_cast<int64_t>(attempt)}});
  });
  return true;
}

// The next UDP candidate, or exhaustion with the peer back on its configured endpoint.
void rotate(relayState& st, const api::PeerConfig& gw, const endpointUpdater& updater, TimePoint now,
            const log::LoggerPtr& logger, deferred& after) {
  const std::string& key = gw.PublicKey;
  const int next = nextUDPCandidate(gw.Candidates, st.candidateIdx);
  if (next < 0) {
    st.exhausted = true;
    st.exhaustedAt = now;
    st.retryCount += 1;
    if (!st.activeEP.empty() && !st.originalEP.empty() && st.activeEP != st.originalEP) {
      revert(after, logger, updater, key, st.originalEP, "reverted peer to direct endpoint after relay exhaustion");
    }
    st.activeEP.clear();
    after.emplace_back([logger, key, tried = countUDPCandidates(gw.Candidates),
                        retryIn = relayRetryBackoff(st.retryCount)] {
      logger->info("all relay candidates exhausted", {{"peer", shortKey(key)},
                                                      {"candidates_tried", static_cast<int64_t>(tried)},
                                                      {"retry_in", retryIn}});
    });
    return;
  }
  const api::Candidate& c = gw.Candidates[static_cast<size_t>(next)];
  st.candidateIdx = next;
  st.lastRotation = now;
  st.activeEP = candidateEndpoint(c);
  after.emplace_back([logger, updater, key, idx = next, type = c.Type, endpoint = st.activeEP] {
    logger->info("rotating to relay endpoint", {{"peer", shortKey(key)},
                                                {"candidate_idx", static_cast<int64_t>(idx)},
                                                {"candidate_type", type},
                                                {"new_endpoint", endpoint}});
    if (auto r = updater(key, endpoint); !r) {
      logger->warn("failed to update peer endpoint", {{"peer", shortKey(key)}, {"error", r.error()}});
    }
  });
}

}  // namespace

int countUDPCandidates(const std::vector<api::Candidate>& candidates) {
  return static_cast<int>(std::count_if(candidates.begin(), candidates.end(), isUDP));
}

int nextUDPCandidate(const std::vector<api::Candidate>& candidates, int currentIdx) {
  for (size_t i = static_cast<size_t>(std::max(currentIdx, 0)) + 1; i < candidates.size(); ++i) {
    if (isUDP(candidates[i])) return static_cast<int>(i);
  }
  return -1;
}

Duration relayRetryBackoff(int retries) {
  Duration d = kRelayBackoffBase;
  for (int i = 1; i < retries; ++i) {
    d *= 2;
    if (d >= kRelayBackoffCap) return kRelayBackoffCap;
  }
  return d;
}

relayRotator::relayRotator(log::LoggerPtr logger) : logger_(logger ? std::move(logger) : log::Discard()) {}

void relayRotator::checkAndRotateWith(const std::vector<api::PeerConfig>& peers,
                                      const std::map<std::string, TimePoint>& handshakes,
                                      const std::map<std::string, TimePoint>& peerConfiguredAt,
                                      const endpointUpdater& updater, const gatewayDeadQuery& isGatewayDead,
                                      TimePoint now) {
  // The dead query is the supervisor's, under its own lock: asked before taking ours.
  std::set<std::string> dead;
  if (isGatewayDead) {
    for (const auto& gw : peers) {
      if (isGatewayDead(gw.ID)) dead.insert(gw.ID);
    }
  }
  deferred after;
  {
    MutexLock lock(mu_);
    std::set<std::string> activeKeys;
    for (const auto& gw : peers) activeKeys.insert(gw.PublicKey);

    for (const auto& gw : peers) {
      if (countUDPCandidates(gw.Candidates) <= 1) continue;
      if (handshakeFresh(handshakes, gw.PublicKey, now)) {
        if (!dead.contains(gw.ID)) forgetWorkingPeer(state_, gw.PublicKey, logger_, after);
        continue;
      }
      relayState* st = stateOfSilentPeer(state_, gw, peerConfiguredAt, now);
      if (st == nullptr || !backoffOver(*st, gw.PublicKey, now, logger_, after)) continue;
      if (now - st->lastRotation < kRelayDwell) continue;
      rotate(*st, gw, updater, now, logger_, after);
    }

    std::erase_if(state_, [&](const auto& entry) { return !activeKeys.contains(entry.first); });
  }
  runAll(after);
}

void relayRotator::resetToDirectEndpoints(const endpointUpdater& updater) {
  deferred after;
  {
    MutexLock lock(mu_);
    for (const auto& [key, st] : state_) {
      if (!st.activeEP.empty() && !st.originalEP.empty() && st.activeEP != st.originalEP) {
        revert(after, logger_, updater, key, st.originalEP, "reverted peer to direct endpoint after network restore");
      }
    }
    state_.clear();
  }
  runAll(after);
}

std::vector<std::string> relayRotator::escalateExhausted(const std::vector<api::PeerConfig>& peers) {
  std::map<std::string, const api::PeerConfig*> byKey;
  for (const auto& gw : peers) byKey[gw.PublicKey] = &gw;
  std::vector<std::string> out;
  deferred after;
  {
    MutexLock lock(mu_);
    for (auto& [key, st] : state_) {
      if (!st.exhausted || st.escalated) continue;
      auto gw = byKey.find(key);
      if (gw == byKey.end()) continue;
      st.escalated = true;
      out.push_back(gw->second->ID);
      after.emplace_back([logger = logger_, key, id = gw->second->ID] {
        logger->info("relay exhausted, escalating to gateway failover", {{"peer", shortKey(key)}, {"gateway_id", id}});
      });
    }
  }
  runAll(after);
  return out;
}

std::optional<relayState> relayRotator::stateOf(const std::string& publicKey) const {
  MutexLock lock(mu_);
  auto it = state_.find(publicKey);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

}  // namespace torvane::pathprobe
