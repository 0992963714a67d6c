#include <gtest/gtest.h>

#include <map>

#include "internal/base/hooks.hpp"
#include "internal/sysmetrics/sysmetrics.hpp"

// Windows counts the load through its own calls, not /proc files.
namespace torvane::sysmetrics {
namespace {

TEST(Collect, FromProcFiles) {
  std::map<std::string, std::string> procFiles = {
      {"/proc/stat", "cpu 10 0 10 80 0 0 0 0\n"},
      {"/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n"},
  };
  ScopedOverride<std::optional<std::string>(const std::string&)> o(
      platform::sysload::readProcFileHook, [&](const std::string& path) -> std::optional<std::string> {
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

}  // namespace
}  // namespace torvane::sysmetrics
