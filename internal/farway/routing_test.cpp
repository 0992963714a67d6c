#include "internal/farway/routing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/testing.hpp"

namespace torvane::farway {
namespace {

using testing::eventually;

class FakeSwitcher final : public RegionSwitcher {
 public:
  std::string CurrentRegion() override {
    std::lock_guard lk(mu);
    return current;
  }
  Status SwitchRegion(const Context&, const std::string& region, const std::string& trigger) override {
    std::lock_guard lk(mu);
    calls.emplace_back(region, trigger);
    if (failures > 0) {
      failures--;
      return fail("coordinator: region switch failed");
    }
    current = region;
    return ok();
  }
  std::mutex mu;
  std::string current = "eu-central";
  int failures = 0;
  std::vector<std::pair<std::string, std::string>> calls;
};

// Answers the queries in order; after the script, the last answer again.
class FakeQuery {
 public:
  explicit FakeQuery(std::vector<Result<DesiredRegion>> answers) : answers_(answers.begin(), answers.end()) {}
  DesiredRegionQuery fn() {
    return [this](const Context&, const std::string& current) -> Result<DesiredRegion> {
      std::lock_guard lk(mu_);
      currents_.push_back(current);
      Result<DesiredRegion> a = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      return a;
    };
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return currents_.size();
  }

