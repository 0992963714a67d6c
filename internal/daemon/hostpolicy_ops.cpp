// The Runtime's operations on the host policy services that the engine drives: DNS failure
// mode, block page settings, the secure web gateway's teardown, the DNS-leak guard's
// clean-up and the posture verdicts of a configuration. Applying TLS-inspection trust and the
// web proxy is in web_proxy.cpp.
#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

void Runtime::setDNSFailureMode(const std::string& mode) {
  const bool strict = text::toLower(text::trimSpace(mode)) == "strict";
  if (board_.setDNSFailureMode(strict)) disableDNSLeakGuard("failure mode changed to availability");
}

void Runtime::applyBlockPageConfig(const api::ConfigResponse& cfg) {
  // Without a block_page record the page still says what happened, in the product's words.
  BlockPageSettings settings{"Torvane Secure Web", "Access Blocked",
                             "This website has been blocked by your organization's content filtering policy.", "", "",
                             true};
  if (cfg.BlockPage) {
    settings = {cfg.BlockPage->BrandName, cfg.BlockPage->Title,      cfg.BlockPage->Message,
                cfg.BlockPage->LogoURL,   cfg.BlockPage->SupportURL, cfg.BlockPage->ShowCorrelationID};
  }
  const std::shared_ptr<BlockPageServer> server = dnsState.setBlockPageConfig(settings);
  if (server) server->UpdateConfig(settings);
}

void Runtime::revertWebProxyOnTeardown() {
  const std::string applied = webProxyState.takeAppliedURL();
  board_.clearWebProxySteering();
  if (!applied.empty() && webProxyMgr) {
    if (auto reverted = webProxyMgr->Revert(); !reverted) {
      logger->warn("failed to revert web proxy on teardown", {{"error", reverted.error()}});
    } else {
      logger->info("web proxy configuration reverted on teardown");
    }
  }
  (void)clearManagedTLSTrust("teardown");
}

void Runtime::cleanupDNSLeakGuard() {
  if (!dnsLeakGuard) {
    setDNSLeakGuardStatus("disabled", "");
    return;
  }
  // Runs whether or not the guard reports itself raised: a removal that failed earlier is
  // tried again at every engine stop.
  if (auto st = dnsLeakGuard->Disable(); !st) {
    setDNSLeakGuardStatus("unhealthy", cleanReason("cleanup DNS leak guard: " + st.error().message()));
    return;
  }
  setDNSLeakGuardStatus("disabled", "");
}

// ---- posture verdicts ----

void Runtime::recordPosturePolicyEnabled(std::optional<bool> enabled) {
  if (!enabled) return;
  board_.setPosturePolicyEnabled(*enabled);
}

void Runtime::markPostureVerdictApplied() { board_.markPostureVerdictApplied(); }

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
  return out;
}

void Runtime::setPostureAccessDenied(const std::string& reason, const std::string& title, bool compliant,
                                     std::vector<ipc::PostureCheckResult> failed) {
  ipc::AccessDenialInfo denial;
  denial.Reason = reason;
  denial.Title = title;
  denial.FailedCount = static_cast<int64_t>(failed.size());
  denial.FailedChecks = std::move(failed);
  denial.EvaluatedAt = text::formatRFC3339(clock.now());
  board_.denyAccess(std::move(denial), compliant);
}

void Runtime::applyPostureWarn(bool compliant, const std::vector<api::PostureViolation>& violations,
                               const std::string&) {
  auto failed = buildPostureDenialChecks(violations);
  std::optional<ipc::AccessDenialInfo> warning;
  if (!failed.empty()) {
    warning.emplace();
    warning->Reason = "posture_warning";
    warning->Title = "Device posture warning";
    warning->FailedCount = static_cast<int64_t>(failed.size());
    warning->FailedChecks = std::move(failed);
  }
  board_.warnPosture(compliant, std::move(warning));
}

void Runtime::clearPostureViolationForUserRetry() { board_.clearPostureViolation(); }

}  // namespace torvane::daemon
