#include "internal/trust/policy.hpp"

#include "internal/base/text.hpp"

namespace torvane::trust {
namespace {

bool blank(std::string_view s) { return text::trimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }
bool revokedOrUnconfigured(const std::string& state) { return state == "revoked" || state == "unconfigured"; }
bool knownInspectionMode(const std::string& mode) { return mode == "selective" || mode == "all_except_list"; }

}  // namespace

bool inspectionOn(const api::WebProxyConfig& web) {
  return !web.TLSInspectionMode.empty() && web.TLSInspectionMode != "off";
}

TLSInspectionTrust managedTrustForWebProxy(const api::WebProxyConfig* web) {
  if (web == nullptr) return {};
  TLSInspectionTrust active{web->TLSInspectionCA, web->TLSInspectionCAFingerprint, web->TLSInspectionCAGeneration, {}};
  TLSInspectionTrust pending{web->TLSInspectionPendingCA, web->TLSInspectionPendingCAFingerprint,
                             web->TLSInspectionPendingCAGeneration, {}};
  if (web->TLSInspectionRotationPhase == "retiring") return active;
  if (!blank(web->TLSInspectionCA) || !blank(web->TLSInspectionCAFingerprint)) {
    if (!blank(web->TLSInspectionPendingCA)) active.Additional.push_back(std::move(pending));
    return active;
  }
  return pending;
}

TrustSlots tlsInspectionTrustSlots(const api::WebProxyConfig& web) {
  TrustSlot active{trimmed(web.TLSInspectionCAFingerprint), web.TLSInspectionCAGeneration};
  TrustSlot pending{trimmed(web.TLSInspectionPendingCAFingerprint), web.TLSInspectionPendingCAGeneration};
  if (web.TLSInspectionRotationPhase == "retiring") return {active, {}};
  if (blank(web.TLSInspectionCA) && blank(web.TLSInspectionCAFingerprint)) return {pending, {}};
  return {active, pending};
}

TrustSlot tlsInspectionAcknowledgement(const api::WebProxyConfig& web, const TLSInspectionTrust& trust) {
  if (!blank(web.TLSInspectionPendingCA) && web.TLSInspectionCAGeneration < web.TLSInspectionPendingCAGeneration) {
    return {trimmed(web.TLSInspectionPendingCAFingerprint), web.TLSInspectionPendingCAGeneration};
  }
  return {trust.Fingerprint, trust.Generation};
}

TLSInspectionTrust desiredWebProxyTrust(const api::WebProxyConfig* web) {
  if (web == nullptr || revokedOrUnconfigured(web->TLSInspectionTrustState)) return {};
  const std::string& state = web->TLSInspectionTrustState;
  bool wanted = false;
  if (inspectionOn(*web)) {
    wanted = state == "active" ||
             (state.empty() && (knownInspectionMode(web->TLSInspectionMode) || !blank(web->TLSInspectionCA)));
  } else {
    wanted = state == "pending" || state == "active" || !blank(web->TLSInspectionCA);
  }
  return wanted ? managedTrustForWebProxy(web) : TLSInspectionTrust{};
}

bool tlsInspectionReady(const api::WebProxyConfig* web, const std::string& recordedState,
                        const std::string& recordedFingerprint, bool haveTrustManager) {
  if (web == nullptr || !web->Enabled || !inspectionOn(*web)) return true;
  if (recordedState == "active" && !recordedFingerprint.empty()) return true;
  return recordedState.empty() && recordedFingerprint.empty() && haveTrustManager;
}

TrustPlan planTLSInspection(const api::WebProxyConfig* web, bool haveTrustManager) {
  TrustPlan plan;
  if (web == nullptr) return plan;
  const std::string& state = web->TLSInspectionTrustState;
  const std::string& mode = web->TLSInspectionMode;
  const TrustSlot activeAsReceived{web->TLSInspectionCAFingerprint, web->TLSInspectionCAGeneration};

  if (revokedOrUnconfigured(state)) {
    if (!haveTrustManager) {
      plan.action = TrustPlan::Action::Report;
      plan.state = "error";
      plan.reason = "managed trust cleanup is unavailable";
      return plan;
    }
    plan.action = TrustPlan::Action::Clear;
    plan.reason = "trust " + state;
    return plan;
  }
  if (state != "pending" && state != "active" && !knownInspectionMode(mode) && blank(web->TLSInspectionCA)) {
    return plan;
  }
  if (inspectionOn(*web)) {
    if (!knownInspectionMode(mode)) {
      plan.action = TrustPlan::Action::Report;
      plan.state = "error";
      plan.reason = "unsupported TLS inspection mode";
      return plan;
    }
    if (!state.empty() && state != "active") {
      plan.action = TrustPlan::Action::Report;
      plan.state = "error";
      plan.reason = "TLS inspection cannot steer before trust state is active";
      plan.reported = activeAsReceived;
      return plan;
    }
  }
  if (!haveTrustManager) {
    plan.action = TrustPlan::Action::Report;
    plan.state = "unsupported";
    plan.reason = "managed trust installation is unavailable";
    plan.reported = activeAsReceived;
    return plan;
  }
  plan.action = TrustPlan::Action::Install;
  plan.bundle = managedTrustForWebProxy(web);
  plan.reported = tlsInspectionAcknowledgement(*web, plan.bundle);
  plan.slots = tlsInspectionTrustSlots(*web);
  if (web->TLSInspectionRotationPhase == "retiring" && web->TLSInspectionPendingCAGeneration > 0) {
    plan.retire = true;
    plan.retiringFingerprint = trimmed(web->TLSInspectionPendingCAFingerprint);
  }
  return plan;
}

}  // namespace torvane::trust
