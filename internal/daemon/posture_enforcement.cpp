#include "internal/daemon/posture_enforcement.hpp"

#include <map>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/daemon/status_board.hpp"

namespace torvane::daemon {

namespace {

// The actions of a heartbeat verdict that this agent acts on; the control plane may send
// others (a heartbeat's "quarantine" is one) that it does not.
constexpr std::string_view kWarnAction = "warn";
constexpr std::string_view kBlockAction = "block";

// The control plane names the failed checks; the advice comes from this agent's own last
// measurement when it has one, else from the remediation table for this machine.
void enrichPostureChecksWithRemediation(std::vector<ipc::PostureCheckResult>& checks, const PostureSnapshot* snap) {
  if (checks.empty()) return;
  std::map<std::string, const CheckResult*> local;
  if (snap != nullptr) {
    for (const auto& c : snap->Checks) local[c.Type] = &c;  // a later result of a type wins
  }
  for (auto& c : checks) {
    if (auto it = local.find(c.Type); it != local.end()) {
      if (c.Remediation.empty()) {
        c.Remediation = it->second->Remediation;
        c.RemediationURL = it->second->RemediationURL;
      }
      if (c.Severity.empty()) c.Severity = it->second->Severity;
      continue;
    }
    if (!c.Remediation.empty()) continue;
    const posture::Remediation advice = posture::remediationFor(c.Type, posture::kPlatform);
    c.Remediation = advice.Message;
    c.RemediationURL = advice.URL;
    if (c.Severity.empty()) c.Severity = advice.Severity;
  }
}

std::string postureFailureSummary(int64_t failedCount, int64_t total) {
  if (failedCount <= 0) return "Your device does not meet the organization's security requirements.";
  if (total <= 0 || total < failedCount) total = failedCount;
  if (failedCount == 1 && total == 1) return "1 security check failed";
  return fmt::format("{} of {} security checks failed", failedCount, total);
}

// A denial or warning record over the failed checks, counted against the last snapshot.
ipc::AccessDenialInfo postureDenialRecord(const std::string& reason, const std::string& title,
                                          std::vector<ipc::PostureCheckResult> failed, const PostureSnapshot* snap,
                                          TimePoint now) {
  ipc::AccessDenialInfo d;
  d.Reason = reason;
  d.Title = title;
  d.FailedCount = static_cast<int64_t>(failed.size());
  d.TotalChecks = snap != nullptr && !snap->Checks.empty() ? static_cast<int64_t>(snap->Checks.size()) : d.FailedCount;
  d.Description = postureFailureSummary(d.FailedCount, d.TotalChecks);
  d.FailedChecks = std::move(failed);
  const TimePoint at = snap != nullptr && snap->CollectedAt != TimePoint{} ? snap->CollectedAt : now;
  d.EvaluatedAt = text::formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(at));
  d.CanSelfRemediate = true;
  return d;
}

}  // namespace

PostureEnforcement::PostureEnforcement(Deps deps)
    : clock_(deps.clock),
      logger_(std::move(deps.logger)),
      manager_(std::move(deps.manager)),
      board_(deps.board),
      stopEngineIfRunning_(std::move(deps.stopEngineIfRunning)) {}

// ---- collections ----

void PostureEnforcement::runPostureTask(const Context& ctx) {
  collectPosture(ctx);
  runEvery(clock_, ctx, kPostureInterval, [this, &ctx] { collectPosture(ctx); });
}

void PostureEnforcement::collectPosture(const Context& ctx) {
  if (!manager_) return;
  auto snap = manager_->CollectSnapshot(ctx);
  applyPostureSnapshot(snap.get());
}

