#include "internal/platform/wgengine.hpp"

#include <gtest/gtest.h>

namespace torvane::platform {
namespace {

// The engine takes its first argument that is not an option as the interface name and
// knows no --help: a name must never look like an option.
TEST(WgEngine, InterfaceNamesTheEngineTakesAsNames) {
  for (const char* good : {"tvn0", "wg-agent", "a", "x_1.2=3+4", "fifteen-chars15"}) {
    EXPECT_TRUE(validInterfaceName(good)) << good;
  }
  for (const char* bad : {"", "--help", "-f", "sixteen-chars-16", "a/b", "a b", "..", ".", "tvn0\n", "t\xc3\xa9"}) {
    EXPECT_FALSE(validInterfaceName(bad)) << bad;
  }
  auto r = startWgEngine("--help", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid interface name \"--help\"");
}

}  // namespace
}  // namespace torvane::platform
