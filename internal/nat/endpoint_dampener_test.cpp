#include "internal/nat/endpoint_dampener.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace torvane::nat {
namespace {

using std::chrono::seconds;

const endpointDecision kNothing{};
const endpointDecision kAccepted{true, false, false, {}};

class DampenerTest : public ::testing::Test {
 protected:
  endpointDecision see(const std::string& endpoint, Duration after = seconds(10)) {
    clock.advance(after);
    return d.observe(endpoint, clock.now());
  }
  FakeClock clock;
  endpointDampener d;
};

TEST_F(DampenerTest, StepsThroughTheLifeOfAnEndpoint) {
  struct Step {
    const char* endpoint;
    Duration after;
    endpointDecision want;
    const char* current;
  };
  // A and B alternate until the endpoint is declared unstable; the hold renews while B keeps
  // coming back, and a new address C ends it at once.
  const Step steps[] = {
      {"", seconds(1), kNothing, ""},
      {"198.51.100.1:4000", seconds(1), kAccepted, "198.51.100.1:4000"},
      {"198.51.100.1:4000", seconds(10), kNothing, "198.51.100.1:4000"},
      {"203.0.113.2:4000", seconds(10), kAccepted, "203.0.113.2:4000"},
      {"198.51.100.1:4000", seconds(10), kAccepted, "198.51.100.1:4000"},
      {"203.0.113.2:4000", seconds(10), {false, true, false, {"198.51.100.1", "203.0.113.2"}}, "198.51.100.1:4000"},
      {"203.0.113.2:4000", seconds(100), kNothing, "198.51.100.1:4000"},  // renews the hold
      {"198.51.100.1:4000", seconds(250), kNothing, "198.51.100.1:4000"},  // current: in the renewed hold
      {"198.51.100.1:4001", seconds(10), kNothing, "198.51.100.1:4000"},   // port changes ignored in hold
      {"198.51.100.1:4001", seconds(10), kNothing, "198.51.100.1:4000"},
      {"192.0.2.9:4000", seconds(10), {true, false, true, {}}, "192.0.2.9:4000"},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {} {}", i++, s.endpoint));
    EXPECT_EQ(see(s.endpoint, s.after), s.want);
    EXPECT_EQ(d.Current(), s.current);
  }
}

TEST_F(DampenerTest, APortChangeNeedsTwoSightingsInARow) {
  ASSERT_TRUE(see("198.51.100.1:1").Accepted);
  EXPECT_EQ(see("198.51.100.1:2"), kNothing);
  EXPECT_EQ(see("198.51.100.1:3"), kNothing);
  EXPECT_EQ(see("198.51.100.1:2"), kNothing) << "not twice in a row";
  EXPECT_EQ(see("198.51.100.1:2"), kAccepted);
  EXPECT_EQ(d.Current(), "198.51.100.1:2");
}

TEST_F(DampenerTest, AHoldThatRanOutEndsOnTheCurrentEndpoint) {
  see("198.51.100.1:1");
  see("203.0.113.2:1");
  see("198.51.100.1:1");
  ASSERT_TRUE(see("203.0.113.2:1").Entered);
  EXPECT_EQ(see("198.51.100.1:1", seconds(301)), (endpointDecision{false, false, true, {}}));
}

TEST_F(DampenerTest, OldSightingsStopCounting) {
  see("198.51.100.1:1");
  see("203.0.113.2:1");
  see("198.51.100.1:1");
  // Exactly one window later the earlier sightings are gone: B is a new address again.
  EXPECT_EQ(see("203.0.113.2:1", seconds(180)), kAccepted);
  // And a port change needs its second sighting to be the last one within the window.
  see("203.0.113.2:2", seconds(1));
  EXPECT_EQ(see("203.0.113.2:2", seconds(180)), kNothing);
  EXPECT_EQ(see("203.0.113.2:2", seconds(1)), kAccepted);
}

TEST_F(DampenerTest, KeepsTheNewest32Sightings) {
  // 34 sightings in all: the cap drops A's first one and B's only one, so B comes back as
  // a new address rather than as a third flip.
  see("198.51.100.1:1");
  see("203.0.113.2:1");
  for (int i = 0; i < 32; ++i) see("198.51.100.1:1", seconds(1));
  // B's single sighting was pushed out: it is a new address, accepted, not a flip.
  EXPECT_EQ(see("203.0.113.2:1", seconds(1)), kAccepted);
}

TEST_F(DampenerTest, ResetMakesTheNextObservationTheFirst) {
  see("198.51.100.1:1");
  see("203.0.113.2:1");
  see("198.51.100.1:1");
  ASSERT_TRUE(see("203.0.113.2:1").Entered);
  d.reset();
  EXPECT_EQ(d.Current(), "");
  EXPECT_EQ(see("203.0.113.2:1"), kAccepted);
  EXPECT_EQ(see("203.0.113.2:2"), kNothing);
}

}  // namespace
}  // namespace torvane::nat