void PostureEnforcement::applyPostureSnapshot(const PostureSnapshot* snap) {
  if (snap == nullptr) return;
  std::vector<ipc::PostureCheckResult> checks;
  checks.reserve(snap->Checks.size());
  bool allPassed = true;
  bool known = false;
  for (const auto& c : snap->Checks) {
    checks.push_back({c.Type, c.Passed, c.TimedOut, c.Value, c.Details, c.Remediation, c.RemediationURL, c.Severity});
    if (c.TimedOut) continue;
    known = true;
    allPassed = allPassed && c.Passed;
  }
  const bool stale = SnapshotStale(snap, kPostureMaxAge, clock_.now());
  state_.applyCollection(snap->TrustScore, known && allPassed && !stale, std::move(checks));
}

std::shared_ptr<api::PostureSnapshot> PostureEnforcement::heartbeatPostureSnapshot(const Context& ctx) {
  if (!manager_) return nullptr;
  auto snap = manager_->CollectSnapshotIfStale(ctx, kPostureMaxAge);
  applyPostureSnapshot(snap.get());
  return apiPostureSnapshot(snap.get());
}

std::shared_ptr<api::PostureSnapshot> PostureEnforcement::collectConfigPosture(const Context& ctx) {
  if (!manager_) return nullptr;
  auto snap = manager_->CollectSnapshotIfStale(ctx, kConnectPostureReuse);
  return apiPostureSnapshot(snap.get());
}

std::shared_ptr<api::PostureSnapshot> apiPostureSnapshot(const PostureSnapshot* snap) {
  if (snap == nullptr) return nullptr;
  auto out = std::make_shared<api::PostureSnapshot>();
  for (const auto& c : snap->Checks) {
    const TimePoint at = c.CheckedAt == TimePoint{} ? snap->CollectedAt : c.CheckedAt;
    out->Checks.push_back({c.Type, c.Passed, c.TimedOut, c.Value, c.Details, c.Error, text::formatRFC3339(at)});
  }
  out->TrustScore = snap->TrustScore;
  out->CollectedAt = text::formatRFC3339(snap->CollectedAt);
  out->Platform = snap->Platform;
  out->Arch = snap->Arch;
  out->AgentVersion = snap->AgentVersion.empty() ? buildinfo::Version : snap->AgentVersion;
  return out;
}

// ---- verdicts ----

// A warning shows the failed checks and leaves the tunnel alone; a block records the denial,
// which also refuses later automatic starts, and stops the engine; an empty action on a
// compliant answer lifts both. An action this agent does not know never lifts a block: the
// control plane meant something stricter or newer than a warning, and only the user's
// connect or a verdict it understands ends a block.
void PostureEnforcement::handlePostureEnforcement(const api::HeartbeatResponse& resp) {
  recordPosturePolicyEnabled(resp.PosturePolicyEnabled);
  markPostureVerdictApplied();
  std::string action = text::toLower(text::trimSpace(resp.PostureAction));
  if (action.empty() && !resp.PostureCompliant) action = kWarnAction;
  const auto violations = static_cast<int64_t>(resp.PostureViolations.size());

  // Every heartbeat carries the verdict: it is logged when it changes.
  const std::string policy =
      resp.PosturePolicyEnabled ? (*resp.PosturePolicyEnabled ? "true" : "false") : std::string("unknown");
  const std::string logKey = fmt::format("{}|{}|{}|{}", action, resp.PostureCompliant, policy, violations);
  const bool known = action.empty() || action == kWarnAction || action == kBlockAction;
  const PostureState::verdictNotes notes = state_.noteVerdict(logKey, known ? std::string() : action);
  if (notes.changed) {
    logger_->log(resp.PostureCompliant ? log::kInfo : log::kWarn, "posture verdict from control plane",
                 {{"action", action}, {"compliant", resp.PostureCompliant}, {"policy_enabled", policy},
                  {"violations", violations}});
  }

  if (action == kWarnAction) {
    applyPostureWarn(resp.PostureCompliant, resp.PostureViolations, resp.PostureAction);
    return;
  }
  if (action == kBlockAction) {
    setPostureAccessDenied("posture_violation", "Access blocked", false,
                           buildPostureDenialChecks(resp.PostureViolations));
    if (stopEngineIfRunning_()) {
      logger_->warn("posture enforcement: disconnecting",
                    {{"violations", violations}, {"action", resp.PostureAction}});
    }
    return;
  }
  const bool cleared = clearPostureEnforcement(resp.PostureCompliant, !known);
  if (notes.newUnknownAction) {
    logger_->warn("posture verdict action not understood", {{"action", resp.PostureAction}, {"block_kept", !cleared}});
  }
}

