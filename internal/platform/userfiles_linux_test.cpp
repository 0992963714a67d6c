#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/files.hpp"
#include "internal/platform/asuser_testing.hpp"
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
    auto made = testing::makeUnprivilegedHome(dir);
    ASSERT_TRUE(made) << made.error().message();
    home = *made;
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
  auto st = systemUserFiles()->write(user, kEntry, "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + home + "/.config: is a symbolic link, which is not followed");
  EXPECT_FALSE(files::exists(elsewhere + "/autostart"));
  st = systemUserFiles()->remove(user, kEntry);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + home + "/.config: is a symbolic link, which is not followed");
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

// What the walk makes is the user's from the moment it exists: the user who keeps putting a hard
// link to a file that is not theirs where a folder of theirs is about to be made, while the
// service writes and removes the entry again and again, is never handed that file.
class UserFilesUnderSwaps : public OtherUserFiles {
 protected:
  // The user's side: until stop's writing end closes (or a limit of its own), puts a hard link
  // to victim at target in place of whatever the service made there; exits with 0 when a
  // link was made at all. Only system calls on
  // names made beforehand: the child of a process with threads may not allocate.
  pid_t startSwapping(const std::string& victim, const std::string& target, const int (&stop)[2]) {
    const std::string entry = home + "/" + std::string(kEntry);
    const std::string autostart = home + "/.config/autostart";
    const pid_t child = ::fork();
    if (child != 0) return child;
    ::close(stop[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      ::_exit(testing::kAsUserDropFailed);
    }
    timespec start {}, now {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    bool linked = false;
    for (unsigned round = 0;; ++round) {
      if (round % 64 == 0) {
        char c;
        if (::read(stop[0], &c, 1) == 0) ::_exit(linked ? 0 : 3);
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 60) ::_exit(1);
      }
      ::unlink(entry.c_str());
      ::rmdir(autostart.c_str());
      ::rmdir(target.c_str());
      ::unlink(target.c_str());
      linked = ::link(victim.c_str(), target.c_str()) == 0 || linked;
    }
  }
};

TEST_F(UserFilesUnderSwaps, AFileSwappedInForAFolderBeingMadeIsNeverGivenAway) {
  struct Case {
    std::string name;
    uid_t owner;         // of the file linked in
    std::string folder;  // whose name it takes
  };
  const std::vector<Case> cases = {
      {"another user's file for .config", 12345, ".config"},
      {"root's file the user may write for .config", 0, ".config"},
      {"another user's file for .config/autostart", 12345, ".config/autostart"},
      {"root's file the user may write for .config/autostart", 0, ".config/autostart"},
  };
  // Enough to hit the moment between making a folder and giving it to the user many times
  // over where that moment exists; the limit keeps a loaded machine's case short.
  constexpr int kCalls = 100000;
  constexpr auto kLimit = std::chrono::seconds(4);
  const std::string victim = dir.file("victim");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::removeAll(home + "/.config"));
    if (c.folder != ".config") {
      ASSERT_TRUE(files::mkdirAll(home + "/.config", 0700));
      ASSERT_EQ(::chown((home + "/.config").c_str(), user.uid, user.gid), 0);
    }
    // Open to every user's reading and writing, so the user may link it (protected_hardlinks).
    ASSERT_TRUE(files::writeAtomic(victim, "not the user's", {.mode = 0666}));
    ASSERT_EQ(::chown(victim.c_str(), c.owner, c.owner), 0);
    const struct stat before = statOf(victim);

    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t swapper = startSwapping(victim, home + "/" + c.folder, stop);
    ASSERT_GT(swapper, 0);
    ::close(stop[0]);
    int calls = 0;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (; calls < kCalls && std::chrono::steady_clock::now() < until; ++calls) {
      (void)systemUserFiles()->write(user, kEntry, "[Desktop Entry]\n", 0644);
      (void)systemUserFiles()->remove(user, kEntry);
      if (calls % 16 == 0 && statOf(victim).st_uid != before.st_uid) break;
    }
    ::close(stop[1]);
    EXPECT_EQ(testing::waitChildFor(swapper, std::chrono::seconds(20), testing::kAsUserKilled), 0);

    const struct stat after = statOf(victim);
    EXPECT_EQ(after.st_uid, before.st_uid) << "given away after " << calls << " calls";
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(files::readFile(victim).value_or("<unreadable>"), "not the user's");
    ASSERT_TRUE(files::remove(victim));
  }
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
