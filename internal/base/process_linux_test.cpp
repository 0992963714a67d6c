#include "internal/base/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"

namespace torvane::process {
namespace {

const Context& bg() {
  static const Context ctx = Context::background();
  return ctx;
}

// Whether pid is gone or only a zombie nobody of ours will reap.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (boundedly) for a process killed asynchronously to be gone.
bool eventuallyGone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Process, ArgumentsReachTheProgramVerbatim) {
  // No shell sees these: each is one argument, quotes and all.
  const std::vector<std::string> args = {"%s|\n", "a b", ";", "$(id)", "`id`", "*", "'q'", ""};
  auto out = run(bg(), "printf", args);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out, "a b|\n;|\n$(id)|\n`id`|\n*|\n'q'|\n|\n");
}

TEST(Process, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string_view text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
      {"kill -USR1 $$", -1, SIGUSR1, "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    auto out = run(bg(), "/bin/sh", {"-c", c.script});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->exitCode, c.exitCode) << c.script;
    EXPECT_EQ(out->signal, c.signal) << c.script;
    EXPECT_EQ(out->success(), c.exitCode == 0);
    EXPECT_EQ(exitError(*out).message(), c.text) << c.script;
  }
  Output rt;
  rt.signal = 40;
  EXPECT_EQ(exitError(rt).message(), "signal: signal 40");  // Go names unknown signals so
}

TEST(Process, CombinedAndSeparateOutput) {
  const std::vector<std::string> script = {"-c", "echo out; echo err >&2; echo out2"};
  auto both = run(bg(), "sh", script);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->out, "out\nerr\nout2\n");
  EXPECT_EQ(both->err, "");
  auto apart = run(bg(), "sh", script, {.combineOutput = false});
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(apart->out, "out\nout2\n");
  EXPECT_EQ(apart->err, "err\n");
}

TEST(Process, StandardInput) {
  // Larger than a pipe's buffer both ways, so that writing and reading must interleave.
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; i++) big += std::to_string(i) + "\n";
  auto echoed = run(bg(), "cat", {}, {.stdinData = big, .maxOutput = big.size()});
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed->out.size(), big.size());
  EXPECT_TRUE(echoed->out == big);

  // A program that never reads its input is fine (no SIGPIPE for us, no error).
  auto ignored = run(bg(), "true", {}, {.stdinData = big});
  ASSERT_TRUE(ignored.has_value()) << ignored.error().message();
  EXPECT_TRUE(ignored->success());

  // Without data, standard input is empty rather than ours.
  auto empty = run(bg(), "wc", {"-c"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(text::trimSpace(empty->out), "0");
}

TEST(Process, OutputCapDrainsTheRest) {
  auto out = run(bg(), "head", {"-c", "5000000", "/dev/zero"}, {.maxOutput = 1000});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The program ran to the end (it was not blocked on a full pipe) and we kept the cap.
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->truncated);

  auto errCap = run(bg(), "sh", {"-c", "head -c 3000 /dev/zero >&2; echo ok"}, {.maxOutput = 100, .combineOutput = false});
  ASSERT_TRUE(errCap.has_value());
  EXPECT_EQ(errCap->out, "ok\n");
  EXPECT_EQ(errCap->err.size(), 100u);
  EXPECT_TRUE(errCap->truncated);

  auto small = run(bg(), "echo", {"hi"}, {.maxOutput = 3});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->out, "hi\n");
  EXPECT_FALSE(small->truncated);
}

