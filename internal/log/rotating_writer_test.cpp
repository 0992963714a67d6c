#include "internal/log/rotating_writer.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"

namespace torvane::log {
namespace {

namespace fs = std::filesystem;

// The line without its "HH:MM:SS " clock, or "<no clock>".
std::string afterClock(const std::string& line) {
  if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return "<no clock>";
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (line[i] < '0' || line[i] > '9') return "<no clock>";
  }
  return line.substr(9);
}

std::string readAll(const std::string& path) {
  auto r = files::readFile(path);
  return r ? *r : std::string("<missing>");
}

std::shared_ptr<rotatingWriter> mustOpen(const std::string& path, int64_t maxSize,
                                         std::shared_ptr<Writer> fallback = nullptr) {
  auto w = rotatingWriter::open(path, rotatingWriter::kPerm, maxSize, rotatingWriter::kMaxBackups, fallback);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  return w ? *w : nullptr;
}

TEST(RotatingWriter, CreatesOwnerOnlyFileAndAppends) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  ASSERT_TRUE(files::writeAtomic(path, "old\n").has_value());
  auto w = mustOpen(path, 100);
  ASSERT_TRUE(w->Write("new\n").has_value());
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(readAll(path), "old\nnew\n");

  std::string fresh = dir.file("fresh.log");
  auto w2 = mustOpen(fresh, 100);
  ASSERT_TRUE(w2->Write("x\n").has_value());
#ifndef _WIN32  // Windows has access lists instead (the kit's tests check its owner-only one)
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(RotatingWriter, FullFileAtStartRotatesOnFirstWrite) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  ASSERT_TRUE(files::writeAtomic(path, std::string(100, 'a')).has_value());
  auto w = mustOpen(path, 100);
  ASSERT_TRUE(w->Write("first\n").has_value());
  EXPECT_EQ(readAll(path + ".1"), std::string(100, 'a'));
  EXPECT_EQ(readAll(path), "first\n");
}

TEST(RotatingWriter, KeepsThreeBackupsDroppingTheOldest) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  auto w = mustOpen(path, 10);
  // Each 8-byte line fills the file past 10 bytes with the next one, so every write after
  // the first rotates.
  for (const char* line : {"line-1\n\n", "line-2\n\n", "line-3\n\n", "line-4\n\n", "line-5\n\n"}) {
    ASSERT_TRUE(w->Write(line).has_value());
  }
  EXPECT_EQ(readAll(path), "line-5\n\n");
  EXPECT_EQ(readAll(path + ".1"), "line-4\n\n");
  EXPECT_EQ(readAll(path + ".2"), "line-3\n\n");
  EXPECT_EQ(readAll(path + ".3"), "line-2\n\n");
  EXPECT_FALSE(files::exists(path + ".4"));
}

TEST(RotatingWriter, OversizedLineRotatesOnceAndIsWrittenWhole) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  auto w = mustOpen(path, 10);
  ASSERT_TRUE(w->Write("a\n").has_value());
  std::string big(50, 'b');
  ASSERT_TRUE(w->Write(big).has_value());
  EXPECT_EQ(readAll(path + ".1"), "a\n");
  EXPECT_EQ(readAll(path), big);
  EXPECT_FALSE(files::exists(path + ".2"));
}

TEST(RotatingWriter, ZeroMaxSizeNeverRotates) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  auto w = mustOpen(path, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(std::string(100, 'x')).has_value());
  EXPECT_EQ(readAll(path).size(), 500u);
  EXPECT_FALSE(files::exists(path + ".1"));
}

