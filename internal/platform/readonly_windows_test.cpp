#include "internal/base/win32_windows.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/platform/readonly.hpp"

namespace torvane::platform {
namespace {

// Opens the file for writing as any writer of it would; true when Windows let it.
bool canOpenForWriting(const std::string& path) {
  HANDLE h = ::CreateFileW(win32::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

TEST(ReadOnlyMarking, TheAttributeIsTheMark) {
  files::TempDir dir;
  const std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(files::writeAtomic(path, "log_level: info\n"));
  auto marker = systemReadOnlyMarker();
  ASSERT_TRUE(marker->mark(path));
  EXPECT_NE(::GetFileAttributesW(win32::widen(path).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(*marker->isMarked(path));
  ASSERT_TRUE(marker->mark(path)) << "marking twice is fine";
  ASSERT_TRUE(marker->clear(path));
  EXPECT_FALSE(*marker->isMarked(path));
  EXPECT_TRUE(canOpenForWriting(path));
  ASSERT_TRUE(marker->clear(path)) << "an unmarked file is left as it is";
  EXPECT_FALSE(marker->mark(dir.path())) << "a folder is refused";
  EXPECT_FALSE(marker->clear(dir.file("missing")));
}

// Windows refuses to open a read-only file for writing, whoever asks, administrators included.
TEST(ReadOnlyMarking, MarkedFileIsNotWritableByThisProcess) {
  if (win32::runningUnderWine()) {
    GTEST_SKIP() << "needs real Windows: Wine keeps the attribute as Unix mode bits, which root passes";
  }
  files::TempDir dir;
  const std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(files::writeAtomic(path, "log_level: info\n"));
  auto marker = systemReadOnlyMarker();
  ASSERT_TRUE(marker->mark(path));
  EXPECT_FALSE(canOpenForWriting(path));
  ASSERT_TRUE(marker->clear(path));
  EXPECT_TRUE(canOpenForWriting(path));
}

// Marking through a link would mark whatever it points to.
TEST(ReadOnlyMarking, LinksAreRefused) {
  files::TempDir dir;
  const std::string target = dir.file("outside");
  const std::string link = dir.file("link");
  ASSERT_TRUE(files::writeAtomic(target, "x"));
  if (!::CreateSymbolicLinkW(win32::widen(link).c_str(), win32::widen(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "cannot make a link here: " << win32::systemError("link", ::GetLastError()).message();
  }
  auto marker = systemReadOnlyMarker();
  EXPECT_FALSE(marker->mark(link));
  EXPECT_FALSE(*marker->isMarked(target));
}

}  // namespace
}  // namespace torvane::platform
