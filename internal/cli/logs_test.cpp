#include "internal/cli/logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/cli/app_testing.hpp"
#include "internal/ipcclient/client.hpp"

namespace torvane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::ElementsAre;
using ::testing::Not;
using torvane::testing::eventually;

TEST(Logs, TailAndOutputModes) {
  struct Case {
    std::vector<std::string> args;
    std::string call;
    std::string out;
  } cases[] = {
      {{"logs"}, "GetLogs 100", "one\ntwo\n"},
      {{"log", "--tail", "5"}, "GetLogs 5", "one\ntwo\n"},
      {{"logs", "--tail=0"}, "GetLogs 0", "one\ntwo\n"},
      {{"--json", "logs"}, "GetLogs 100", "[\n  \"one\",\n  \"two\"\n]\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.daemon->logLines = {"one", "two"};
    const auto r = h.run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(h.daemon->calls, ElementsAre(c.call));
    EXPECT_EQ(r.out, c.out);
  }
  Harness empty;
  EXPECT_EQ(empty.run({"--json", "logs"}).out, "[]\n");
}

TEST(Logs, UsageErrorsDialNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"logs", "--follow", "--json"}, "error: --follow cannot be combined with --json\n"},
      {{"--json", "logs", "--follow"}, "error: --follow cannot be combined with --json\n"},
      {{"logs", "extra"}, "error: kelvoctl logs takes no arguments (got \"extra\")\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto r = h.run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.dials, 0);
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
  }
}

TEST(Logs, LinesColouredByLevelOnlyWhenStyled) {
  App styled;
  styled.Mode = ModeRich;
  styled.Theme = NewTheme(false);
  styled.renderer.profile = ColorProfile::TrueColor;
  App plain;
  plain.Mode = ModePlain;
  plain.Theme = NewTheme(true);
  const auto render = [](const App& a, const Line& l) { return a.text(Block(l)); };
  const std::vector<std::pair<std::string, Style>> cases{
      {"2026 ERROR dial failed", styled.Theme.BadTxt},
      {"fatal: out of memory", styled.Theme.BadTxt},
      {"WARN slow handshake", styled.Theme.WarnTxt},
      {"warning and Error together", styled.Theme.BadTxt},
      {"DEBUG tick", styled.Theme.Muted},
      {"trace peer", styled.Theme.Muted},
  };
  for (const auto& [line, style] : cases) {
    EXPECT_EQ(render(styled, colorizeLog(styled, line)), render(styled, style(line))) << line;
    EXPECT_NE(render(styled, colorizeLog(styled, line)), line) << line;
    EXPECT_EQ(render(plain, colorizeLog(plain, line)), line) << line;
  }
  EXPECT_EQ(render(styled, colorizeLog(styled, "INFO connected")), "INFO connected");

  Harness redirected;  // automatic mode, output not a console
  redirected.daemon->logLines = {"ERROR x"};
  EXPECT_EQ(redirected.run({"logs"}).out, "ERROR x\n");
}

