#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/unprivileged_testing.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kKey = "HKLM\\SOFTWARE\\Torvane\\TamperProtection";

TEST(FileRegistry, StoreIsOwnerOnlyAndStaysInsideItsFolder) {
  files::TempDir dir;
  auto reg = openFileRegistry(dir.file("registry"));
  std::string odd = "HKLM\\..\\..\\escape\\a/b";
  ASSERT_TRUE(reg->createKey(odd));
  ASSERT_TRUE(reg->setString(odd, "v", "x"));
  EXPECT_EQ(*reg->getString(odd, "V"), "x");
  EXPECT_FALSE(files::exists(dir.file("escape")));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("registry"))) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path() << " is open to group or others";
  }
}

TEST(FileRegistry, DamagedStoreIsAnError) {
  files::TempDir dir;
  auto reg = openFileRegistry(dir.file("registry"));
  ASSERT_TRUE(reg->createKey(kKey));
  std::string values = dir.file("registry/hklm/software/torvane/tamperprotection/.values");
  ASSERT_TRUE(files::exists(values));
  ASSERT_TRUE(files::writeAtomic(values, "{\"values\": [{\"name\": 1}]"));
  auto kv = reg->readKey(kKey);
  ASSERT_FALSE(kv);
  EXPECT_NE(kv.error().message().find("damaged"), std::string::npos) << kv.error().message();
}

TEST(FileRegistryPermissions, MachineStoreIsClosedToOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  // With the store's parent closed too, the store cannot even be looked up: that must not
  // read as a store without keys.
  for (mode_t parentMode : {0755, 0700}) {
    SCOPED_TRACE(fmt::format("parent mode {:o}", parentMode));
    files::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), parentMode), 0);
    auto reg = openFileRegistry(dir.file("registry"));
    ASSERT_TRUE(reg->createKey(kKey));
    ASSERT_TRUE(reg->setString(kKey, "UninstallTokenHash", "abc"));
    auto r = testing::rerunUnprivileged("FileRegistryUnprivileged.*", {"TORVANE_TEST_REGISTRY=" + dir.file("registry")});
    ASSERT_TRUE(r.ran) << r.output;
    EXPECT_TRUE(r.passed) << r.output;
    EXPECT_EQ(*reg->getString(kKey, "UninstallTokenHash"), "abc");
  }
}

TEST(FileRegistryUnprivileged, CannotReadOrChangeRootsStore) {
  if (!testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  auto reg = openFileRegistry(std::getenv("TORVANE_TEST_REGISTRY"));
  auto kv = reg->readKey(kKey);
  ASSERT_FALSE(kv);
  EXPECT_TRUE(errors::is(kv.error(), ErrPermission)) << kv.error().message();
  auto st = reg->setString(kKey, "UninstallTokenHash", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::is(st.error(), ErrPermission)) << st.error().message();
}

}  // namespace
}  // namespace torvane::platform
