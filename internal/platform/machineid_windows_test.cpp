#include <gtest/gtest.h>

#include "internal/platform/machineid.hpp"

namespace torvane::platform {
namespace {

TEST(MachineId, ReadsMachineGuidAndUserSid) {
  auto id = systemMachineIdentity();
  auto guid = id->machineGUID();
  ASSERT_TRUE(guid) << guid.error().message();
  // Windows writes it as 8-4-4-4-12 hexadecimal digits.
  ASSERT_EQ(guid->size(), 36u) << *guid;
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*guid)[i], '-') << *guid;
  EXPECT_EQ(*id->machineGUID(), *guid) << "stable between reads";

  auto user = id->processUserID();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_TRUE(user->starts_with("S-1-")) << *user;
}

}  // namespace
}  // namespace torvane::platform