bool PostureEnforcement::applyConfigAdmission(const api::ConfigResponse* cfg) {
  if (cfg == nullptr) return false;
  if (cfg->Admission) recordPosturePolicyEnabled(cfg->Admission->PolicyEnabled);
  if (cfg->Admission || cfg->AdmissionDenied) markPostureVerdictApplied();
  if (cfg->AdmissionDenied) {
    api::PostureEvaluationResult verdict;
    if (cfg->Admission) {
      verdict = *cfg->Admission;
    } else {
      verdict.Action = "block";
    }
    const bool quarantine = text::toLower(verdict.Action) == "quarantine";
    setPostureAccessDenied(quarantine ? "posture_quarantine" : "posture_violation",
                           quarantine ? "Access quarantined" : "Access blocked", verdict.Compliant,
                           buildPostureDenialChecks(verdict.Violations));
    logger_->warn("config admission denied",
                  {{"action", verdict.Action}, {"violations", static_cast<int64_t>(verdict.Violations.size())}});
    return true;
  }
  if (cfg->Admission && text::toLower(cfg->Admission->Action) == "warn") {
    applyPostureWarn(cfg->Admission->Compliant, cfg->Admission->Violations, "warn");
  }
  return false;
}

void PostureEnforcement::recordPosturePolicyEnabled(std::optional<bool> enabled) {
  if (!enabled) return;
  state_.setPolicyEnabled(*enabled);
}

void PostureEnforcement::markPostureVerdictApplied() { state_.markVerdictApplied(); }

std::shared_ptr<const PostureSnapshot> PostureEnforcement::lastPostureSnapshot() const {
  return manager_ ? manager_->GetLastSnapshot() : nullptr;
}

std::vector<ipc::PostureCheckResult> PostureEnforcement::buildPostureDenialChecks(
    const std::vector<api::PostureViolation>& v) {
  std::vector<ipc::PostureCheckResult> out;
  for (const auto& violation : v) {
    ipc::PostureCheckResult c;
    c.Type = violation.CheckType;
    c.Passed = false;
    c.Value = violation.Actual;
    c.Details = violation.Message;
    c.Severity = violation.Severity;
    out.push_back(std::move(c));
  }
  enrichPostureChecksWithRemediation(out, lastPostureSnapshot().get());
  return out;
}

void PostureEnforcement::setPostureAccessDenied(const std::string& reason, const std::string& title, bool compliant,
                                                std::vector<ipc::PostureCheckResult> failed) {
  board_.denyAccess(postureDenialRecord(reason, title, std::move(failed), lastPostureSnapshot().get(), clock_.now()),
                    compliant);
}

void PostureEnforcement::applyPostureWarn(bool compliant, const std::vector<api::PostureViolation>& violations,
                                          const std::string&) {
  auto failed = buildPostureDenialChecks(violations);
  std::optional<ipc::AccessDenialInfo> warning;
  if (!failed.empty()) {
    warning = postureDenialRecord("posture_warning", "Device posture warning", std::move(failed),
                                  lastPostureSnapshot().get(), clock_.now());
  }
  board_.warnPosture(compliant, std::move(warning));
}

bool PostureEnforcement::clearPostureEnforcement(bool compliant, bool keepBlocking) {
  return board_.clearPostureEnforcement(compliant, keepBlocking);
}

void PostureEnforcement::clearPostureViolationForUserRetry() { board_.clearPostureViolation(); }

}  // namespace torvane::daemon
