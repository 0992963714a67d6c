#include "internal/failover/exit_failover.hpp"

#include <fmt/format.h>

#include "internal/failover/holds.hpp"

namespace torvane::failover {

namespace {

constexpr int kExitHoldFactor = 2;

bool exitDead(std::string_view status) { return status == kExitDegraded || status == kExitBlackholed; }

}  // namespace

exitFailoverStep nextExitFailoverStep(const exitFailoverInputs& in, TimePoint now) {
  if (!in.engineRunning || !in.hasManager || in.exitNodeID.empty() || !exitDead(in.exitStatus) || !in.hasExitConfig) {
    return exitFailoverStep::stay;
  }
  // A choice the user made under an optional policy is theirs to change.
  if (in.mode == "optional" && !in.selectionAuto) {
    return in.pinnedNoticed ? exitFailoverStep::alreadyNoticed : exitFailoverStep::notifyPinned;
  }
  if (!detail::isZero(in.lastSwitch) && now - in.lastSwitch < exitFailoverHold(in.streak)) {
    return exitFailoverStep::held;
  }
  return exitFailoverStep::switchExit;
}

// The streak counts switches, so the hold grows from the base by one doubling per switch:
// the first hold met (streak 1) is already 120 s.
Duration exitFailoverHold(int streak) {
  return detail::growingHold(static_cast<int64_t>(streak) + 1, kExitHoldBase, kExitHoldFactor, kExitHoldMax);
}

int exitStreakAfterSwitch(TimePoint lastSwitch, int streak, TimePoint now) {
  if (now - lastSwitch > kExitStreakReset) streak = 0;
  return streak + 1;
}

std::string exitSwitchedNotice(const std::string& fromID, const std::string& status) {
  return fmt::format("Exit node switched automatically ({} was {}).", fromID, status);
}

std::string pinnedExitDeadNotice(const std::string& exitID) {
  return fmt::format("Exit node {} is unreachable. Pick another exit node or disable the exit.", exitID);
}

}  // namespace torvane::failover
