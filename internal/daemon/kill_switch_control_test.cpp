#include "internal/daemon/kill_switch_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/killswitch/killswitch.hpp"

namespace torvane::daemon {
namespace {

using namespace std::chrono_literals;
using torvane::testing::eventually;

// A lowering that takes longer than its retry's delay (a firewall slow to answer): the next
// attempt comes that delay after the end of the last one, never at once, so that a slow
// firewall is left at rest between attempts and the switch's lock is free in between.
TEST(KillSwitchControlTest, ARetryComesItsDelayAfterTheAttemptsEnd) {
  FakeClock clock;
  auto calls = std::make_shared<testing::CallLog>();
  auto ks = std::make_shared<testing::FakeKillSwitch>(calls);
  ks->clock = &clock;
  ks->slowClock = &clock;
  ks->enabled = true;
  ks->disableTakes = 9s;
  ks->setDisableError(testing::kLoweringRefused);
  KillSwitchControl control({.logger = log::New("error"),
                             .clock = clock,
                             .killSwitch = ks,
                             .policyEnforces = [] { return false; },
                             .goTracked = [](std::function<void()> fn) { fn(); }});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread retries([&, c = ctx] { control.runRetries(c); });
  struct Stop {
    CancelFunc& cancel;
    std::thread& t;
    ~Stop() {
      cancel();
      t.join();
    }
  } stop{cancel, retries};

  const TimePoint start = clock.now();
  ASSERT_FALSE(control.lowerKillSwitch("lowering for the test"));
  ASSERT_EQ(clock.now(), start + 9s) << "the attempt took its time";
  ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }, 5s)) << "no retry scheduled";
  clock.advance(kSwitchRetryFirst - 1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ks->disableTimesSeen(), std::vector<TimePoint>{start}) << "retried before its delay after the attempt's end";

  ks->disableTakes = Duration::zero();
  ks->setDisableError(std::nullopt);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return ks->disableTimesSeen().size() == 2; }, 5s)) << "no retry at its time";
  EXPECT_EQ(ks->disableTimesSeen().back(), start + 9s + kSwitchRetryFirst);
}

