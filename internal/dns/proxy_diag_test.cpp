#include "internal/dns/proxy_diag.hpp"

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/dns/proxy_sizing.hpp"

namespace torvane::dns {
namespace {

TEST(Diag, ClassifyErrors) {
  struct Case {
    Error err;
    attemptOutcome want;
  } cases[] = {
      {Error("x: y", errUnusableAnswer), attemptOutcome::unusable},
      {Error("read udp: i/o timeout", platform::ErrNetTimeout), attemptOutcome::timeout},
      {Error("tcp retry after udp truncated (TC): i/o timeout", Error("t", platform::ErrNetTimeout)),
       attemptOutcome::timeout},
      {Error("ctx", ErrDeadlineExceeded), attemptOutcome::timeout},
      {Error("read udp: connection refused", platform::ErrNetwork), attemptOutcome::netError},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyAttempt(nullptr, &c.err), c.want) << c.err.message();
  EXPECT_EQ(classifyAttempt(nullptr, nullptr), attemptOutcome::netError);
}

TEST(Diag, LatencyBuckets) {
  using namespace std::chrono_literals;
  struct Case {
    Duration elapsed;
    std::atomic<uint64_t> proxyCounters::*bucket;
  } cases[] = {
      {100ms, &proxyCounters::le100},   {101ms, &proxyCounters::le500},   {500ms, &proxyCounters::le500},
      {1s, &proxyCounters::le1s},       {2500ms, &proxyCounters::le2500}, {2501ms, &proxyCounters::gt2500},
  };
  for (const auto& c : cases) {
    proxyCounters counters;
    recordAttempt(counters, "u", attemptOutcome::timeout, c.elapsed);
    EXPECT_EQ((counters.*c.bucket).load(), 1u) << text::formatDuration(c.elapsed);
    EXPECT_EQ(counters.attempts.load(), 1u);
    EXPECT_EQ(counters.timeouts.load(), 1u);
  }
}

TEST(Diag, AttemptText) {
  using namespace std::chrono_literals;
  std::vector<attemptRecord> a{{"10.0.0.1:53", attemptOutcome::timeout, 2500ms},
                               {"10.0.0.2:53", attemptOutcome::ok, 850400us},
                               {"10.0.0.3:53", attemptOutcome::netError, 0s}};
  EXPECT_EQ(summarizeAttempts(a), "10.0.0.1:53=timeout/2.5s 10.0.0.2:53=ok/850ms 10.0.0.3:53=net_error/0s");
}

TEST(Diag, EpisodeWindows) {
  FakeClock clock;
  episodeTracker t(kOutageWindow);
  auto first = t.note("k", clock.now(), std::chrono::seconds(1));
  EXPECT_TRUE(first.log);
  EXPECT_FALSE(first.previous);
  for (int i = 1; i < 20; i++) {
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(t.note("k", clock.now(), std::chrono::seconds(i == 5 ? 3 : 1)).log);
  }
  EXPECT_TRUE(t.note("other", clock.now(), {}).log);  // keys have windows of their own
  clock.set(clock.now() + std::chrono::seconds(12));  // 31 s after the first
  auto second = t.note("k", clock.now(), std::chrono::seconds(1));
  ASSERT_TRUE(second.log);
  ASSERT_TRUE(second.previous);
  EXPECT_EQ(second.previous->suppressed, 19u);
  EXPECT_EQ(second.previous->total, 20u);
  EXPECT_EQ(second.previous->worst, std::chrono::seconds(3));
  auto closed = t.close("k", clock.now() + std::chrono::seconds(2));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->total, 1u);
  EXPECT_EQ(closed->duration, std::chrono::seconds(2));
  EXPECT_FALSE(t.close("k", clock.now()));
}

}  // namespace
}  // namespace torvane::dns
