// What the heartbeat carries of the host policy services, and what it does with the posture
// verdict of the answer.
#include <utility>

#include "internal/base/text.hpp"
#include "internal/daemon/runtime.hpp"

namespace torvane::daemon {

namespace {

// The actions of a heartbeat verdict that this agent acts on; the control plane may send
// others (a heartbeat's "quarantine" is one) that it does not.
constexpr std::string_view kWarnAction = "warn";
constexpr std::string_view kBlockAction = "block";

}  // namespace

// A warning shows the failed checks and leaves the tunnel alone; a block records the denial,
// which also refuses later automatic starts, and stops the engine; an empty action on a
// compliant answer lifts both. An action this agent does not know never lifts a block: the
// control plane meant something stricter or newer than a warning, and only the user's
// connect or a verdict it understands ends a block.
void Runtime::handlePostureEnforcement(const api::HeartbeatResponse& resp) {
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
  const StatusBoard::verdictNotes notes = board_.notePostureVerdict(logKey, known ? std::string() : action);
  if (notes.changed) {
    logger->log(resp.PostureCompliant ? log::kInfo : log::kWarn, "posture verdict from control plane",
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
    if (stopEngineIfRunning()) {
      logger->warn("posture enforcement: disconnecting",
                   {{"violations", violations}, {"action", resp.PostureAction}});
    }
    return;
  }
  const bool cleared = clearPostureEnforcement(resp.PostureCompliant, !known);
  if (notes.newUnknownAction) {
    logger->warn("posture verdict action not understood", {{"action", resp.PostureAction}, {"block_kept", !cleared}});
  }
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
