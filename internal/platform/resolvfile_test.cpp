// What both systems give the hosts-file clean-up: a file read a piece at a time, and one
// written over from a text produced a piece at a time.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.hpp"
#include "internal/platform/resolvfile.hpp"

namespace torvane::platform::resolvfile {
namespace {

namespace fs = std::filesystem;

TEST(ResolvFilePieces, ReadAndWrittenAPieceAtATime) {
  files::TempDir dir("resolvfile");
  const std::string hosts = dir.file("hosts");
  std::string got;
  auto collect = [&](std::string_view piece) -> Status {
    got += piece;
    return ok();
  };
  auto missing = readPieces(hosts, collect);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(rewriteFrom(hosts, [](const PieceSink& sink) { return sink("x\n"); })) << "a rewrite creates nothing";
  EXPECT_FALSE(files::exists(hosts));

  // Larger than one read, so that it comes in several pieces.
  std::string content;
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "0.0.0.0 ads" + std::to_string(i) + ".example\n";
  ASSERT_TRUE(files::writeAtomic(hosts, content, {.mode = 0644}));
  int pieces = 0;
  auto present = readPieces(hosts, [&](std::string_view piece) {
    ++pieces;
    return collect(piece);
  });
  ASSERT_TRUE(present && *present);
  EXPECT_TRUE(got == content);
  EXPECT_GT(pieces, 1);

  // A failed write and a stopped reading both leave the file as it was.
  const Error stop("stop");
  auto stopped = readPieces(hosts, [&](std::string_view) -> Status { return fail(stop); });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(stop));
  auto failed = rewriteFrom(hosts, [&](const PieceSink& sink) -> Status {
    if (auto st = sink("127.0.0.1 localhost\n"); !st) return st;
    return fail(stop);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(stop));
  EXPECT_TRUE(files::readFile(hosts).value_or("") == content);

  // Written over: shorter now, and nothing staged is left beside it.
  ASSERT_TRUE(rewriteFrom(hosts, [&](const PieceSink& sink) -> Status {
    if (auto st = sink("127.0.0.1 localhost\n"); !st) return st;
    return sink("::1 localhost\n");
  }));
  EXPECT_EQ(files::readFile(hosts).value_or(""), "127.0.0.1 localhost\n::1 localhost\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace torvane::platform::resolvfile
