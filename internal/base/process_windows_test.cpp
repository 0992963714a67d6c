// Running programs on Windows. The child is this very test binary, started with
// TORVANE_PROCESS_HELPER naming what it should do, since a bare Windows has no shell tools
// to lean on.
#include "internal/base/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <io.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/win32_windows.hpp"

#include <shellapi.h>  // after windows.h, which it needs

namespace torvane::process {
namespace {

constexpr const char* kHelperEnv = "TORVANE_PROCESS_HELPER";

// The helper side, before GoogleTest starts: does what it is told with its arguments, exits.
[[maybe_unused]] const bool kHelperRan = [] {
  const char* action = std::getenv(kHelperEnv);
  if (action == nullptr) return false;
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::_setmode(::_fileno(stdin), _O_BINARY);
  int argc = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(win32::narrow(wargv[i]));
  const std::string what = action;
  if (what == "echo") {
    for (const auto& a : args) std::fwrite((a + "\n").data(), 1, a.size() + 1, stdout);
  } else if (what == "exit") {
    std::fflush(stdout);
    std::_Exit(std::atoi(args.at(0).c_str()));
  } else if (what == "streams") {
    std::fputs("to out\n", stdout);
    std::fflush(stdout);
    std::fputs("to err\n", stderr);
  } else if (what == "cat") {
    char buf[4096];
    size_t n;
    // At most 64 MiB: the tests send a few lines, and a runaway feed ends here.
    for (int i = 0; i < (1 << 14) && (n = std::fread(buf, 1, sizeof buf, stdin)) > 0; i++) std::fwrite(buf, 1, n, stdout);
  } else if (what == "flood") {
    const std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 64; i++) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  } else if (what == "where") {
    wchar_t dir[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, dir);
    const char* v = std::getenv("TORVANE_TEST_VALUE");
    std::printf("%s|%s\n", win32::narrow(std::wstring_view(dir, n)).c_str(), v != nullptr ? v : "<unset>");
  } else if (what == "hang") {
    // Bounded, so that a kill that never comes cannot leave it behind for long.
    std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

std::string self() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return win32::narrow(std::wstring_view(path, n));
}

Options helper(std::string action, Options opts = {}) {
  opts.env.push_back(std::string(kHelperEnv) + "=" + action);
  return opts;
}

const Context& bg() {
  static const Context ctx = Context::background();
  return ctx;
}

TEST(Process, ArgumentsReachTheProgramVerbatim) {
  const std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "back\\slash\\",
                                         "trailing\\\\", "tab\there", "ünïcode", "\\\"mixed\\\""};
  auto out = run(bg(), self(), args, helper("echo"));
  ASSERT_TRUE(out) << out.error().message();
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(out->out, want);
}

TEST(Process, ExitStatuses) {
  for (const int code : {0, 1, 3, 255}) {
    auto out = run(bg(), self(), {std::to_string(code)}, helper("exit"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exitCode, code);
    EXPECT_EQ(out->success(), code == 0);
    if (code != 0) {
      EXPECT_EQ(exitError(*out).message(), "exit status " + std::to_string(code));
    }
  }
}

TEST(Process, CombinedAndSeparateOutput) {
  auto combined = run(bg(), self(), {}, helper("streams"));
  ASSERT_TRUE(combined) << combined.error().message();
  EXPECT_EQ(combined->out, "to out\nto err\n");
  auto separate = run(bg(), self(), {}, helper("streams", {.combineOutput = false}));
  ASSERT_TRUE(separate) << separate.error().message();
  EXPECT_EQ(separate->out, "to out\n");
  EXPECT_EQ(separate->err, "to err\n");
}

TEST(Process, StandardInputAndOutputCap) {
  const std::string input(300000, 'i');
  auto echoed = run(bg(), self(), {}, helper("cat", {.stdinData = input}));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->out, input);
  // Past the cap the output is read and dropped, so the child never blocks on a full pipe.
  auto capped = run(bg(), self(), {}, helper("flood", {.maxOutput = 1000}));
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(capped->out.size(), 1000u);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->exitCode, 0);
}

