#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/unprivileged_testing.hpp"
#include "internal/platform/userfiles.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kEntry = ".config/autostart/Torvane.desktop";

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A user other than the process's, whose home is a scratch folder they own.
class OtherUserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    home = dir.file("home");
    ASSERT_TRUE(files::mkdirAll(home, 0755));
    ASSERT_EQ(::chown(home.c_str(), testing::kUnprivilegedID, testing::kUnprivilegedID), 0);
    user = UserAccount{testing::kUnprivilegedID, testing::kUnprivilegedID, "nobody", home};
  }
  files::TempDir dir;
  std::string home;
  UserAccount user;
};

TEST_F(OtherUserFiles, CreatesFilesTheUserOwns) {
  auto uf = systemUserFiles();
  ASSERT_TRUE(uf->write(user, kEntry, "[Desktop Entry]\n", 0644));
  auto file = statOf(home + "/" + std::string(kEntry));
  EXPECT_EQ(file.st_uid, testing::kUnprivilegedID);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  for (std::string folder : {"/.config", "/.config/autostart"}) {
    auto st = statOf(home + folder);
    EXPECT_EQ(st.st_uid, testing::kUnprivilegedID) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(*files::readFile(home + "/" + std::string(kEntry)), "[Desktop Entry]\n");
  ASSERT_TRUE(uf->write(user, kEntry, "second", 0644)) << "replacing";
  EXPECT_EQ(*files::readFile(home + "/" + std::string(kEntry)), "second");
  ASSERT_TRUE(uf->remove(user, kEntry));
  EXPECT_TRUE(errors::is(uf->remove(user, kEntry), ErrNotExist));
}

TEST_F(OtherUserFiles, LinkedFolderIsNotFollowed) {
  std::string elsewhere = dir.file("elsewhere");
  ASSERT_TRUE(files::mkdirAll(elsewhere, 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/.config").c_str()), 0);
  EXPECT_FALSE(systemUserFiles()->write(user, kEntry, "x", 0644));
  EXPECT_FALSE(files::exists(elsewhere + "/autostart"));
}

TEST_F(OtherUserFiles, LinkedFileIsReplacedNotFollowed) {
  std::string victim = dir.file("victim");
  ASSERT_TRUE(files::writeAtomic(victim, "precious", {.mode = 0600}));
  ASSERT_TRUE(systemUserFiles()->write(user, kEntry, "first", 0644));
  std::string entry = home + "/" + std::string(kEntry);
  ASSERT_TRUE(files::remove(entry));
  ASSERT_EQ(::symlink(victim.c_str(), entry.c_str()), 0);
  ASSERT_TRUE(systemUserFiles()->write(user, kEntry, "new", 0644));
  EXPECT_EQ(*files::readFile(victim), "precious");
  EXPECT_TRUE(S_ISREG(statOf(entry).st_mode));
}

TEST_F(OtherUserFiles, FolderOfAnotherUserIsRefused) {
  ASSERT_TRUE(files::mkdirAll(home + "/.config", 0755));
  ASSERT_EQ(::chown((home + "/.config").c_str(), 12345, 12345), 0);
  auto st = systemUserFiles()->write(user, kEntry, "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("owned by uid 12345"), std::string::npos) << st.error().message();
}

TEST(UserFiles, RefusesPathsLeavingHome) {
  files::TempDir dir;
  UserAccount self{::geteuid(), ::getegid(), "me", dir.path()};
  for (std::string_view bad : {"", "../x", "a/../../x", "/etc/passwd", "a//b", "./x"}) {
    EXPECT_FALSE(systemUserFiles()->write(self, bad, "x", 0644)) << bad;
  }
}

TEST(UserFilesPermissions, OrdinaryUserWritesOwnHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  auto r = testing::rerunUnprivileged("UserFilesUnprivileged.*");
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_TRUE(r.passed) << r.output;
}

TEST(UserFilesUnprivileged, WritesOwnHome) {
  if (!testing::runningUnprivileged()) GTEST_SKIP() << "runs as the unprivileged user only";
  files::TempDir dir;
  UserAccount self{::geteuid(), ::getegid(), "nobody", dir.path()};
  ASSERT_TRUE(systemUserFiles()->write(self, kEntry, "x", 0644));
  EXPECT_EQ(statOf(dir.path() + "/" + std::string(kEntry)).st_uid, ::geteuid());
  // Someone else's home stays closed.
  UserAccount root{0, 0, "root", "/root"};
  EXPECT_FALSE(systemUserFiles()->write(root, "torvane-test-should-not-exist", "x", 0644));
}

}  // namespace
}  // namespace torvane::platform
