// The files kit on every system: what the agent relies on wherever it runs. Modes, links
// and killed writers are the Linux side's (files_linux_test.cpp).
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>


namespace torvane::files {
namespace {

TEST(Files, WriteAtomicReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(writeAtomic(path, "old").has_value());
  ASSERT_TRUE(writeAtomic(path, "new content").has_value());
  EXPECT_EQ(readFile(path).value(), "new content");
  EXPECT_EQ(torvane::testing::listDir(dir.path()), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(writeAtomic(path, "").has_value());
  EXPECT_EQ(readFile(path).value(), "");
}

TEST(Files, WriteAtomicIntoMissingFolderFails) {
  TempDir dir;
  auto st = writeAtomic(dir.file("missing/state.json"), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::is(st.error(), ErrNotExist));
}

TEST(Files, ReadFileCapsSize) {
  TempDir dir;
  const std::string path = dir.file("blob");
  ASSERT_TRUE(writeAtomic(path, std::string(100000, 'x')).has_value());
  EXPECT_EQ(readFile(path, 100000).value().size(), 100000u);
  auto big = readFile(path, 99999);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), path + ": file is larger than 99999 bytes");
  auto missing = readFile(dir.file("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::is(missing.error(), ErrNotExist));
}

TEST(Files, MkdirAllExistsRemove) {
  TempDir dir;
  const std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(mkdirAll(deep, 0700).has_value());
  EXPECT_TRUE(exists(deep));
  EXPECT_TRUE(mkdirAll(deep).has_value());  // already there
  EXPECT_TRUE(mkdirAll(deep + "/").has_value());

  const std::string file = dir.file("a/file");
  ASSERT_TRUE(writeAtomic(file, "x").has_value());
  auto st = mkdirAll(file + "/sub");
  EXPECT_FALSE(st.has_value());
  auto onFile = mkdirAll(file);
  ASSERT_FALSE(onFile.has_value());
  EXPECT_EQ(onFile.error().message(), "mkdir " + file + ": " + std::strerror(ENOTDIR));

  EXPECT_TRUE(remove(file).has_value());
  EXPECT_FALSE(exists(file));
  EXPECT_TRUE(remove(file).has_value());  // missing is fine
  EXPECT_TRUE(remove(deep).has_value());  // an empty folder
  EXPECT_FALSE(exists(deep));
  EXPECT_FALSE(remove(dir.file("a")).has_value());  // not empty
}

TEST(Files, PathPartsMatchGo) {
  struct Case {
    std::string_view path, dir, base;
  };
  const Case cases[] = {
      {"", ".", "."},          {"/", "/", "/"},        {"a", ".", "a"},
      {"/a", "/", "a"},        {"a/b", "a", "b"},      {"/a/b/", "/a/b", "b"},
      {"a//b", "a", "b"},      {"/a/b/../c", "/a", "c"}, {"./a", ".", "a"},
      {"../a", "..", "a"},     {"a/..", "a", ".."},    {"//x", "/", "x"},
      {"a/b/c/", "a/b/c", "c"}, {"..", ".", ".."},      {".", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  struct Join {
    std::string_view a, b, want;
  };
  const Join joins[] = {
      {"", "", ""},        {"a", "", "a"},          {"", "b", "b"},     {"a", "b", "a/b"},  {"a/", "/b", "a/b"},
      {"/a", "../b", "/b"}, {"a", "../../b", "../b"}, {"/", "x", "/x"}, {"a/./", "./b/", "a/b"},
  };
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.a, j.b), j.want) << j.a << " + " << j.b;
}

}  // namespace
}  // namespace torvane::files
