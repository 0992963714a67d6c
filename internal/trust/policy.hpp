// What a configuration's web_proxy section asks of the TLS-inspection trust: which roots are
// installed, which retiring root is removed, when all managed roots are cleared, what is
// reported as acknowledged, and whether the web proxy may steer. Decisions only; the daemon
// carries them out through the trust manager and keeps the status.
#pragma once

#include <cstdint>
#include <string>

#include "internal/api/records_config.hpp"
#include "internal/trust/records.hpp"

namespace torvane::trust {

// Inspection is on for a mode that is neither empty nor "off".
bool inspectionOn(const api::WebProxyConfig& web);

// The root bundle of the section: the active root carrying the pending one beside it, the
// active root alone while the pending one retires, or a first root that is still pending.
TLSInspectionTrust managedTrustForWebProxy(const api::WebProxyConfig* web);

struct TrustSlot {
  std::string fingerprint;  // trimmed
  int64_t generation = 0;
  bool operator==(const TrustSlot&) const = default;
};
struct TrustSlots {
  TrustSlot active;
  TrustSlot pending;
  bool operator==(const TrustSlots&) const = default;
};
TrustSlots tlsInspectionTrustSlots(const api::WebProxyConfig& web);

// During a rotation the newer root is what the agent reports as acknowledged.
TrustSlot tlsInspectionAcknowledgement(const api::WebProxyConfig& web, const TLSInspectionTrust& trust);

// The bundle the web proxy keeps installed; empty when none.
TLSInspectionTrust desiredWebProxyTrust(const api::WebProxyConfig* web);

// Whether the web proxy may steer, given the trust state recorded so far.
bool tlsInspectionReady(const api::WebProxyConfig* web, const std::string& recordedState,
                        const std::string& recordedFingerprint, bool haveTrustManager);

// One configuration apply's trust step, decided before anything is touched.
struct TrustPlan {
  enum class Action {
    Nothing,  // the status stays as it is
    Clear,    // remove every managed root; on success report "disabled"
    Report,   // only report `state` with `reason`
    Install,  // install `bundle`; then retire `retiringFingerprint` when `retire`
  };
  Action action = Action::Nothing;
  std::string state;   // Report: the state to report
  std::string reason;  // Clear: the log reason; Report: the status reason
  TrustSlot reported;  // Report and Install: fingerprint and generation the status carries
  TLSInspectionTrust bundle;
  TrustSlots slots;
  bool retire = false;
  std::string retiringFingerprint;  // empty with retire: the fingerprint is missing
  bool operator==(const TrustPlan&) const = default;
};
TrustPlan planTLSInspection(const api::WebProxyConfig* web, bool haveTrustManager);

}  // namespace torvane::trust