TEST(Process, ContextEndKillsTheChild) {
  auto [ctx, cancelFn] = withCancel(bg());
  std::jthread canceller([cancel = cancelFn] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto out = run(ctx, self(), {}, helper("hang"));
  ASSERT_FALSE(out) << "the run outlived its context";
  EXPECT_EQ(out.error().message(), "context canceled");
  auto ended = run(ctx, self(), {}, helper("echo"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "context canceled");
}

TEST(Process, StartFailures) {
  auto missing = run(bg(), "no-such-program-anywhere", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::is(missing.error(), ErrNotFound)) << missing.error().message();
  files::TempDir dir;
  auto badDir = run(bg(), self(), {}, helper("echo", {.dir = dir.file("missing")}));
  ASSERT_FALSE(badDir);
  EXPECT_TRUE(errors::is(badDir.error(), ErrNotExist)) << badDir.error().message();
}

TEST(Process, WorkingFolderAndEnvironment) {
  files::TempDir dir;
  auto out = run(bg(), self(), {}, helper("where", {.env = {"TORVANE_TEST_VALUE=given"}, .dir = dir.path()}));
  ASSERT_TRUE(out) << out.error().message();
  const auto bar = out->out.find('|');
  ASSERT_NE(bar, std::string::npos) << out->out;
  std::string where = out->out.substr(0, bar);
  std::replace(where.begin(), where.end(), '\\', '/');
  EXPECT_EQ(where, dir.path());
  EXPECT_EQ(out->out.substr(bar + 1), "given\n");
  // The inherited environment reaches the child unless cleared; names ignore case.
  testing::ScopedEnv inherited("TORVANE_TEST_VALUE", "inherited");
  auto kept = run(bg(), self(), {}, helper("where"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_NE(kept->out.find("|inherited\n"), std::string::npos) << kept->out;
  auto replaced = run(bg(), self(), {}, helper("where", {.env = {"torvane_test_value=lower"}}));
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_NE(replaced->out.find("|lower\n"), std::string::npos) << replaced->out;
}

TEST(Process, LookPath) {
  files::TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir.file("tool.exe"), "MZ"));
  ASSERT_TRUE(files::writeAtomic(dir.file("notes.txt"), "x"));
  testing::ScopedEnv path("PATH", "relative;" + dir.path());
  testing::ScopedEnv ext("PATHEXT", ".COM;.EXE");
  EXPECT_EQ(lookPath("tool"), dir.file("tool.exe"));
  EXPECT_EQ(lookPath("tool.exe"), dir.file("tool.exe"));
  EXPECT_EQ(lookPath("notes"), std::nullopt);
  EXPECT_EQ(lookPath("notes.txt"), std::nullopt) << "not a runnable extension";
  EXPECT_EQ(lookPath(dir.file("tool")), dir.file("tool.exe"));
  EXPECT_EQ(lookPath(""), std::nullopt);
}

TEST(Process, ChildLifecycle) {
  auto child = Child::spawn(self(), {}, {.env = {std::string(kHelperEnv) + "=hang"}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_GT(child->pid(), 0);
  EXPECT_TRUE(child->running());
  EXPECT_EQ(child->wait(std::chrono::milliseconds(50)), std::nullopt);
  // A break ends it (the default handler), or, where none reaches it, the kill after the grace.
  child->terminate(std::chrono::milliseconds(200));
  EXPECT_FALSE(child->running());
  EXPECT_FALSE(child->signal(SIGTERM)) << "signalled an ended child";

  files::TempDir dir;
  auto logged = Child::spawn(self(), {"to the log"},
                             {.env = {std::string(kHelperEnv) + "=echo"}, .logFile = dir.file("child.log")});
  ASSERT_TRUE(logged) << logged.error().message();
  EXPECT_EQ(logged->wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(files::readFile(dir.file("child.log")).value_or(""), "to the log\n");
}

}  // namespace
}  // namespace torvane::process
