#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/readonly.hpp"
#include "internal/platform/unprivileged_testing.hpp"

namespace torvane::platform {
namespace {

bool immutableFlagSet(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
  ::close(fd);
  return set;
}

bool canOpenForWriting(const std::string& path) {
  std::ofstream out(path, std::ios::app);
  return static_cast<bool>(out);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs as root and again as an ordinary user: either way a marked file must not be writable
// by its owner, and clearing the mark must make it writable again.
TEST(ReadOnlyMarking, MarkedFileIsReallyNotWritable) {
  files::TempDir dir;
  std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(files::writeAtomic(path, "log_level: info\n", {.mode = 0600}));
  auto marker = systemReadOnlyMarker();

  ASSERT_TRUE(marker->mark(path)) << "mark";
  EXPECT_EQ(modeOf(path) & 0222, 0u);
  EXPECT_TRUE(*marker->isMarked(path));
  if (::geteuid() == 0) {
    EXPECT_TRUE(immutableFlagSet(path)) << "root ignores mode bits; the flag must hold";
  }
  EXPECT_FALSE(canOpenForWriting(path));
  ASSERT_TRUE(marker->mark(path)) << "marking twice";

  ASSERT_TRUE(marker->clear(path));
  EXPECT_FALSE(*marker->isMarked(path));
  EXPECT_FALSE(immutableFlagSet(path));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_TRUE(canOpenForWriting(path));
}

TEST(ReadOnlyMarking, ClearingUnmarkedOrMissingFiles) {
  files::TempDir dir;
  std::string path = dir.file("state.json");
  ASSERT_TRUE(files::writeAtomic(path, "{}", {.mode = 0640}));
  auto marker = systemReadOnlyMarker();
  ASSERT_TRUE(marker->clear(path));
  EXPECT_EQ(modeOf(path), 0640u) << "an unmarked file keeps its mode";
  auto missing = marker->clear(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::is(missing.error(), ErrNotExist));
}

TEST(ReadOnlyMarking, RefusesLinksAndFolders) {
  files::TempDir dir;
  std::string target = dir.file("target");
  ASSERT_TRUE(files::writeAtomic(target, "x", {.mode = 0600}));
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  auto marker = systemReadOnlyMarker();
  EXPECT_FALSE(marker->mark(dir.file("link")));
  EXPECT_FALSE(*marker->isMarked(target)) << "the link's target must stay untouched";
  ASSERT_TRUE(files::mkdirAll(dir.file("sub"), 0700));
  EXPECT_FALSE(marker->mark(dir.file("sub")));
  EXPECT_TRUE(marker->clear(dir.file("link"))) << "a link carries no mark to clear";
}

TEST(ReadOnlyMarkingPermissions, HoldsForOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  auto r = testing::rerunUnprivileged("ReadOnlyMarking.*");
  ASSERT_TRUE(r.ran) << r.output;
  EXPECT_TRUE(r.passed) << r.output;
}

}  // namespace
}  // namespace torvane::platform
