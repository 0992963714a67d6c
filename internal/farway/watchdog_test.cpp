#include "internal/farway/watchdog.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/farway/prober.hpp"
#include "internal/farway/regionselect.hpp"

namespace torvane::farway {
namespace {

using testing::eventually;

// One scripted probe outcome.
struct Sample {
  Duration rtt{0};
  double loss = 0;
  bool err = false;
};

// Hands out scripted results; after the script, the last one again.
class ScriptedProber final : public Prober {
 public:
  explicit ScriptedProber(std::vector<Sample> script) : script_(script.begin(), script.end()) {}
  ProbeResult Probe(const Context&) override {
    std::lock_guard lk(mu_);
    calls_++;
    const Sample s = script_.front();
    if (script_.size() > 1) script_.pop_front();
    ProbeResult r;
    r.RTT = s.rtt;
    r.Loss = s.loss;
    if (s.err) r.Err = Error("dial tcp: i/o timeout");
    return r;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<Sample> script_;
  int calls_ = 0;
};

Sample failed() { return Sample{Duration::zero(), 0, true}; }
Sample rtt(int ms) { return Sample{std::chrono::milliseconds(ms), 0, false}; }
Sample rttUs(int us) { return Sample{std::chrono::microseconds(us), 0, false}; }
Sample loss(double l) { return Sample{std::chrono::milliseconds(10), l, false}; }

class Signals {
 public:
  SwitchHandler handler() {
    return [this](const Context&, const SwitchSignal& s) {
      std::lock_guard lk(mu_);
      got_.push_back(s);
    };
  }
  std::vector<SwitchSignal> got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<SwitchSignal> got_;
};

struct Rig {
  FakeClock clock;
  Signals signals;
  std::shared_ptr<ScriptedProber> prober;
  std::unique_ptr<Watchdog> wd;

  explicit Rig(std::vector<Sample> script, WatchdogConfig cfg = {}) {
    prober = std::make_shared<ScriptedProber>(std::move(script));
    cfg.clock = &clock;
    wd = *Watchdog::New(prober, signals.handler(), cfg);
  }
  void probes(int n, Duration apart = std::chrono::seconds(10)) {
    for (int i = 0; i < n; i++) {
      clock.advance(apart);
      wd->probeOnce(Context::background());
    }
  }
};

TEST(Watchdog, NeedsAProber) {
  auto r = Watchdog::New(nullptr, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrNoProber));
}

TEST(Watchdog, ThreeFailedProbesSignalOnceThenTheLockoutHolds) {
  Rig rig({failed()});
  rig.probes(2);
  EXPECT_TRUE(rig.signals.got().empty());
  rig.probes(1);
  ASSERT_TRUE(eventually([&] { return rig.signals.got().size() == 1; }));
  EXPECT_EQ(rig.signals.got()[0].Trigger, "loss_breach");
  EXPECT_EQ(rig.signals.got()[0].Reason, "smoothed packet loss above threshold");
  EXPECT_EQ(rig.signals.got()[0].LossSmoothed, 1.0);

  // Within the 300 s lockout the breaches go on counting but send nothing.
  rig.probes(20, std::chrono::seconds(14));
  EXPECT_EQ(rig.wd->Stats().ConsecutiveBreaches, 20);
  EXPECT_EQ(rig.signals.got().size(), 1u);
  // The first breach after the lockout signals at once.
  rig.probes(1, std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return rig.signals.got().size() == 2; }));
  EXPECT_EQ(rig.wd->Stats().ConsecutiveBreaches, 0);
  EXPECT_EQ(rig.wd->Stats().TotalProbes, 24);
}

TEST(Watchdog, ThresholdsAreStrict) {
  struct Case {
    std::string name;
    Sample sample;
    bool breach;
  } cases[] = {
      {"200.9 ms truncates to 200", rttUs(200900), false},
      {"201 ms", rtt(201), true},
      {"loss exactly 0.05", loss(0.05), false},
      {"loss 0.06", loss(0.06), true},
  };
  for (const auto& c : cases) {
    Rig rig({c.sample});
    rig.probes(1);
    EXPECT_EQ(rig.wd->Stats().ConsecutiveBreaches, c.breach ? 1 : 0) << c.name;
  }
}

TEST(Watchdog, LossWinsWhenBothBreach) {
  Rig rig({Sample{std::chrono::milliseconds(500), 0.5, false}});
  rig.probes(3);
  ASSERT_TRUE(eventually([&] { return rig.signals.got().size() == 1; }));
  EXPECT_EQ(rig.signals.got()[0].Trigger, "loss_breach");
  EXPECT_EQ(rig.signals.got()[0].RTTSmoothed, std::chrono::milliseconds(500));

  Rig slow({rtt(300)});
  slow.probes(3);
  ASSERT_TRUE(eventually([&] { return slow.signals.got().size() == 1; }));
  EXPECT_EQ(slow.signals.got()[0].Trigger, "rtt_breach");
  EXPECT_EQ(slow.signals.got()[0].Reason, "smoothed RTT above threshold");
}

TEST(Watchdog, AFailedFirstProbeSeedsTheLoss) {
  Rig rig({failed(), loss(0), loss(0), loss(0), loss(0), loss(0), loss(0), loss(0), loss(0), loss(0)});
  rig.probes(1);
  EXPECT_DOUBLE_EQ(rig.wd->Stats().LossSmoothed, 1.0);
  // 1 * 0.7^n falls to 0.05 or below only after nine good probes.
  rig.probes(8);
  EXPECT_GT(rig.wd->Stats().LossSmoothed, 0.05);
  // Nine breaches: the third signalled and reset the count, the next six fell in the lockout.
  EXPECT_EQ(rig.wd->Stats().ConsecutiveBreaches, 6);
  EXPECT_EQ(rig.wd->Stats().TotalBreaches, 9);
  ASSERT_TRUE(eventually([&] { return rig.signals.got().size() == 1; }));
  rig.probes(1);
  EXPECT_LE(rig.wd->Stats().LossSmoothed, 0.05);
  EXPECT_EQ(rig.wd->Stats().ConsecutiveBreaches, 0);
}