TEST(Process, ChildIsReaped) {
  auto out = run(bg(), "sh", {"-c", "echo $$"});
  ASSERT_TRUE(out.has_value());
  const pid_t pid = std::atoi(out->out.c_str());
  ASSERT_GT(pid, 0);
  // Reaped by run: no zombie, nothing left to wait for.
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, ContextEndKillsTheWholeGroup) {
  files::TempDir dir;
  const std::string pidFile = dir.file("grandchild");
  // The grandchild holds our output pipe and would keep run() waiting if left alive.
  const std::string script = "sleep 300 & echo $! > " + pidFile + "; wait";
  auto [ctx, cancel] = withCancel(bg());
  // The shell makes the file before echo writes it: wait for the number, not the file, or
  // the cancel can come between the two and leave it empty.
  auto pidWritten = [&] {
    auto text = files::readFile(pidFile);
    return text && text->find('\n') != std::string::npos;
  };
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 1000 && !pidWritten(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto out = run(ctx, "sh", {"-c", script});
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(errors::is(out.error(), ErrCanceled));
  EXPECT_TRUE(out.error().sameAs(ErrCanceled));

  auto grandchild = files::readFile(pidFile);
  ASSERT_TRUE(grandchild.has_value());
  const pid_t pid = std::atoi(grandchild->c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventuallyGone(pid)) << "grandchild " << pid << " survived";
}

TEST(Process, DeadlineEndsTheRun) {
  auto [ctx, cancel] = withTimeout(bg(), std::chrono::milliseconds(50));
  CancelGuard guard(cancel);
  auto out = run(ctx, "sleep", {"300"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(errors::is(out.error(), ErrDeadlineExceeded));
}

TEST(Process, EndedContextStartsNothing) {
  files::TempDir dir;
  auto [ctx, cancel] = withCancel(bg());
  cancel();
  auto out = run(ctx, "touch", {dir.file("made")});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(errors::is(out.error(), ErrCanceled));
  EXPECT_FALSE(files::exists(dir.file("made")));
}

TEST(Process, StartFailures) {
  auto missing = run(bg(), "no-such-program-kittext", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-kittext\": executable file not found in $PATH");
  EXPECT_TRUE(errors::is(missing.error(), ErrNotFound));

  auto badPath = run(bg(), "/no/such/program", {});
  ASSERT_FALSE(badPath.has_value());
  EXPECT_EQ(badPath.error().message(), std::string("fork/exec /no/such/program: ") + std::strerror(ENOENT));
  EXPECT_TRUE(errors::is(badPath.error(), ErrNotExist));

  auto badDir = run(bg(), "true", {}, {.dir = "/no/such/folder"});
  ASSERT_FALSE(badDir.has_value());
  EXPECT_EQ(badDir.error().message(), std::string("chdir /no/such/folder: ") + std::strerror(ENOENT));

  auto spawnMissing = Child::spawn("no-such-program-kittext", {}, {});
  ASSERT_FALSE(spawnMissing.has_value());
  EXPECT_TRUE(errors::is(spawnMissing.error(), ErrNotFound));
}

TEST(Process, WorkingFolderAndEnvironment) {
  files::TempDir dir;
  auto pwd = run(bg(), "pwd", {}, {.dir = dir.path()});
  ASSERT_TRUE(pwd.has_value());
  EXPECT_EQ(pwd->out, dir.path() + "\n");

  auto clean = run(bg(), "/usr/bin/env", {}, {.env = {"A=1", "B=two words"}, .clearEnv = true});
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->out, "A=1\nB=two words\n");

  ::setenv("KITTEXT_INHERITED", "from parent", 1);
  auto inherited = run(bg(), "/bin/sh", {"-c", "echo \"$KITTEXT_INHERITED|$KITTEXT_EXTRA\""},
                       {.env = {"KITTEXT_EXTRA=x", "KITTEXT_EXTRA=y"}});
  ::unsetenv("KITTEXT_INHERITED");
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(inherited->out, "from parent|y\n");

  auto overridden = run(bg(), "/bin/sh", {"-c", "echo $HOME"}, {.env = {"HOME=/elsewhere"}});
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ(overridden->out, "/elsewhere\n");
}

TEST(Process, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor someone opened without close-on-exec must still not leak.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const std::string fdPath = "/proc/self/fd/" + std::to_string(leaky);
  auto out = run(bg(), "sh", {"-c", "if [ -e " + fdPath + " ]; then echo leaked; else echo closed; fi"});
  ::close(leaky);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "closed\n");

  auto listed = run(bg(), "ls", {"/proc/self/fd"});
  ASSERT_TRUE(listed.has_value());
  // 0, 1, 2 and the folder ls itself opened to list.
  EXPECT_EQ(text::fields(listed->out), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(Process, DetachedStart) {
  files::TempDir dir("detached");
  const std::string report = dir.file("report");
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The shell's own descriptors, listed by a glob before any redirection of the shell's own,
  // then its session id (field 6 of stat; "sh" has no space in its name), folder and the
  // variable; written to a temporary name and renamed, so that the report is whole.
  const std::string tmp = report + ".tmp";
  const std::string script = "set -- /proc/$$/fd/*; { for f; do echo \"${f##*/}\"; done; cut -d' ' -f6 /proc/$$/stat; "
                             "pwd; echo \"$DETACHED_MARK\"; } > " + tmp + " && mv " + tmp + " " + report;
  auto pid = startDetached("/bin/sh", {"-c", script}, {"DETACHED_MARK=yes"});
  ::close(leaky);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_GT(*pid, 0);
  ASSERT_TRUE(testing::eventually([&] { return files::exists(report); })) << "the detached program never wrote";
  auto got = files::readFile(report, 4096);
  ASSERT_TRUE(got.has_value());
  const auto lines = text::fields(*got);
  ASSERT_EQ(lines.size(), 7u) << *got;
  // 0, 1, 2 and the folder the shell opened for the glob.
  EXPECT_EQ((std::vector<std::string>(lines.begin(), lines.begin() + 4)), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_NE(lines[4], std::to_string(::getsid(0))) << "a session of its own";
  EXPECT_EQ(lines[5], "/");
  EXPECT_EQ(lines[6], "yes");

  auto missing = startDetached(dir.file("no-such-program"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::is(missing.error(), ErrNotExist)) << missing.error().message();
}

TEST(Process, LookPath) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ((*sh)[0], '/');
  EXPECT_EQ(files::baseName(*sh), "sh");
  EXPECT_EQ(lookPath("/bin/sh"), std::optional<std::string>("/bin/sh"));
  EXPECT_FALSE(lookPath("/etc/passwd").has_value());  // not executable
  EXPECT_FALSE(lookPath("/etc").has_value());
  EXPECT_FALSE(lookPath("").has_value());

  // A program in the working folder is not found through "." or an empty PATH entry.
  files::TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir.file("kittext-tool"), "#!/bin/sh\n", {.mode = 0755}).has_value());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("PATH", ".::relative", 1);
  const auto viaDot = lookPath("kittext-tool");
  ::setenv("PATH", (dir.path() + ":/usr/bin").c_str(), 1);
  const auto viaAbsolute = lookPath("kittext-tool");
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(viaDot.has_value());
  EXPECT_EQ(viaAbsolute, std::optional<std::string>(dir.file("kittext-tool")));
}

TEST(Process, ChildLifecycle) {
  auto child = Child::spawn("sleep", {"300"}, {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE(child->running());
  EXPECT_EQ(child->wait(std::chrono::milliseconds(20)), std::nullopt);
  // Its own process group, so that a kill reaches what it starts.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->terminate(std::chrono::seconds(10)), -SIGTERM);
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->wait(std::chrono::seconds(0)), -SIGTERM);
  auto st = child->signal(SIGTERM);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "os: process already finished");
}

// A zero wait is a look: a running child is still running, and one that ended is reaped
// and reported with its status once it has.
TEST(Process, ZeroWaitLooksWithoutWaiting) {
  auto sleeper = Child::spawn("sleep", {"300"}, {});
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().message();
  EXPECT_EQ(sleeper->wait(Duration::zero()), std::nullopt);
  EXPECT_TRUE(sleeper->running());
  EXPECT_EQ(sleeper->terminate(std::chrono::seconds(10)), -SIGTERM);

  auto quick = Child::spawn("sh", {"-c", "exit 3"}, {});
  ASSERT_TRUE(quick.has_value()) << quick.error().message();
  std::optional<int> seen;
  EXPECT_TRUE(testing::eventually([&] { return (seen = quick->wait(Duration::zero())).has_value(); },
                                  std::chrono::seconds(10)));
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(quick->running());
}

TEST(Process, ChildSignalWaitAndLog) {
  files::TempDir dir;
  const std::string log = dir.file("engine.log");
  ASSERT_TRUE(files::writeAtomic(log, "earlier\n").has_value());
  auto child = Child::spawn("sh", {"-c", "echo out; echo err >&2; echo $KITTEXT_MARK; pwd; exit 7"},
                            {.env = {"KITTEXT_MARK=marked"}, .dir = dir.path(), .logFile = log});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(child->wait(std::chrono::seconds(30)), 7);
  EXPECT_EQ(files::readFile(log).value(), "earlier\nout\nerr\nmarked\n" + dir.path() + "\n");

  auto sleeper = Child::spawn("sleep", {"300"}, {});
  ASSERT_TRUE(sleeper.has_value());
  ASSERT_TRUE(sleeper->signal(SIGUSR1).has_value());
  EXPECT_EQ(sleeper->wait(std::chrono::seconds(30)), -SIGUSR1);
}

TEST(Process, ChildIgnoringTermIsKilledAfterGrace) {
  files::TempDir dir;
  const std::string ready = dir.file("ready");
  auto child = Child::spawn("sh", {"-c", "trap '' TERM; touch " + ready + "; while :; do sleep 1; done"}, {});
  ASSERT_TRUE(child.has_value());
  for (int i = 0; i < 1000 && !files::exists(ready); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(child->terminate(std::chrono::milliseconds(50)), -SIGKILL);
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = Child::spawn("sleep", {"300"}, {});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    Child moved = std::move(*child);
    EXPECT_FALSE(child->running());  // the moved-from handle owns nothing
    EXPECT_TRUE(moved.running());
  }
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal is tied to the thread that forked; a child started from a
  // short-lived task must still live on.
  std::optional<Child> child;
  std::thread([&] {
    auto c = Child::spawn("sleep", {"300"}, {.parentDeathSignal = SIGKILL});
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_TRUE(child->running());
}

constexpr const char* kOrphanEnv = "TORVANE_TEST_ORPHAN";  // "<how the agent ends>:<pid file>"

// The agent side: start an engine, say its pid, and end without cleaning up: at once
// ("die"), or through exit after using the process-wide clock and spawner ("exit"), whose
// threads are then joined with the statics.
[[noreturn]] void runOrphaningAgent(std::string_view how, const std::string& pidFile) {
  ::alarm(20);  // a join that never ends shows as death by SIGALRM
  Timer pending = systemClock().newTimer(std::chrono::hours(1));
  (void)systemClock().afterFunc(std::chrono::hours(1), [] {});
  auto c = Child::spawn("sleep", {"300"}, {.parentDeathSignal = SIGKILL});
  if (!c || !files::writeAtomic(pidFile, std::to_string(c->pid())).has_value()) std::_Exit(3);
  if (how == "exit") std::exit(0);  // locals stay: nothing but the statics' end takes the child down
  std::_Exit(0);
}

TEST(Process, ChildDiesWithTheAgent) {
  if (const char* v = std::getenv(kOrphanEnv)) {
    const std::string_view spec(v);
    const size_t colon = spec.find(':');
    runOrphaningAgent(spec.substr(0, colon), std::string(spec.substr(colon + 1)));
  }
  for (const std::string how : {"die", "exit"}) {
    files::TempDir dir;
    const std::string pidFile = dir.file("engine.pid");
    auto agent = run(bg(), "/proc/self/exe", {"--gtest_filter=Process.ChildDiesWithTheAgent"},
                     {.env = {std::string(kOrphanEnv) + "=" + how + ":" + pidFile}});
    ASSERT_TRUE(agent.has_value()) << how << ": " << agent.error().message();
    ASSERT_EQ(agent->exitCode, 0) << how << ": " << agent->out;
    auto enginePid = files::readFile(pidFile);
    ASSERT_TRUE(enginePid.has_value()) << how;
    const pid_t pid = std::atoi(enginePid->c_str());
    ASSERT_GT(pid, 0) << how;
    EXPECT_TRUE(eventuallyGone(pid)) << how << ": engine " << pid << " outlived its agent";
  }
}

}  // namespace
}  // namespace torvane::process