 private:
  std::mutex mu_;
  std::deque<Result<DesiredRegion>> answers_;
  std::vector<std::string> currents_;
};

DesiredRegion rule(const std::string& region, const std::string& mode = "prefer") {
  return DesiredRegion{region, "rule-1", mode, false};
}
DesiredRegion noRule(const std::string& region) { return DesiredRegion{region, "", "", false}; }

struct Rig {
  FakeClock clock;
  RoutingReconciler rec;
  FakeSwitcher sw;
  Rig() : rec(log::Discard(), clock, RoutingReconciler::Settings{std::chrono::seconds(10), 2, std::chrono::seconds(30),
                                                                  [](Duration) { return Duration::zero(); }}) {}
};

TEST(FarwayRouting, RuleOutcomes) {
  struct Case {
    std::string name;
    bool pinnedBefore;
    DesiredRegion answer;
    std::vector<std::pair<std::string, std::string>> wantCalls;
    bool wantPinned;
    std::string wantCurrent;
  } cases[] = {
      {"rule keeps region", false, rule("eu-central"), {}, true, "eu-central"},
      {"rule names no region", false, rule(""), {}, true, "eu-central"},
      {"rule moves", false, rule("us-east"), {{"us-east", "farway_routing_changed"}}, true, "us-east"},
      {"unpinned drift back", true, noRule("us-east"), {{"us-east", "farway_routing_unpinned"}}, false, "us-east"},
      {"rule gone, same region", true, noRule("eu-central"), {}, false, "eu-central"},
      {"no rule, not pinned", false, noRule("us-east"), {}, false, "eu-central"},
      {"degraded", true, DesiredRegion{"us-east", "rule-1", "require", true}, {}, true, "eu-central"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.rec.setPinned(c.pinnedBefore);
    FakeQuery q({c.answer});
    rig.rec.Evaluate(Context::background(), q.fn(), rig.sw);
    EXPECT_EQ(rig.sw.calls, c.wantCalls) << c.name;
    EXPECT_EQ(rig.rec.pinned(), c.wantPinned) << c.name;
    EXPECT_EQ(rig.sw.current, c.wantCurrent) << c.name;
  }
}

TEST(FarwayRouting, NothingHeldMeansNoQuery) {
  Rig rig;
  rig.sw.current.clear();
  FakeQuery q({rule("us-east")});
  rig.rec.Evaluate(Context::background(), q.fn(), rig.sw);
  EXPECT_EQ(q.count(), 0u);
}

TEST(FarwayRouting, AFailedDriftBackKeepsThePin) {
  Rig rig;
  rig.rec.setPinned(true);
  rig.sw.failures = 1;
  FakeQuery q({noRule("us-east")});
  rig.rec.Evaluate(Context::background(), q.fn(), rig.sw);
  EXPECT_TRUE(rig.rec.pinned());
  rig.rec.Evaluate(Context::background(), q.fn(), rig.sw);
  EXPECT_FALSE(rig.rec.pinned()) << "the next evaluation tries again";
  EXPECT_EQ(rig.sw.current, "us-east");
}

TEST(FarwayRouting, ARequiredSwitchIsRetriedTwiceThirtySecondsApart) {
  Rig rig;
  rig.sw.failures = 3;
  FakeQuery q({rule("us-east", " Require ")});
  std::thread t([&] { rig.rec.Evaluate(Context::background(), q.fn(), rig.sw); });
  for (int i = 0; i < 2; i++) {
    rig.clock.blockUntilPending(1);
    rig.clock.advance(std::chrono::seconds(30));
  }
  t.join();
  EXPECT_EQ(rig.sw.calls.size(), 3u);
  EXPECT_EQ(rig.sw.calls[1].second, "farway_routing_require_retry");
  EXPECT_EQ(q.count(), 3u);
  EXPECT_FALSE(rig.rec.pinned());
}

TEST(FarwayRouting, ARetryStopsWhenTheRuleIsNoLongerRequired) {
  Rig rig;
  rig.sw.failures = 5;
  FakeQuery q({rule("us-east", "require"), rule("us-east", "prefer")});
  std::thread t([&] { rig.rec.Evaluate(Context::background(), q.fn(), rig.sw); });
  rig.clock.blockUntilPending(1);
  rig.clock.advance(std::chrono::seconds(30));
  t.join();
  EXPECT_EQ(rig.sw.calls.size(), 1u);
  EXPECT_EQ(q.count(), 2u);
}

// A reconciler whose entry waits 5 s before it evaluates, and a rule asking for us-east.
struct JitteredRig {
  FakeClock clock;
  RoutingReconciler rec{log::Discard(), clock,
                        RoutingReconciler::Settings{std::chrono::seconds(10), 2, std::chrono::seconds(30),
                                                    [](Duration) { return std::chrono::seconds(5); }}};
  std::shared_ptr<FakeSwitcher> sw = std::make_shared<FakeSwitcher>();
  FakeQuery q{{rule("us-east")}};
  std::function<std::shared_ptr<RegionSwitcher>()> attached = [this] { return sw; };
};

TEST(FarwayRouting, ASecondEventWhileOneRunsIsCoalesced) {
  JitteredRig rig;
  std::thread first([&] { rig.rec.HandleRoutingChanged(Context::background(), rig.q.fn(), rig.attached); });
  EXPECT_TRUE(eventually([&] { return rig.rec.inFlight(); }));
  rig.rec.HandleRoutingChanged(Context::background(), rig.q.fn(), rig.attached);
  EXPECT_EQ(rig.q.count(), 0u) << "the second event is dropped while the first waits";
  rig.clock.blockUntilPending(1);
  rig.clock.advance(std::chrono::seconds(5));
  first.join();
  EXPECT_EQ(rig.q.count(), 1u);
  EXPECT_FALSE(rig.rec.inFlight());
  EXPECT_EQ(rig.sw->current, "us-east");
}

TEST(FarwayRouting, AnEndedContextDuringTheJitterQueriesNothing) {
  JitteredRig rig;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&, ctx = ctx] { rig.rec.HandleRoutingChanged(ctx, rig.q.fn(), rig.attached); });
  rig.clock.blockUntilPending(1);
  cancel();
  t.join();
  EXPECT_EQ(rig.q.count(), 0u);
  EXPECT_FALSE(rig.rec.inFlight());
}

TEST(FarwayRouting, JitterStaysBelowItsLimit) {
  EXPECT_EQ(randomJitter(Duration::zero()), Duration::zero());
  for (int i = 0; i < 200; i++) {
    Duration d = randomJitter(std::chrono::seconds(10));
    EXPECT_GE(d, Duration::zero());
    EXPECT_LT(d, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace torvane::farway
