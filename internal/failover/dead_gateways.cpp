// Gateways that stop answering: probe counts, dead declarations, their recovery, and the
// suppression of automatic failover when the trouble is the computer's own network.
#include "internal/failover/holds.hpp"
#include "internal/failover/supervisor.hpp"

namespace torvane::failover {

namespace {

using namespace std::chrono_literals;

// A gateway that carries routes is declared after this many failed probes, whatever the
// configuration says for standby gateways: its users are waiting.
constexpr int64_t kActiveProbeFailThreshold = 2;
constexpr Duration kDefaultStandbyProbeInterval = 15s;

// Recovery of a dead gateway grows 30-120-480 s and stops at 900 s; a dead streak ends after
// an hour without a new declaration.
constexpr Duration kRecoveryBase = 30s;
constexpr int kRecoveryFactor = 4;
constexpr Duration kRecoveryMax = 900s;
constexpr Duration kDeadStreakReset = 3600s;

// Local degradation: several gateways failing together while the control plane answers.
constexpr Duration kControlContactWindow = 90s;
constexpr Duration kRecentProbeWindow = 20s;
constexpr Duration kRecentSuccessWindow = 90s;

using detail::isZero;
using detail::timeOr0;

}  // namespace

bool Supervisor::recordGatewayProbe(const std::string& gatewayID, TimePoint now, bool alive) {
  MutexLock lock(mu_);
  lastGatewayProbe_[gatewayID] = now;
  (alive ? probeSuccessAt_ : probeFailAt_)[gatewayID] = now;
  if (alive) {
    // A dead gateway comes back only through the recovery probe and its hold.
    if (!isGatewayForcedDeadLocked(gatewayID)) gatewayProbeFail_[gatewayID] = 0;
    return false;
  }
  const int64_t count = ++gatewayProbeFail_[gatewayID];
  if (count < probeFailThresholdLocked(gatewayID)) return false;
  markUnreachableEverywhereLocked(gatewayID);
  return true;
}

int64_t Supervisor::probeFailThresholdLocked(const std::string& gatewayID) const {
  return isActiveGatewayLocked(gatewayID) ? kActiveProbeFailThreshold : gatewayProbeFailThresholdLocked();
}

bool Supervisor::isGatewayFailingProbes(const std::string& gatewayID) {
  MutexLock lock(mu_);
  if (isGatewayForcedDeadLocked(gatewayID)) return true;
  auto it = gatewayProbeFail_.find(gatewayID);
  return it != gatewayProbeFail_.end() && it->second >= probeFailThresholdLocked(gatewayID);
}

bool Supervisor::isGatewayRecovering(const std::string& gatewayID) {
  MutexLock lock(mu_);
  return isGatewayForcedDeadLocked(gatewayID) && gatewayAliveSince_.contains(gatewayID);
}

bool Supervisor::shouldProbeGateway(const std::string& gatewayID, bool isActive, TimePoint now) {
  if (isActive) return true;
  MutexLock lock(mu_);
  const Duration interval = thresholds_.StandbyGatewayProbeInterval > Duration::zero()
                                ? thresholds_.StandbyGatewayProbeInterval
                                : kDefaultStandbyProbeInterval;
  auto it = lastGatewayProbe_.find(gatewayID);
  return it == lastGatewayProbe_.end() || now - it->second >= interval;
}

void Supervisor::forceGatewayUnreachableAt(const std::string& gatewayID, TimePoint now) {
  MutexLock lock(mu_);
  // One outage is one declaration. A gateway that keeps a route nobody else can take fails
  // its probe on every tick until it is back; counting each of those as a new declaration
  // would stretch its way back to the longest hold after any outage. Its failure still
  // restarts the recovery wait.
  if (isGatewayForcedDeadLocked(gatewayID)) {
    gatewayAliveSince_.erase(gatewayID);
    markUnreachableEverywhereLocked(gatewayID);
    return;
  }
  const TimePoint last = timeOr0(gatewayLastDeadAt_, gatewayID);
  int64_t& declarations = gatewayDeadDeclarations_[gatewayID];
  if (!isZero(last) && now - last > kDeadStreakReset) declarations = 0;
  declarations++;
  gatewayLastDeadAt_[gatewayID] = now;
  gatewayForcedDead_[gatewayID] = true;
  gatewayAliveSince_.erase(gatewayID);
  gatewayProbeFail_[gatewayID] = gatewayProbeFailThresholdLocked();
  markUnreachableEverywhereLocked(gatewayID);
}

bool Supervisor::IsGatewayForcedDead(const std::string& gatewayID) {
  MutexLock lock(mu_);
  return isGatewayForcedDeadLocked(gatewayID);
}

void Supervisor::clearGatewayForcedDead(const std::string& gatewayID) {
  MutexLock lock(mu_);
  gatewayForcedDead_.erase(gatewayID);
  gatewayAliveSince_.erase(gatewayID);
  gatewayProbeFail_[gatewayID] = 0;
  std::erase_if(strandedReported_, [&](const std::string& k) { return k.ends_with("\n" + gatewayID); });
}

Duration Supervisor::gatewayRecoveryHoldLocked(const std::string& gatewayID) const {
  auto it = gatewayDeadDeclarations_.find(gatewayID);
  const int64_t n = it == gatewayDeadDeclarations_.end() ? 0 : it->second;
  return detail::growingHold(n, kRecoveryBase, kRecoveryFactor, kRecoveryMax);
}

Duration Supervisor::gatewayRecoveryHold(const std::string& gatewayID) {
  MutexLock lock(mu_);
  return gatewayRecoveryHoldLocked(gatewayID);
}

bool Supervisor::recordDirectRecoveryProbe(const std::string& gatewayID, bool alive, TimePoint now) {
  MutexLock lock(mu_);
  if (!alive) {
    gatewayAliveSince_.erase(gatewayID);
    return false;
  }
  auto [it, first] = gatewayAliveSince_.try_emplace(gatewayID, now);
  if (first) return false;
  return now - it->second >= gatewayRecoveryHoldLocked(gatewayID);
}

void Supervisor::clearTransientGatewayState() {
  MutexLock lock(mu_);
  gatewayProbeFail_.clear();
  gatewayForcedDead_.clear();
  gatewayAliveSince_.clear();
  lastGatewayProbe_.clear();
  probeSuccessAt_.clear();
  probeFailAt_.clear();
  gatewayDeadDeclarations_.clear();
  gatewayLastDeadAt_.clear();
  strandedReported_.clear();
  suppressUntil_ = TimePoint{};
  suppressionObserved_ = false;
  for (auto& [route, rh] : routeHealth_) {
    for (auto& [id, info] : rh.GatewayHealth) info.ConsecutiveFail = 0;
  }
}

void Supervisor::noteControlPlaneContact(TimePoint t) {
  MutexLock lock(mu_);
  lastControlContact_ = t;
}

bool Supervisor::IsAutoFailoverSuppressed(TimePoint now) {
  MutexLock lock(mu_);
  return isAutoFailoverSuppressedLocked(now);
}

// Several gateways failing together while the control plane still answers points at the
// computer's own network: moving routes between gateways would not help and would only
// lengthen every gateway's way back.
std::vector<std::string> Supervisor::degradationSignatureLocked(TimePoint now) const {
  std::vector<std::string> failing;
  if (isZero(lastControlContact_) || now - lastControlContact_ > kControlContactWindow) return failing;
  auto within = [now](TimePoint t, Duration d) { return !isZero(t) && now - t <= d; };
  int recent = 0;
  // A gateway already declared dead is a known fault whose routes have moved (or could not):
  // counting it again would let one dead gateway and the next failing one hold every route on
  // the second.
  for (const auto& [id, failAt] : probeFailAt_) {
    if (isGatewayForcedDeadLocked(id)) continue;
    const TimePoint successAt = timeOr0(probeSuccessAt_, id);
    if (within(failAt, kRecentProbeWindow) || within(successAt, kRecentProbeWindow)) recent++;
    // A gateway that never answered says nothing about this computer's network.
    if (within(failAt, kRecentProbeWindow) && failAt > successAt && within(successAt, kRecentSuccessWindow)) {
      failing.push_back(id);
    }
  }
  for (const auto& [id, successAt] : probeSuccessAt_) {
    if (isGatewayForcedDeadLocked(id)) continue;
    if (!probeFailAt_.contains(id) && within(successAt, kRecentProbeWindow)) recent++;
  }
  if (failing.size() >= 2 && static_cast<size_t>(recent) < 2 * failing.size()) return failing;
  return {};
}

LocalDegradation Supervisor::evaluateLocalDegradation(TimePoint now) {
  MutexLock lock(mu_);
  const bool observedBefore = suppressionObserved_;
  LocalDegradation out;
  if (auto failing = degradationSignatureLocked(now); !failing.empty()) {
    suppressUntil_ = now + kSuppressionHold;
    suppressionObserved_ = true;
    out.suppressed = true;
    out.entered = !observedBefore;
    out.failingGateways = std::move(failing);
    return out;
  }
  out.suppressed = isAutoFailoverSuppressedLocked(now);
  suppressionObserved_ = out.suppressed;
  out.exited = observedBefore && !out.suppressed;
  return out;
}

}  // namespace torvane::failover
