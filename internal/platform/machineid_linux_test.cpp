#include <gtest/gtest.h>

#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/machineid.hpp"

namespace torvane::platform {
namespace {

TEST(MachineId, ReadsTrimmedIdentifierAndUserId) {
  files::TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir.file("machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4\n"));
  auto id = systemMachineIdentity(dir.file("machine-id"));
  EXPECT_EQ(*id->machineGUID(), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(*id->processUserID(), std::to_string(::geteuid()));

  ASSERT_TRUE(files::writeAtomic(dir.file("machine-id"), " \n"));
  EXPECT_FALSE(id->machineGUID());
  EXPECT_FALSE(systemMachineIdentity(dir.file("missing"))->machineGUID());
}

}  // namespace
}  // namespace torvane::platform
