#include "internal/platform/sysload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::platform::sysload {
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

}  // namespace
}  // namespace torvane::platform::sysload
