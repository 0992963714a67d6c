#include <gtest/gtest.h>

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

}  // namespace
}  // namespace torvane::service
