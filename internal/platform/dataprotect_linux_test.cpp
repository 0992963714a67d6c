#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/dataprotect.hpp"
#include "internal/platform/unprivileged_testing.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kSecret = R"({"access_token":"tok-123","wg_private_key":"key"})";

std::string keyPath(const files::TempDir& dir) { return dir.file(kMachineKeyFileName); }

TEST(DataProtect, FirstUseCreatesOwnerOnlyKey) {
  files::TempDir dir;
  ASSERT_TRUE(newMachineDataProtector(dir.path())->protect(kSecret));
  struct stat st {};
  ASSERT_EQ(::stat(keyPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(DataProtect, BlobFromAnotherMachineFailsClearly) {
  files::TempDir here, there;
  auto blob = newMachineDataProtector(there.path())->protect(kSecret);
  ASSERT_TRUE(blob);
  auto plain = newMachineDataProtector(here.path())->unprotect(*blob);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::is(plain.error(), ErrForeignMachineKey));
  EXPECT_EQ(plain.error().message(), "data was protected on another machine");
}

TEST(DataProtect, MalformedBlobs) {
  files::TempDir dir;
  auto p = newMachineDataProtector(dir.path());
  auto shortBlob = p->unprotect(std::string(36, '\x01'));
  ASSERT_FALSE(shortBlob);
  EXPECT_EQ(shortBlob.error().message(), "protected data too short (36 bytes)");
  auto wrongFormat = p->unprotect(std::string(40, '\x07'));
  ASSERT_FALSE(wrongFormat);
  EXPECT_EQ(wrongFormat.error().message(), "protected data format 7 not supported");
}

TEST(DataProtect, RefusesKeyFileOthersCanRead) {
  files::TempDir dir;
  auto p = newMachineDataProtector(dir.path());
  ASSERT_TRUE(p->protect("x"));
  ASSERT_EQ(::chmod(keyPath(dir).c_str(), 0644), 0);
  auto blob = p->protect("x");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().message().find("unsafe key file"), std::string::npos) << blob.error().message();
}

TEST(DataProtect, RefusesKeyFileOfWrongSize) {
  files::TempDir dir;
  ASSERT_TRUE(files::writeAtomic(keyPath(dir), std::string(16, 'k'), {.mode = 0400}));
  auto blob = newMachineDataProtector(dir.path())->protect("x");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().message().find("holds 16 bytes, want 32"), std::string::npos) << blob.error().message();
}

// The machine key is root's alone: another user can neither read it nor open what it sealed.
TEST(DataProtectPermissions, OtherUserCannotOpenMachineData) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a key owned by another user";
  files::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // reachable, as /var/lib is
  std::string keyDir = dir.file("Torvane");
  auto blob = newMachineDataProtector(keyDir)->protect(kSecret);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(files::writeAtomic(dir.file("blob"), *blob, {.mode = 0644}));
  auto r = testing::rerunUnprivileged("DataProtectUnprivileged.*",
                                      {"TORVANE_TEST_KEYDIR=" + keyDir, "TORVANE_TEST_BLOB=" + dir.file("blob")});
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_TRUE(r.passed) << r.output;
}

TEST(DataProtectUnprivileged, CannotReadRootsKey) {
  if (!testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  auto blob = files::readFile(std::getenv("TORVANE_TEST_BLOB"));
  ASSERT_TRUE(blob) << blob.error().message();
  auto plain = newMachineDataProtector(std::getenv("TORVANE_TEST_KEYDIR"))->unprotect(*blob);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(errors::is(plain.error(), ErrPermission)) << plain.error().message();
}

TEST(DataProtectUnprivileged, OwnKeyWorksForOrdinaryUser) {
  if (!testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  files::TempDir dir;
  auto p = newMachineDataProtector(dir.file("k"));
  auto blob = p->protect("mine");
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(*p->unprotect(*blob), "mine");
}

}  // namespace
}  // namespace torvane::platform
