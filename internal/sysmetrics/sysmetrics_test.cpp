#include <gtest/gtest.h>

#include <map>

#include "internal/base/hooks.hpp"
#include "internal/sysmetrics/sysmetrics.hpp"

namespace torvane::sysmetrics {
namespace {

TEST(ProcStat, AggregateLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<CPUTimes> want;
  };
  const std::vector<Case> cases = {
      {"full line", "cpu  100 10 50 800 40 5 5 0 20 0\ncpu0 1 2 3 4\n", CPUTimes{170, 1010}},
      {"older kernel, four fields", "cpu 10 0 10 80\n", CPUTimes{20, 100}},
      {"no aggregate line", "cpu0 1 2 3 4\n", std::nullopt},
      {"garbage number", "cpu 1 2 x 4\n", std::nullopt},
      {"too short", "cpu 1 2\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_DOUBLE_EQ(got->busy, c.want->busy) << c.name;
      EXPECT_DOUBLE_EQ(got->total, c.want->total) << c.name;
    }
  }
}

TEST(Meminfo, UsedShare) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"available", "MemTotal:  1000 kB\nMemFree:  100 kB\nMemAvailable:  250 kB\n", 75.0},
      {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 350 kB\n", 50.0},
      {"more available than total", "MemTotal: 100 kB\nMemAvailable: 150 kB\n", 0.0},
      {"no total", "MemFree: 100 kB\n", std::nullopt},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"nothing usable", "MemTotal: 100 kB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseMeminfo(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
    }
  }
}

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

TEST(Collect, FromProcFiles) {
  std::map<std::string, std::string> procFiles = {
      {"/proc/stat", "cpu 10 0 10 80 0 0 0 0\n"},
      {"/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n"},
  };
  ScopedOverride<std::optional<std::string>(const std::string&)> o(
      readProcFileHook, [&](const std::string& path) -> std::optional<std::string> {
        auto it = procFiles.find(path);
        if (it == procFiles.end()) return std::nullopt;
        return it->second;
      });
  Snapshot s = Collect();
  EXPECT_DOUBLE_EQ(s.MemPercent, 60.0);
  EXPECT_GE(s.CPUPercent, 0.0);
  EXPECT_DOUBLE_EQ(Collect().CPUPercent, 0.0) << "no CPU time elapsed between calls";
  procFiles.clear();
  s = Collect();
  EXPECT_DOUBLE_EQ(s.MemPercent, 0.0);
  EXPECT_DOUBLE_EQ(s.CPUPercent, 0.0);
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
