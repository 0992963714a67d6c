#include <gtest/gtest.h>

#include "internal/service/latest_value.hpp"
#include "internal/service/service.hpp"
#include "internal/service/test_support.hpp"

namespace torvane::service {
namespace {

TEST(Banner, ShowsTheEmbeddedVersionTrimmed) {
  EXPECT_EQ(versionFile, "0.1.130-rc.2\r\n");
  std::string b = getBanner();
  EXPECT_TRUE(b.starts_with("\n"));
  EXPECT_TRUE(b.ends_with("\"\n\n"));
  EXPECT_NE(b.find(" v0.1.130-rc.2\n"), std::string::npos);
  EXPECT_EQ(b.find('\r'), std::string::npos);
}

TEST(DefaultLogPath, IsUnderTheProgramDataRoot) {
  servicetest::ProgramDataRoot root;
  EXPECT_EQ(defaultLogPath(), root.dir().file("Torvane/logs/agent.log"));
}

TEST(LatestValue, KeepsOnlyTheNewestValue) {
  LatestValue<bool> slot;
  EXPECT_FALSE(slot.take().has_value());
  slot.offer(true);
  slot.offer(false);
  EXPECT_EQ(slot.ready().size(), 1u);
  EXPECT_EQ(slot.take(), false);
  EXPECT_FALSE(slot.take().has_value());
}

TEST(LatestValue, AReaderAlwaysEndsOnTheLastValueOffered) {
  LatestValue<int> slot;
  constexpr int kLast = 20000;
  std::thread writer([&] {
    for (int i = 1; i <= kLast; ++i) slot.offer(i);
  });
  int seen = 0;
  while (seen != kLast) {
    ASSERT_TRUE(slot.ready().recv().has_value());
    if (auto v = slot.take()) {
      ASSERT_GT(*v, seen);
      seen = *v;
    }
  }
  writer.join();
  EXPECT_FALSE(slot.take().has_value());
}

}  // namespace
}  // namespace torvane::service
