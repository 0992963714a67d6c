#include "internal/platform/eventlog.hpp"
#include "internal/platform/eventlog_file_testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

namespace torvane::platform {
namespace {

class EventLogFileTest : public ::testing::Test {
 protected:
  testing::TempProgramData root_{"eventlog-test"};
  const files::TempDir& dir_ = root_.dir();
};

TEST_F(EventLogFileTest, EntriesLandInTheLogFolderInOrder) {
  auto log = openFileEventLog("TorvaneAgent");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  ASSERT_TRUE((*log)->info(1, "service starting").has_value());
  ASSERT_TRUE((*log)->warning(1, "line one\nline \"two\"").has_value());
  ASSERT_TRUE((*log)->error(1, "daemon error: boom").has_value());
  ASSERT_TRUE((*log)->close().has_value());
  EXPECT_FALSE((*log)->info(1, "after close").has_value());

  EXPECT_EQ(eventLogPath(), dir_.file("Torvane/logs/eventlog.jsonl"));
  auto entries = readEventLog();
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].type, "information");
  EXPECT_EQ((*entries)[0].source, "TorvaneAgent");
  EXPECT_EQ((*entries)[0].eventID, 1u);
  EXPECT_EQ((*entries)[0].message, "service starting");
  EXPECT_EQ((*entries)[1].type, "warning");
  EXPECT_EQ((*entries)[1].message, "line one\nline \"two\"");
  EXPECT_EQ((*entries)[2].type, "error");
  EXPECT_FALSE((*entries)[2].time.empty());
}

TEST_F(EventLogFileTest, OpenFailsWhenTheLogFolderCannotBeMade) {
  // A file where the folder should be.
  ASSERT_TRUE(files::writeAtomic(dir_.file("Torvane"), "x").has_value());
  EXPECT_FALSE(openFileEventLog("TorvaneAgent").has_value());
}

}  // namespace
}  // namespace torvane::platform
