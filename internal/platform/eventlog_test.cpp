#include "internal/platform/eventlog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

namespace torvane::platform {
namespace {

class EventLogTest : public ::testing::Test {
 protected:
  testing::TempProgramData root_{"eventlog-test"};
  const files::TempDir& dir_ = root_.dir();
};

TEST_F(EventLogTest, SourcesRegisterOnceAndRemove) {
  ASSERT_TRUE(installEventSource("TorvaneAgent", "%SystemRoot%\\System32\\EventCreate.exe", 7).has_value());
  auto again = installEventSource("TorvaneAgent", "x", 7);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "TorvaneAgent registry key already exists");
  auto file = eventSourceMessageFile("TorvaneAgent");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->value_or(""), "%SystemRoot%\\System32\\EventCreate.exe");
  ASSERT_TRUE(removeEventSource("TorvaneAgent").has_value());
  EXPECT_FALSE(eventSourceMessageFile("TorvaneAgent")->has_value());
  EXPECT_FALSE(removeEventSource("TorvaneAgent").has_value());
}

}  // namespace
}  // namespace torvane::platform
