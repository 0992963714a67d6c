// What the heartbeat carries of the host policy services, and what it does with the posture
// verdict of the answer.
#include <array>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kStrictGuardNotProtected = "strict DNS leak guard is not protected";

// What the control plane's posture verdict in a heartbeat answer asks of the agent.
enum class postureVerdict { none, clear, warn, block, quarantine };

struct verdictAction {
  std::string_view action;  // lower case
  postureVerdict verdict;
};
// Actions of a non-compliant verdict that restrict access; any other action only warns.
constexpr std::array<verdictAction, 2> kRestrictingActions = {{
    {"block", postureVerdict::block},
    {"quarantine", postureVerdict::quarantine},
}};

postureVerdict classifyVerdict(const api::HeartbeatResponse& resp) {
  // Without a posture policy the control plane enforces nothing.
  if (resp.PosturePolicyEnabled == false) return postureVerdict::clear;
  if (resp.PostureCompliant) return postureVerdict::clear;
  const std::string action = text::toLower(text::trimSpace(resp.PostureAction));
  for (const auto& a : kRestrictingActions) {
    if (a.action == action) return a.verdict;
  }
  // An answer that says nothing of posture reads as not compliant, yet is no verdict.
  if (action.empty() && resp.PostureViolations.empty() && !resp.PosturePolicyEnabled) return postureVerdict::none;
  return postureVerdict::warn;
}

std::string_view verdictName(postureVerdict v) {
  switch (v) {
    case postureVerdict::clear: return "clear";
    case postureVerdict::warn: return "warn";
    case postureVerdict::block: return "block";
    case postureVerdict::quarantine: return "quarantine";
    case postureVerdict::none: break;
  }
  return "none";
}

}  // namespace

void Runtime::addDNSHeartbeat(api::HeartbeatRequest& req) const {
  const StatusBoard::dnsReport report = board_.dnsHeartbeatReport();
  const bool strict = text::toLower(text::trimSpace(report.failureMode)) == "strict";
  req.DNSFailureMode = strict ? "strict" : "availability";
  req.DNSResolverState = report.verificationState;
  req.DNSResolverReason = cleanReason(report.verificationReason);
  req.DNSResolverCheckedAt = report.verificationCheckedAt;
  // The guard matters to the control plane only while strict mode cannot vouch for the resolver.
  if (!strict || (req.DNSResolverState != "drift" && req.DNSResolverState != "unknown")) return;
  const bool isProtected = report.leakGuardState == "protected";
  req.DNSStrictGuardActive = isProtected;
  if (isProtected) return;
  const std::string why = cleanReason(report.leakGuardError);
  req.DNSStrictGuardApplyError = why.empty() ? std::string(kStrictGuardNotProtected) : why;
}

void Runtime::addWebProxyHeartbeat(api::HeartbeatRequest& req) const {
  const WebProxyState::TrustReport trust = webProxyState.trustReport();
  req.TLSInspectionTrustState = trust.state;
  req.TLSInspectionTrustFingerprint = trust.fingerprint;
  req.TLSInspectionTrustGeneration = trust.generation;
  req.TLSInspectionActiveTrustFingerprint = trust.activeFingerprint;
  req.TLSInspectionActiveTrustGeneration = trust.activeGeneration;
  req.TLSInspectionPendingTrustFingerprint = trust.pendingFingerprint;
  req.TLSInspectionPendingTrustGeneration = trust.pendingGeneration;
  req.TLSInspectionTrustError = trust.error;
}

// The verdict is applied as the connect run applies a configuration's admission verdict: a
// block or quarantine records the denial (which also refuses later automatic starts) and
// stops the engine, a warning shows the failed checks, a compliant verdict lifts both.
void Runtime::handlePostureEnforcement(const api::HeartbeatResponse& resp) {
  recordPosturePolicyEnabled(resp.PosturePolicyEnabled);
  const postureVerdict verdict = classifyVerdict(resp);
  if (verdict == postureVerdict::none) return;
  markPostureVerdictApplied();
  const auto violations = static_cast<int64_t>(resp.PostureViolations.size());
  // Every heartbeat carries the verdict: it is logged when it changes.
  const std::string logKey = fmt::format("{}|{}|{}", verdictName(verdict), resp.PostureAction, violations);
  const bool changed = board_.notePostureVerdictLog(logKey);

  if (verdict == postureVerdict::block || verdict == postureVerdict::quarantine) {
    const bool quarantine = verdict == postureVerdict::quarantine;
    setPostureAccessDenied(quarantine ? "posture_quarantine" : "posture_violation",
                           quarantine ? "Access quarantined" : "Access blocked", resp.PostureCompliant,
                           buildPostureDenialChecks(resp.PostureViolations));
    logger->warn("posture verdict denies access, stopping engine",
                 {{"action", resp.PostureAction}, {"violations", violations}});
    (void)stopEngineIfRunning();
    return;
  }
  if (verdict == postureVerdict::warn) {
    applyPostureWarn(false, resp.PostureViolations, resp.PostureAction);
    if (changed) logger->warn("posture verdict: warning", {{"action", resp.PostureAction}, {"violations", violations}});
    return;
  }
  // A compliant device may still be told of checks that failed without consequence.
  applyPostureWarn(true, resp.PostureCompliant ? resp.PostureViolations : std::vector<api::PostureViolation>{},
                   resp.PostureAction);
  if (changed) logger->info("posture verdict: compliant", {{"violations", violations}});
}

// Called from the engine task itself (a command, a posture verdict, a denied admission), so
// it takes no engine-transition lock: a transition that holds it may be waiting for this very
// task to end.
bool Runtime::stopEngineIfRunning() {
  if (!board_.engineRunning()) return false;
  engine->stopEngineInternal();
  return true;
}

}  // namespace torvane::daemon
