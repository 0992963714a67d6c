// The automatic exit-node switch: the sampler's judgement of a dead exit node, carried out.
// The rules are the failover component's; here the exit state and the status are read, the
// switch is recorded, and the preference store, the re-apply and the hook run with no lock held.
#include "internal/daemon/exit_routing.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/failover/exit_failover.hpp"

namespace torvane::daemon {

void ExitRouting::evaluateExitFailover(const log::LoggerPtr& log, TimePoint now) {
  failover::exitFailoverInputs in = board_.exitFailoverView();
  const EngineRunRefs::Snapshot refs = runRefs_.snapshot();
  const std::shared_ptr<const api::ConfigResponse> cfg = refs.config;
  in.hasManager = refs.manager != nullptr;
  in.hasExitConfig = cfg && cfg->Exit;

  switch (failover::nextExitFailoverStep(in, now)) {
    case failover::exitFailoverStep::stay:
    case failover::exitFailoverStep::alreadyNoticed:
    case failover::exitFailoverStep::held:
      return;
    case failover::exitFailoverStep::notifyPinned:
      if (!state_.claimPinnedNotice()) return;
      setExitSwitchNotice(failover::pinnedExitDeadNotice(in.exitNodeID), now);
      log->warn("pinned exit node is dead; not failing over automatically",
                {{"exit_node_id", in.exitNodeID}, {"status", in.exitStatus}});
      return;
    case failover::exitFailoverStep::switchExit:
      break;
  }

  const std::string target = rankExitCandidates(*cfg, in.exitNodeID, now);
  if (target.empty()) {
    // Nothing is recorded, so the next sample tries again.
    log->warn("exit node dead but no eligible takeover target",
              {{"exit_node_id", in.exitNodeID},
               {"status", in.exitStatus},
               {"offered", static_cast<int64_t>(eligibleExitCandidates(*cfg).size())}});
    return;
  }
  const ExitState::automaticSwitch sw = state_.recordAutomaticSwitch(target, now);
  log->info("exit node failover", {{"from", in.exitNodeID},
                                   {"to", target},
                                   {"reason", in.exitStatus},
                                   {"streak", static_cast<int64_t>(sw.streak)}});
  setExitSwitchNotice(failover::exitSwitchedNotice(in.exitNodeID, in.exitStatus), now);
  setExitNodeStatus("connecting");
  if (sw.persist) sw.persist(sw.enabled || in.mode == "require", target, true);
  if (auto st = ReapplyExitConfig(); !st) {
    log->warn("exit failover: reapply config failed", {{"error", st.error()}});
  }
  if (sw.onFailover) sw.onFailover(in.exitNodeID, target, in.exitStatus);
}

}  // namespace torvane::daemon
