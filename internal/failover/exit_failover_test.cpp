#include "internal/failover/exit_failover.hpp"

#include <gtest/gtest.h>

namespace torvane::failover {
namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint{} + 1000h;

exitFailoverInputs deadExit() {
  exitFailoverInputs in;
  in.engineRunning = true;
  in.hasManager = true;
  in.exitNodeID = "gw-x1";
  in.exitStatus = "blackholed";
  in.hasExitConfig = true;
  in.mode = "require";
  return in;
}

TEST(ExitFailoverStep, OnlyADeadExitOfARunningEngineMoves) {
  struct Case {
    const char* name;
    void (*change)(exitFailoverInputs&);
    exitFailoverStep want;
  };
  const Case cases[] = {
      {"blackholed", [](exitFailoverInputs&) {}, exitFailoverStep::switchExit},
      {"degraded", [](exitFailoverInputs& in) { in.exitStatus = "degraded"; }, exitFailoverStep::switchExit},
      {"connected", [](exitFailoverInputs& in) { in.exitStatus = "connected"; }, exitFailoverStep::stay},
      {"connecting", [](exitFailoverInputs& in) { in.exitStatus = "connecting"; }, exitFailoverStep::stay},
      {"disabled", [](exitFailoverInputs& in) { in.exitStatus = "disabled"; }, exitFailoverStep::stay},
      {"upper-case status", [](exitFailoverInputs& in) { in.exitStatus = "Blackholed"; }, exitFailoverStep::stay},
      {"engine stopped", [](exitFailoverInputs& in) { in.engineRunning = false; }, exitFailoverStep::stay},
      {"no manager", [](exitFailoverInputs& in) { in.hasManager = false; }, exitFailoverStep::stay},
      {"no exit in use", [](exitFailoverInputs& in) { in.exitNodeID.clear(); }, exitFailoverStep::stay},
      {"no exit section", [](exitFailoverInputs& in) { in.hasExitConfig = false; }, exitFailoverStep::stay},
      {"optional, automatic choice",
       [](exitFailoverInputs& in) {
         in.mode = "optional";
         in.selectionAuto = true;
       },
       exitFailoverStep::switchExit},
      {"optional, the user's choice", [](exitFailoverInputs& in) { in.mode = "optional"; },
       exitFailoverStep::notifyPinned},
      {"optional, the user's choice, told before",
       [](exitFailoverInputs& in) {
         in.mode = "optional";
         in.pinnedNoticed = true;
       },
       exitFailoverStep::alreadyNoticed},
      {"require ignores the pinned notice", [](exitFailoverInputs& in) { in.pinnedNoticed = true; },
       exitFailoverStep::switchExit},
  };
  for (const auto& c : cases) {
    exitFailoverInputs in = deadExit();
    c.change(in);
    EXPECT_EQ(nextExitFailoverStep(in, kT0), c.want) << c.name;
  }
}

TEST(ExitFailoverHold, DoublesFromOneTwentySecondsToFourEighty) {
  const std::pair<int, Duration> table[] = {{0, 60s}, {1, 120s}, {2, 240s}, {3, 480s}, {4, 480s}, {40, 480s}};
  for (const auto& [streak, want] : table) EXPECT_EQ(exitFailoverHold(streak), want) << "streak " << streak;
}

// Switches in a row while the exit nodes keep failing, each asked for as early as the hold
// lets it: the first at once, then 120 s, 240 s and 480 s apart, and a quiet spell of more
// than 600 s starts the streak again.
TEST(ExitFailoverHold, SwitchesInARowWaitLongerEachTime) {
  exitFailoverInputs in = deadExit();
  EXPECT_EQ(nextExitFailoverStep(in, kT0), exitFailoverStep::switchExit) << "the first switch has no hold";
  in.streak = exitStreakAfterSwitch(in.lastSwitch, in.streak, kT0);
  in.lastSwitch = kT0;
  EXPECT_EQ(in.streak, 1);

  EXPECT_EQ(nextExitFailoverStep(in, kT0 + 90s), exitFailoverStep::held) << "90 s later: inside 120 s";
  EXPECT_EQ(nextExitFailoverStep(in, kT0 + 119s), exitFailoverStep::held);
  const TimePoint second = kT0 + 120s;
  EXPECT_EQ(nextExitFailoverStep(in, second), exitFailoverStep::switchExit);
  in.streak = exitStreakAfterSwitch(in.lastSwitch, in.streak, second);
  in.lastSwitch = second;
  EXPECT_EQ(in.streak, 2);

  EXPECT_EQ(nextExitFailoverStep(in, second + 239s), exitFailoverStep::held);
  const TimePoint third = second + 240s;
  EXPECT_EQ(nextExitFailoverStep(in, third), exitFailoverStep::switchExit);
  in.streak = exitStreakAfterSwitch(in.lastSwitch, in.streak, third);
  in.lastSwitch = third;
  EXPECT_EQ(in.streak, 3);

  EXPECT_EQ(nextExitFailoverStep(in, third + 479s), exitFailoverStep::held);
  const TimePoint fourth = third + 480s;
  EXPECT_EQ(nextExitFailoverStep(in, fourth), exitFailoverStep::switchExit);
  in.streak = exitStreakAfterSwitch(in.lastSwitch, in.streak, fourth);
  in.lastSwitch = fourth;
  EXPECT_EQ(in.streak, 4);
  EXPECT_EQ(exitFailoverHold(in.streak), 480s);

  EXPECT_EQ(exitStreakAfterSwitch(fourth, in.streak, fourth + 600s), 5) << "600 s: the streak goes on";
  EXPECT_EQ(exitStreakAfterSwitch(fourth, in.streak, fourth + 601s), 1) << "more than 600 s: a new streak";
}

TEST(ExitFailoverNotices, Texts) {
  EXPECT_EQ(exitSwitchedNotice("gw-x1", "blackholed"), "Exit node switched automatically (gw-x1 was blackholed).");
  EXPECT_EQ(pinnedExitDeadNotice("gw-x1"),
            "Exit node gw-x1 is unreachable. Pick another exit node or disable the exit.");
}

}  // namespace
}  // namespace torvane::failover
