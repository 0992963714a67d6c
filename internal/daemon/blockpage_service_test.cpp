#include <gtest/gtest.h>

#include "internal/daemon/services_hostpolicy.hpp"

namespace torvane::daemon {
namespace {

// The daemon's block page records what the DNS proxy reports and hands the status the
// latest block, cleaned as the page server keeps it; invalid reports never reach the status.
TEST(BlockPageService, RecordsForTheStatus) {
  auto page = NewBlockPageServer(nullptr);
  EXPECT_FALSE(page->LatestBlock());
  const TimePoint before = std::chrono::system_clock::now();
  page->RecordBlockNotice({"Bad.Example.", "CF-7Q2", "malware", "security_baseline", {}});
  page->RecordBlockNotice({"other.example", "no-id", "", "", {}});
  auto got = page->LatestBlock();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Domain, "bad.example");
  EXPECT_EQ(got->CorrelationID, "CF-7Q2");
  EXPECT_EQ(got->Category, "malware");
  EXPECT_EQ(got->ReasonCode, "security_baseline");
  EXPECT_GE(got->At, before);
  page->UpdateConfig(BlockPageSettings{});
}

}  // namespace
}  // namespace torvane::daemon
