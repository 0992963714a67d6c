#include "internal/platform/eventlog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
  // On Windows the sources live in the machine's registry, beside the agent's own and those of
  // tests running at the same time: a name of this run's own meets none of them.
  const std::string name = "TorvaneTest-" + std::filesystem::path(dir_.path()).filename().string();
  ASSERT_TRUE(installEventSource(name, "%SystemRoot%\\System32\\EventCreate.exe", 7).has_value());
  auto again = installEventSource(name, "x", 7);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), name + " registry key already exists");
  auto file = eventSourceMessageFile(name);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->value_or(""), "%SystemRoot%\\System32\\EventCreate.exe");
  ASSERT_TRUE(removeEventSource(name).has_value());
  EXPECT_FALSE(eventSourceMessageFile(name)->has_value());
  EXPECT_FALSE(removeEventSource(name).has_value());
}

}  // namespace
}  // namespace torvane::platform
