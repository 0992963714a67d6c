// The Runtime's operations on the posture verdicts of a configuration. DNS steering and the
// secure web gateway are components of their own (dns_steering.hpp, web_proxy_steering.hpp);
// the post-connect verification comes with its service and only logs here.
#include <map>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

// ---- posture verdicts ----

void Runtime::recordPosturePolicyEnabled(std::optional<bool> enabled) {
  if (!enabled) return;
  board_.setPosturePolicyEnabled(*enabled);
}

void Runtime::markPostureVerdictApplied() { board_.markPostureVerdictApplied(); }

namespace {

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

std::shared_ptr<const PostureSnapshot> Runtime::lastPostureSnapshot() const {
  return postureManager ? postureManager->GetLastSnapshot() : nullptr;
}

std::vector<ipc::PostureCheckResult> Runtime::buildPostureDenialChecks(const std::vector<api::PostureViolation>& v) {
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

void Runtime::setPostureAccessDenied(const std::string& reason, const std::string& title, bool compliant,
                                     std::vector<ipc::PostureCheckResult> failed) {
  board_.denyAccess(postureDenialRecord(reason, title, std::move(failed), lastPostureSnapshot().get(), clock.now()),
                    compliant);
}

void Runtime::applyPostureWarn(bool compliant, const std::vector<api::PostureViolation>& violations,
                               const std::string&) {
  auto failed = buildPostureDenialChecks(violations);
  std::optional<ipc::AccessDenialInfo> warning;
  if (!failed.empty()) {
    warning = postureDenialRecord("posture_warning", "Device posture warning", std::move(failed),
                                  lastPostureSnapshot().get(), clock.now());
  }
  board_.warnPosture(compliant, std::move(warning));
}

bool Runtime::clearPostureEnforcement(bool compliant, bool keepBlocking) {
  return board_.clearPostureEnforcement(compliant, keepBlocking);
}

void Runtime::clearPostureViolationForUserRetry() { board_.clearPostureViolation(); }

}  // namespace torvane::daemon
