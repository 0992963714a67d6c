// What the heartbeat carries of the host policy services, and the engine stop that an answer
// may ask for.
#include <utility>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

constexpr std::string_view kStrictGuardNotProtected = "strict DNS leak guard is not protected";

}  // namespace

void Runtime::addDNSHeartbeat(api::HeartbeatRequest& req) const {
  const DNSState::Report report = dns.state().heartbeatReport();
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

// Called from the engine task itself (a command, a posture verdict, a denied admission), so
// it takes no engine-transition lock: a transition that holds it may be waiting for this very
// task to end.
bool Runtime::stopEngineIfRunning() {
  if (!board_.engineRunning()) return false;
  engine->stopEngineInternal();
  return true;
}

}  // namespace torvane::daemon