TEST(Logs, OverlapOfTwoWindows) {
  using V = std::vector<std::string>;
  struct Case {
    V last, next, want;
  } cases[] = {
      {{}, {"a", "b"}, {"a", "b"}},
      {{"a", "b", "c"}, {"a", "b", "c"}, {}},
      {{"a", "b", "c"}, {"b", "c", "d", "e", "f"}, {"d", "e", "f"}},
      {{"a", "b", "c"}, {"x", "y", "z"}, {"x", "y", "z"}},
      // The largest overlap wins: repeated lines are not taken for new ones.
      {{"x", "x", "x"}, {"x", "x", "x", "y"}, {"y"}},
      {{"a", "b"}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(newLogLines(c.last, c.next), c.want);
}

// Follows a log that the test grows between ticks of a fake clock.
TEST(Logs, FollowPrintsOnlyNewLinesAndEndsOnInterrupt) {
  const std::vector<std::vector<std::string>> windows{
      {"a", "b", "c"},
      {"a", "b", "c"},                 // nothing new: nothing printed
      {"b", "c", "d", "e", "f"},       // three new lines
      {"l", "m", "n", "o", "p"},       // more than the tail arrived: the whole window once
  };
  auto daemon = std::make_shared<FakeDaemon>();
  std::atomic<size_t> phase{0}, served{0};
  daemon->onGetLogs = [&] {
    const size_t p = phase.load();
    daemon->logLines = windows[p];
    served = p + 1;
  };
  std::ostringstream out, err;
  App app;
  app.Out = &out;
  app.Err = &err;
  app.Mode = ModePlain;
  app.Theme = NewTheme(true);
  app.Dial = [&](const Context&) -> Result<std::shared_ptr<Daemon>> { return std::shared_ptr<Daemon>(daemon); };
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  Status result = ok();
  std::atomic<bool> finished{false};
  std::jthread follower([&, ctx = ctx] {
    result = followLogs(ctx, app, 5, clock);
    finished = true;
  });
  // Declared after the thread, so an early return ends following before the join.
  CancelGuard stopFollowing(cancel);

  ASSERT_TRUE(eventually([&] { return served.load() == 1; }, 10s)) << "no first fetch";
  for (size_t p = 1; p < windows.size(); ++p) {
    phase = p;
    ASSERT_TRUE(eventually([&] {
      clock.advance(1s);
      return served.load() == p + 1;
    }, 10s)) << "no fetch for window " << p;
  }
  cancel();
  ASSERT_TRUE(eventually([&] { return finished.load(); }, 10s)) << "following outlived its context";
  follower.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_EQ(out.str(), "a\nb\nc\nd\ne\nf\nl\nm\nn\no\np\n");
  EXPECT_EQ(clock.pending(), 0u) << "the ticker outlived following";
  EXPECT_TRUE(daemon->closed);
}

TEST(Logs, FollowEndsWithAFailedFetch) {
  Harness h;
  h.daemon->errors.emplace("GetLogs", Error("pipe closed"));
  const auto r = h.run({"logs", "--follow"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: pipe closed\n");
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    h.daemon->logLines = {"l1", "l2", "l3"};
    h.daemon->status.ConnectionState = "connected";
  }
  std::string onlyFile() {
    std::vector<std::string> names;
    // In the program's own spelling: the folder given, a slash, the name.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(dir.file(e.path().filename().string()));
    }
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names.front();
  }
  // Owner-only by its mode bits; Windows has access lists instead (the kit's tests check
  // its owner-only one).
  static void expectOwnerOnly(const std::string& path) {
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << path;
#else
    EXPECT_TRUE(files::exists(path)) << path;
#endif
  }

  ScopedOverride<std::vector<diag::snapshotCmd>()> cmds_{diag::platformCommandsHook,
                                                        [] { return std::vector<diag::snapshotCmd>{}; }};
  ScopedOverride<Result<std::string>()> host_{diag::hostnameHook, [] { return Result<std::string>("box 1"); }};
  files::TempDir dir;
  Harness h;
};

TEST_F(Diagnostics, WritesAnOwnerOnlyArchiveIntoAFolder) {
  const auto r = h.run({"diagnostics", "-o", dir.path(), "extra", "words"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = onlyFile();
  EXPECT_TRUE(files::baseName(path).starts_with("torvane-diagnostics-box_1-")) << path;
  EXPECT_EQ(r.out, "✓ Diagnostics bundle written to " + path + "\n");
  expectOwnerOnly(path);
  EXPECT_THAT(h.daemon->calls, ElementsAre("GetStatus", "LoginStatus", "GetSettings", "FarwayStatus", "GetLogs 5000"));
}

TEST_F(Diagnostics, AnOverwrittenFileIsNarrowedToItsOwner) {
  const std::string path = dir.file("support.zip");
  ASSERT_TRUE(files::writeAtomic(path, "old", {.mode = 0644}));
  const auto r = h.run({"diagnostics", "-o", path});
  ASSERT_EQ(r.code, 0) << r.err;
  expectOwnerOnly(path);
  EXPECT_GT(std::filesystem::file_size(path), 3u);
}

TEST_F(Diagnostics, PartialAnswersInJsonAndText) {
  h.daemon->errors.emplace("FarwayStatus", Error("farway disabled"));
  h.daemon->errors.emplace("LoginStatus", Error("boom"));
  const auto j = h.run({"--json", "diagnostics", "-o", dir.path(), "--tail", "0"});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out, "{\n  \"errors\": [\n    \"login: boom\",\n    \"farway: farway disabled\"\n  ],\n"
                   "  \"ok\": true,\n  \"path\": \"" + onlyFile() + "\",\n"
                   "  \"sections\": [\n    \"status\",\n    \"settings\",\n    \"logs(3)\"\n  ]\n}\n");
  EXPECT_EQ(h.daemon->calls.back(), "GetLogs 5000");

  std::filesystem::remove(onlyFile());
  const auto t = h.run({"diagnostics", "-o", dir.path()});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_THAT(t.out, HasSubstr("\n  partial: login: boom\n  partial: farway: farway disabled\n"));
}

TEST_F(Diagnostics, NothingAnsweredGivesNullLists) {
  for (const char* m : {"GetStatus", "LoginStatus", "GetSettings", "FarwayStatus", "GetLogs"}) {
    h.daemon->errors.emplace(m, Error("down"));
  }
  const auto j = h.run({"--json", "diag", "-o", dir.path()});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_THAT(j.out, HasSubstr("\"sections\": null\n"));
}

// A user the agent does not serve gets no archive of connection errors but the line that
// says who may connect; a user it serves who meets the same failures gets the archive.
TEST_F(Diagnostics, AnAgentThatTurnsTheUserAwayWritesNoArchive) {
  for (const char* m : {"GetStatus", "LoginStatus", "GetSettings", "FarwayStatus", "GetLogs"}) {
    h.daemon->errors.emplace(m, Error("write: Broken pipe", ipcclient::ErrRefused));
  }
  {
    ScopedOverride<bool()> user{runningAsRootHook, [] { return false; }};
    const auto r = h.run({"diagnostics", "-o", dir.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("run kelvoctl with sudo"));
    EXPECT_THAT(r.out, Not(HasSubstr("written")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  ScopedOverride<bool()> root{runningAsRootHook, [] { return true; }};
  const auto r = h.run({"diagnostics", "-o", dir.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("partial: status: write: Broken pipe"));
}

TEST_F(Diagnostics, PathFailures) {
  const std::string missing = dir.file("nope");
  const auto r = h.run({"diagnostics", "-o", missing + "/out.zip"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: output directory does not exist: " + missing + "\n");

  h.dialError = Error("connect: no such file or directory");
  const auto d = h.run({"bugreport", "-o", dir.path()});
  EXPECT_EQ(d.code, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "an archive without an agent";
}

TEST(BundlePath, Resolution) {
  files::TempDir dir;
  struct Case {
    std::string option;
    std::string want;
  } cases[] = {
      {"", "default.zip"},
      {dir.path(), dir.file("default.zip")},
      {"mine.zip", "mine.zip"},
      {dir.file("mine.zip"), dir.file("mine.zip")},
  };
  for (const auto& c : cases) {
    auto p = resolveBundlePath(c.option, "default.zip");
    ASSERT_TRUE(p) << c.option;
    EXPECT_EQ(*p, c.want);
  }
}

}  // namespace
}  // namespace torvane::cli