// The file cannot be reopened after a rotation: lines go to the fallback meanwhile, and
// the first write after the cause goes away reopens the file.
TEST(RotatingWriter, FailedReopenFallsBackAndRetriesEachWrite) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  bool broken = false;
  int opens = 0;
  ScopedOverride hook(openLogFileHook, [&](const std::string& p, unsigned mode) {
    ++opens;
    if (broken) return Result<std::unique_ptr<platform::AppendFile>>(fail("open " + p + ": too many open files"));
    return platform::openAppendFile(p, mode);
  });
  auto fallback = std::make_shared<MemoryWriter>();
  auto w = mustOpen(path, 10, fallback);
  ASSERT_TRUE(w->Write("before-1\n").has_value());

  broken = true;
  auto lost1 = w->Write("during-1\n");  // rotates, the reopen fails
  auto lost2 = w->Write("during-2\n");
  EXPECT_FALSE(lost1.has_value());
  EXPECT_FALSE(lost2.has_value());
  EXPECT_EQ(fallback->text(), "during-1\nduring-2\n");

  broken = false;
  int before = opens;
  ASSERT_TRUE(w->Write("after-1\n").has_value());
  EXPECT_EQ(opens, before + 1);
  EXPECT_EQ(readAll(path + ".1"), "before-1\n");
  EXPECT_EQ(readAll(path), "after-1\n");
  // The reopened file is rotated again as usual.
  ASSERT_TRUE(w->Write("after-2\n").has_value());
  EXPECT_EQ(readAll(path + ".1"), "after-1\n");
  EXPECT_EQ(readAll(path + ".2"), "before-1\n");
}

// A file on a disk that fills up: writes go through to the real file while there is room,
// then write what still fits and fail; its size reads the real file.
class FillingFile final : public platform::AppendFile {
 public:
  FillingFile(std::unique_ptr<platform::AppendFile> f, size_t* room) : f_(std::move(f)), room_(room) {}
  Result<size_t> write(std::string_view data) override {
    if (data.size() <= *room_) {
      *room_ -= data.size();
      return f_->write(data);
    }
    auto part = data.substr(0, *room_);
    *room_ = 0;
    if (!part.empty()) (void)f_->write(part);
    return fail("write agent.log: no space left on device");
  }
  Result<int64_t> size() override { return f_->size(); }
  Status close() override { return f_->close(); }

 private:
  std::unique_ptr<platform::AppendFile> f_;
  size_t* room_;
};

// A line that a full disk cut short must not swallow the next one: once there is room
// again, the next line starts on a line of its own.
TEST(RotatingWriter, LineCutByAFullDiskEndsBeforeTheNext) {
  struct Case {
    const char* name;
    size_t room;  // bytes left when "second line\n" is written after "first\n"
    std::string want;
  };
  const Case cases[] = {
      {"cut inside the line", 4, "first\nseco\nthird\n"},
      {"nothing of it written", 0, "first\nthird\n"},
      {"cut right before its line feed", 11, "first\nsecond line\nthird\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TempDir dir("log-test");
    std::string path = dir.file("agent.log");
    size_t room = 1 << 20;
    ScopedOverride hook(openLogFileHook, [&](const std::string& p, unsigned mode) {
      auto f = platform::openAppendFile(p, mode);
      if (!f) return f;
      return Result<std::unique_ptr<platform::AppendFile>>(std::make_unique<FillingFile>(std::move(*f), &room));
    });
    auto w = mustOpen(path, 1 << 20);
    ASSERT_TRUE(w->Write("first\n").has_value());
    room = c.room;
    EXPECT_FALSE(w->Write("second line\n").has_value());
    room = 1 << 20;
    ASSERT_TRUE(w->Write("third\n").has_value());
    EXPECT_EQ(readAll(path), c.want);
  }
}

// Lines from many threads land whole, each in exactly one file, across rotations.
TEST(RotatingWriter, ConcurrentLinesAreNeverSplit) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  auto w = mustOpen(path, 4096);
  auto logger = std::make_shared<Logger>(kInfo, w);
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger->info("line", {{"thread", t}, {"n", i}, {"pad", std::string(40, 'p')}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(w->Close().has_value());
  size_t total = 0;
  for (const std::string& name : {path, path + ".1", path + ".2", path + ".3"}) {
    std::string data = readAll(name);
    ASSERT_NE(data, "<missing>") << name;
    ASSERT_TRUE(data.empty() || data.ends_with('\n')) << name;
    EXPECT_LE(data.size(), 4096u + 100) << name;
    size_t start = 0;
    while (start < data.size()) {
      size_t end = data.find('\n', start);
      std::string line = data.substr(start, end - start);
      std::string rest = afterClock(line);
      EXPECT_TRUE(rest.starts_with("INFO agent: line thread=") && rest.ends_with(" pad=" + std::string(40, 'p')))
          << name << ": " << line;
      start = end + 1;
      ++total;
    }
  }
  EXPECT_GT(total, 0u);
}

TEST(RotatingWriter, WritesAfterCloseFail) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  auto w = mustOpen(path, 100);
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_FALSE(w->Write("late\n").has_value());
  EXPECT_EQ(readAll(path), "");
}

TEST(RotatingWriter, OpenErrorIsReturned) {
  files::TempDir dir("log-test");
  auto w = rotatingWriter::open(dir.path(), rotatingWriter::kPerm, 100, 3, nullptr);  // a folder
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().message().find(dir.path()), std::string::npos) << w.error().message();
}

