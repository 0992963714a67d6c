// The rules of automatic exit-node switching: when a dead exit node calls for a switch, a
// notice or nothing, how long the agent waits between switches, and the notices the user
// sees. The bookkeeping they read lives with the rest of the exit-node state in the daemon;
// these rules only judge one sample of it, with the caller's `now`.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.hpp"

namespace torvane::failover {

using namespace std::chrono_literals;

// 60 s doubling per switch in a streak, at most 480 s; a streak ends after more than 600 s
// without a switch.
inline constexpr Duration kExitHoldBase = 60s;
inline constexpr Duration kExitHoldMax = 480s;
inline constexpr Duration kExitStreakReset = 600s;

// The exit statuses that make the exit node dead for switching.
inline constexpr std::string_view kExitDegraded = "degraded";
inline constexpr std::string_view kExitBlackholed = "blackholed";

// One sample of what decides a switch.
struct exitFailoverInputs {
  bool engineRunning = false;
  bool hasManager = false;
  std::string exitNodeID;
  std::string exitStatus;
  // The last applied configuration exists and has an exit section.
  bool hasExitConfig = false;
  std::string mode;
  bool selectionAuto = false;
  bool pinnedNoticed = false;
  TimePoint lastSwitch{};
  int streak = 0;
};

enum class exitFailoverStep {
  // The exit works, or there is nothing to switch.
  stay,
  // The user pinned the exit under an optional policy: tell them once, switch nothing.
  notifyPinned,
  // Dead and pinned, and already told.
  alreadyNoticed,
  // Dead, but the last switch is too recent.
  held,
  // Dead: rank the candidates and switch to the best.
  switchExit,
};

exitFailoverStep nextExitFailoverStep(const exitFailoverInputs& in, TimePoint now);

// The hold after a switch that left the streak at `streak`.
Duration exitFailoverHold(int streak);

// The streak once a switch happens at now.
int exitStreakAfterSwitch(TimePoint lastSwitch, int streak, TimePoint now);

std::string exitSwitchedNotice(const std::string& fromID, const std::string& status);
std::string pinnedExitDeadNotice(const std::string& exitID);

}  // namespace torvane::failover