// The daemon's prober has no target until the credentials name the point of presence, and
// the watchdog starts before that: its probes then measured nothing, and counting them as
// loss moved a healthy egress to another region.
TEST(Watchdog, AProberWithoutATargetYetMeasuresNothing) {
  FakeClock clock;
  Signals signals;
  auto prober = std::make_shared<TCPConnect>("", std::chrono::seconds(1), 10);
  WatchdogConfig cfg;
  cfg.clock = &clock;
  auto wd = *Watchdog::New(prober, signals.handler(), cfg);
  for (int i = 0; i < 5; i++) {
    clock.advance(std::chrono::seconds(10));
    wd->probeOnce(Context::background());
  }
  EXPECT_EQ(wd->Stats().TotalBreaches, 0);
  EXPECT_DOUBLE_EQ(wd->Stats().LossSmoothed, 0.0);
  EXPECT_TRUE(signals.got().empty());
}

TEST(Watchdog, RunProbesAtOnceAndOnEveryTick) {
  Rig rig({rtt(5)});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread runner([&, ctx = ctx] { rig.wd->Run(ctx); });
  struct Join {
    CancelFunc cancel;
    std::thread& t;
    ~Join() {
      cancel();
      t.join();
    }
  } join{cancel, runner};
  ASSERT_TRUE(eventually([&] { return rig.prober->calls() == 1; }));
  // The ticker is armed after the first probe; keep moving time until a tick has probed.
  ASSERT_TRUE(eventually([&] {
    rig.clock.advance(std::chrono::seconds(10));
    return rig.prober->calls() >= 2;
  }));
}

TEST(TCPConnectProber, WindowAndTarget) {
  std::vector<bool> outcomes;
  std::mutex mu;
  ScopedOverride dial(tcpDialHook, [&](const Context&, const std::string& target, Duration) -> Status {
    std::lock_guard lk(mu);
    outcomes.push_back(target != "down:1");
    if (target == "down:1") return fail("dial tcp down:1: connect: connection refused");
    return ok();
  });
  TCPConnect none("");
  auto r = none.Probe(Context::background());
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.Err->is(ErrTargetRequired));
  EXPECT_EQ(none.Stats().TotalProbes, 0u) << "an empty target counts nothing";

  TCPConnect p("down:1", kDefaultDialTimeout, 0);
  for (int i = 0; i < 12; i++) {
    auto res = p.Probe(Context::background());
    EXPECT_EQ(res.Loss, 1.0);
    EXPECT_EQ(res.RTT, Duration::zero());
  }
  p.SetTarget("");
  EXPECT_EQ(p.Stats().RecentLoss, 1.0) << "an empty target keeps the old one and its window";
  p.SetTarget("up:1");
  EXPECT_EQ(p.Stats().RecentLoss, 0.0);
  EXPECT_EQ(p.Stats().TotalProbes, 12u);
  EXPECT_EQ(p.Stats().TotalFailures, 12u);
  auto ok1 = p.Probe(Context::background());
  EXPECT_FALSE(ok1.Err.has_value());
  EXPECT_EQ(ok1.Loss, 0.0);
  p.SetTarget("down:1");
  for (int i = 0; i < 10; i++) (void)p.Probe(Context::background());
  p.SetTarget("up:1");
  for (int i = 0; i < 4; i++) (void)p.Probe(Context::background());
  EXPECT_EQ(p.Stats().RecentLoss, 0.0);
}

TEST(TCPConnectProber, LossIsTheWindowsFailureShare) {
  bool up = false;
  ScopedOverride dial(tcpDialHook, [&](const Context&, const std::string&, Duration) -> Status {
    if (up) return ok();
    return fail("refused");
  });
  TCPConnect p("pop:443");
  for (int i = 0; i < 10; i++) (void)p.Probe(Context::background());
  up = true;
  for (int i = 0; i < 3; i++) (void)p.Probe(Context::background());
  EXPECT_DOUBLE_EQ(p.Stats().RecentLoss, 0.7) << "the window keeps the newest 10";
}

TEST(RegionSelector, PicksPreferredThenOldestRecent) {
  Selector s(SelectorConfig{{"A", "B", "C"}, 3});
  struct Step {
    std::string mark, wantPick;
    std::vector<std::string> wantRecent;
  } steps[] = {
      {"A", "B", {"A"}},
      {"B", "C", {"A", "B"}},
      {"C", "A", {"A", "B", "C"}},
      {"A", "B", {"B", "C", "A"}},
      {"", "B", {"B", "C", "A"}},
      {"A", "B", {"B", "C", "A"}},
  };
  for (const auto& st : steps) {
    s.MarkActive(st.mark);
    EXPECT_EQ(s.Pick("loss_breach"), st.wantPick) << "after " << st.mark;
    EXPECT_EQ(s.Recent(), st.wantRecent) << "after " << st.mark;
  }
  EXPECT_EQ(s.Current(), "A");
  EXPECT_EQ(Selector(SelectorConfig{{}, 3}).Pick("x"), "");
  Selector one(SelectorConfig{{"A"}, 3});
  one.MarkActive("A");
  EXPECT_EQ(one.Pick("x"), "") << "nothing else to move to";
}

}  // namespace
}  // namespace torvane::farway