// Records whether the file already held the line when the console got it.
class orderProbe final : public Writer {
 public:
  explicit orderProbe(std::string path) : path_(std::move(path)) {}
  Status write(std::string_view line) override {
    lines.emplace_back(line);
    fileHadLine.push_back(readAll(path_).find(line) != std::string::npos);
    return ok();
  }
  std::vector<std::string> lines;
  std::vector<bool> fileHadLine;

 private:
  std::string path_;
};

TEST(NewFile, ConsoleModeWritesStderrFirstThenFile) {
  files::TempDir dir("log-test");
  std::string path = dir.file("logs/nested/agent.log");
  auto console = std::make_shared<orderProbe>(path);
  auto fl = newFileLogger("info", path, console, /*asService=*/false);
  ASSERT_TRUE(fl.has_value()) << fl.error().message();
  fl->logger->info("hello", {{"k", "v"}});
  fl->logger->debug("hidden");
  ASSERT_TRUE(fl->closer->Close().has_value());
  ASSERT_EQ(console->lines.size(), 1u);
  EXPECT_FALSE(console->fileHadLine[0]);
  EXPECT_EQ(afterClock(readAll(path)), "INFO agent: hello k=v\n");
}

TEST(NewFile, ServiceModeWritesOnlyTheFile) {
  files::TempDir dir("log-test");
  std::string path = dir.file("agent.log");
  auto console = std::make_shared<MemoryWriter>();
  auto fl = newFileLogger("debug", path, console, /*asService=*/true);
  ASSERT_TRUE(fl.has_value()) << fl.error().message();
  fl->logger->debug("quiet one");
  EXPECT_TRUE(console->lines().empty());
  EXPECT_NE(readAll(path).find("DEBU agent: quiet one"), std::string::npos);
}

TEST(NewFile, PathWithoutSeparatorUsesWorkingFolder) {
  files::TempDir dir("log-test");
  fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  auto fl = newFileLogger("info", "plain.log", std::make_shared<MemoryWriter>(), true);
  fs::current_path(saved);
  ASSERT_TRUE(fl.has_value()) << fl.error().message();
  EXPECT_TRUE(files::exists(dir.file("plain.log")));
}

TEST(NewFile, FolderThatCannotBeMadeIsAnError) {
  files::TempDir dir("log-test");
  ASSERT_TRUE(files::writeAtomic(dir.file("blocker"), "x").has_value());
  auto fl = newFileLogger("info", dir.file("blocker/agent.log"), std::make_shared<MemoryWriter>(), true);
  EXPECT_FALSE(fl.has_value());
}

}  // namespace
}  // namespace torvane::log
