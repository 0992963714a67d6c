#include <gtest/gtest.h>

#include "internal/sysmetrics/sysmetrics.hpp"

namespace torvane::sysmetrics {
namespace {

TEST(CPUSampler, ShareSincePreviousSample) {
  CPUSampler s;
  EXPECT_DOUBLE_EQ(s.sample(CPUTimes{25, 100}), 25.0) << "first call: average since boot";
  EXPECT_DOUBLE_EQ(s.sample(CPUTimes{25, 100}), 0.0) << "no time elapsed";
  EXPECT_DOUBLE_EQ(s.sample(CPUTimes{75, 200}), 50.0);
  EXPECT_DOUBLE_EQ(s.sample(std::nullopt), 0.0) << "unreadable";
  EXPECT_DOUBLE_EQ(s.sample(CPUTimes{100, 300}), 25.0) << "unreadable sample kept the previous values";
  EXPECT_DOUBLE_EQ(s.sample(CPUTimes{300, 310}), 100.0) << "clamped above";
  EXPECT_DOUBLE_EQ(s.sample(CPUTimes{200, 320}), 0.0) << "clamped below";
}

TEST(Collect, ThisMachine) {
  Snapshot s = Collect();
  EXPECT_GT(s.MemPercent, 0.0);
  EXPECT_LE(s.MemPercent, 100.0);
  EXPECT_GE(s.CPUPercent, 0.0);
  EXPECT_LE(s.CPUPercent, 100.0);
}

}  // namespace
}  // namespace torvane::sysmetrics