// The status's view of the switch while raises and lowerings that the firewall refuses follow
// one another: the block rule is in force all along, so the status may say raised or "kept
// rules", never lowered with nothing kept; and a lowering's error shows only beside the kept
// rules it is about. Read from a real switch over a firewall that takes a moment to list.
TEST(KillSwitchControlTest, TheStatusShowsOnlyStatesThatHeld) {
  constexpr int kRounds = 200;
  const std::string blockRule = std::string(killswitch::kRulePrefix) + std::string(killswitch::kBlockAll);
  Mutex fwMu;
  std::set<std::string> rules;  // under fwMu
  auto ruleName = [](const std::vector<std::string>& args) { return args.at(4).substr(5); };
  // Every change that only deletes is refused whole, as nft refuses a transaction; a raise
  // replaces the rules in one change.
  ScopedOverride runSet(killswitch::runNetshSetFn, [&](const Context&, const std::vector<std::vector<std::string>>& set) {
    const bool onlyDeletes = std::all_of(set.begin(), set.end(), [](const auto& a) { return a.at(2) == "delete"; });
    if (onlyDeletes) return platform::CommandSetResult{{"Error: refused by the test", fail("exit status 1")}, 0};
    MutexLock lock(fwMu);
    for (const auto& args : set) {
      if (args.at(2) == "delete") rules.erase(ruleName(args));
      if (args.at(2) == "add") rules.insert(ruleName(args));
    }
    return platform::CommandSetResult{{"", ok()}, std::nullopt};
  });
  ScopedOverride list(killswitch::listRulesFn, [&](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    MutexLock lock(fwMu);
    return std::vector<std::string>(rules.begin(), rules.end());
  });
  FakeClock clock;
  auto ks = killswitch::NewKillSwitch(log::Discard());
  KillSwitchControl control({.logger = log::Discard(),
                             .clock = clock,
                             .killSwitch = ks,
                             .policyEnforces = [] { return false; },
                             .goTracked = [](std::function<void()> fn) { fn(); }});
  ASSERT_TRUE(control.raiseKillSwitch());

  std::atomic<bool> done{false};
  std::atomic<int> changesRefused{0};
  std::thread changes([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!control.lowerKillSwitch("")) ++changesRefused;
      (void)control.raiseKillSwitch();
    }
    done = true;
  });
  struct Seen {
    int64_t reads = 0;
    int64_t neverHeld = 0;
    std::string first;
  };
  auto read = [&] {
    Seen seen;
    while (!done.load()) {
      ipc::StatusResult s;
      control.fillStatus(s);
      ++seen.reads;
      const bool openWhileBlocked = !s.KillSwitchActive && !s.KillSwitchKeptRules;
      const bool errorWithoutRules = !s.KillSwitchLowerError.empty() && !s.KillSwitchKeptRules;
      if (openWhileBlocked || errorWithoutRules) {
        if (seen.neverHeld++ == 0) {
          seen.first = fmt::format("active={} kept_rules={} lower_error={:?}", s.KillSwitchActive,
                                   s.KillSwitchKeptRules, s.KillSwitchLowerError);
        }
      }
    }
    return seen;
  };
  Seen seen[2];
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) readers[i] = std::thread([&, i] { seen[i] = read(); });
  // The readers read until the changes end: changes that never end (a lock taken twice, a
  // lowering that waits on a reader) must fail here with the reason, not hang the run.
  if (auto ended = eventually([&] { return done.load(); }, 120s); !ended) {
    ADD_FAILURE() << "the lowerings and raises did not end within 120 s: " << ended.message();
    std::fflush(stdout);
    std::_Exit(1);
  }
  changes.join();
  for (auto& r : readers) r.join();

  EXPECT_EQ(changesRefused.load(), kRounds) << "the firewall let a lowering through";
  {
    MutexLock lock(fwMu);
    EXPECT_TRUE(rules.contains(blockRule));
  }
  for (const auto& one : seen) {
    EXPECT_GT(one.reads, 0);
    EXPECT_EQ(one.neverHeld, 0) << one.neverHeld << " of " << one.reads
                                << " reads showed a state that never held, the first: " << one.first;
  }
}

// A captive portal's check sees the switch raised, and the user's disconnect lowers it before
// the check pauses it: the pause must find nothing to pause, or the portal's clearing would
// raise the switch behind the disconnect and leave the disconnected computer with no network.
// Without the disconnect the pause lowers the switch and the clearing raises it again.
TEST(KillSwitchControlTest, APortalPauseBehindADisconnectPausesNothing) {
  struct Case {
    std::string name;
    bool disconnect;
  };
  const Case cases[] = {{"a disconnect between the check's sight of the portal and its pause", true},
                        {"no disconnect", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto calls = std::make_shared<testing::CallLog>();
    auto ks = std::make_shared<testing::FakeKillSwitch>(calls);
    KillSwitchControl control({.logger = log::Discard(),
                               .clock = clock,
                               .killSwitch = ks,
                               .policyEnforces = [] { return true; },
                               .goTracked = [](std::function<void()> fn) { fn(); }});
    ASSERT_TRUE(control.raiseKillSwitch());
    // What the check sees when the portal answers: a raised switch to pause.
    ASSERT_TRUE(ks->IsEnabled());
    if (c.disconnect) {
      ASSERT_TRUE(control.lowerKillSwitch("disabling kill switch on user disconnect"));
    }
    (void)control.pauseForCaptivePortal();
    EXPECT_FALSE(ks->IsEnabled()) << "the portal's sign-in page is behind the switch";

    auto restored = control.restoreAfterCaptivePortal();
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(*restored, !c.disconnect);
    EXPECT_EQ(ks->IsEnabled(), !c.disconnect) << (c.disconnect ? "the portal's clearing raised the switch behind the disconnect"
                                                              : "the portal's clearing did not raise the switch again");
  }
}

}  // namespace
}  // namespace torvane::daemon
