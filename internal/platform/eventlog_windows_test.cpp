#include "internal/platform/eventlog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

TEST(EventLog, EntriesReachTheApplicationLog) {
  auto log = openEventLog("TorvaneAgentTest");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  if (win32::runningUnderWine()) {
    // Wine accepts entries (and traces them) but keeps no log to read them back from.
    ASSERT_TRUE((*log)->info(1, "service starting").has_value());
    ASSERT_TRUE((*log)->close().has_value());
    GTEST_SKIP() << "needs real Windows: Wine keeps no event log to read back";
  }
  const std::string marker = "service starting " + text::formatRFC3339Nano(std::chrono::system_clock::now());
  ASSERT_TRUE((*log)->info(1, marker).has_value());
  ASSERT_TRUE((*log)->warning(2, marker + " warning").has_value());
  ASSERT_TRUE((*log)->error(3, marker + " error").has_value());
  ASSERT_TRUE((*log)->close().has_value());
  EXPECT_FALSE((*log)->info(1, "after close").has_value());

  auto entries = readEventLog();
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<EventEntry> ours;
  std::copy_if(entries->begin(), entries->end(), std::back_inserter(ours),
               [&](const EventEntry& e) { return e.source == "TorvaneAgentTest" && e.message.starts_with(marker); });
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].type, "information");
  EXPECT_EQ(ours[0].eventID, 1u);
  EXPECT_EQ(ours[1].type, "warning");
  EXPECT_EQ(ours[2].type, "error");
  EXPECT_EQ(ours[2].message, marker + " error");
}

TEST(EventLog, RefusesInvalidSourceNames) {
  for (std::string_view bad : {"", "a\\b", "a/b"}) {
    auto log = openEventLog(bad);
    ASSERT_FALSE(log.has_value()) << bad;
    EXPECT_EQ(log.error().message(), "The name is invalid.");
  }
}

}  // namespace
}  // namespace torvane::platform
