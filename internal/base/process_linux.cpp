#include "internal/base/fd.hpp"
#include "internal/base/process.hpp"

#include "internal/base/mutex.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/context.hpp"
#include "internal/base/process_launch.hpp"
#include "internal/base/task.hpp"
#include "internal/base/text.hpp"

extern char** environ;

namespace torvane::process {

namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<Fd> openDevNull(int flags) {
  Fd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.valid()) return fail(systemError("open /dev/null", errno));
  return fd;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// "NAME=value" entries: the inherited environment (unless cleared) with `extra` on top, a
// later entry replacing an earlier one of the same name.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra, bool clearEnv) {
  std::vector<std::string> env;
  if (!clearEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  }
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (const auto& entry : extra) {
    std::erase_if(env, [&](const std::string& old) { return nameOf(old) == nameOf(entry); });
    env.push_back(entry);
  }
  return env;
}

// What the child is made of; prepared fully before the child exists so that it only makes
// system calls (it may not allocate: another thread could hold the allocator's lock, and it
// runs in its parent's memory).
struct SpawnSpec : detail::ProgramSpec {
  explicit SpawnSpec(detail::ProgramSpec program) : ProgramSpec(std::move(program)) {}
  int stdinFd = -1;   // -1: inherit
  int stdoutFd = -1;
  int stderrFd = -1;
  int parentDeathSignal = 0;
};

// Stages the child reports through the error pipe along with errno.
enum ChildStage : int { kStageChdir = 1, kStageExec = 2, kStageSetup = 3 };

[[noreturn]] void childFail(int errPipe, int stage) {
  const int report[2] = {stage, errno};
  [[maybe_unused]] ssize_t n = ::write(errPipe, report, sizeof report);
  ::_exit(127);
}

// The null-terminated array execve takes, pointing into `items`.
std::vector<char*> execArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Around fork: no handler of ours may run in a child before it execs. Returns the mask to
// restore in the parent.
sigset_t blockAllSignals() {
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  return saved;
}

// In a child just before exec: the program starts as a fresh one would, with SIGPIPE at its
// default and nothing blocked. System calls only.
void resetSignalsForExec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  // A child made by vfork runs in its parent's memory until exec: no handler of the
  // parent's may run in it once signals are unblocked. exec resets them to the default all
  // the same; ignored signals stay ignored.
  for (int sig = 1; sig < _NSIG; ++sig) {
    struct sigaction cur {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &cur) != 0) continue;
    if (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child until exec. A function of its own, so that it writes only to a frame below its
// parent's (it runs on the parent's stack after vfork); system calls only; never returns.
[[noreturn]] __attribute__((noinline)) void execChild(const SpawnSpec& spec, char** argv, char** envp, int ep,
                                                      pid_t parent) {
  ::setpgid(0, 0);
  if (spec.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, spec.parentDeathSignal) != 0) childFail(ep, kStageSetup);
    // The parent may have died before the request took effect.
    if (::getppid() != parent) ::_exit(127);
  }
  // Move the three sources above 2 first, so that dup2 cannot clobber one with another.
  int src[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  for (int& fd : src) {
    if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) childFail(ep, kStageSetup);
  }
  for (int i = 0; i < 3; i++) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) childFail(ep, kStageSetup);
  }
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) childFail(ep, kStageChdir);
  markInheritedCloseOnExec();
  resetSignalsForExec();
  ::execve(spec.path.c_str(), argv, envp);
  childFail(ep, kStageExec);
}

Result<pid_t> spawnProcess(const SpawnSpec& spec) {
  std::vector<char*> argv = execArray(spec.argv);
  std::vector<char*> envp = execArray(spec.env);

  auto errPipe = makePipe();
  if (!errPipe) return fail(errPipe.error());
  const pid_t parent = ::getpid();
  const int ep = errPipe->write.get();

  const sigset_t saved = blockAllSignals();
  // vfork, not fork: copying the page tables of a process this size, while its other
  // threads keep writing, cost tens of milliseconds per child on a busy machine (several
  // times the child's own start), and every engine start, firewall change and posture check
  // paid it. The child borrows the memory instead, and this thread waits until it has
  // exec'd or exited.
  const pid_t pid = ::vfork();
  if (pid == 0) execChild(spec, argv.data(), envp.data(), ep, parent);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return fail(systemError("fork/exec " + spec.path, forkErr));

  // The parent sets the group too, so that it exists before anyone signals it.
  ::setpgid(pid, pid);
  errPipe->write.reset();
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(errPipe->read.get(), report, sizeof report);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;  // closed by a successful exec

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  switch (report[0]) {
    case kStageChdir: return fail(systemError("chdir " + spec.dir, report[1]));
    case kStageExec: return fail(systemError("fork/exec " + spec.path, report[1]));
    default: return fail(systemError("fork/exec " + spec.path + ": child setup", report[1]));
  }
}

}  // namespace

void markInheritedCloseOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit lim{};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                        : 65536;
  for (int fd = 3; fd < maxFd; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

Result<pid_t> startDetached(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
  // Everything the children use is built before fork: they may only make system calls.
  const std::vector<std::string> envStore = buildEnv(env, false);
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv = execArray(argStore);
  std::vector<char*> envp = execArray(envStore);

  auto report = makePipe();
  if (!report) return fail(report.error());
  struct Msg {
    char kind;  // 'P' process id, 'E' errno of a failed step
    int value;
  };

  const sigset_t saved = blockAllSignals();
  const pid_t child = ::fork();
  if (child == 0) {
    const int rp = report->write.get();
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      Msg m{grandchild > 0 ? 'P' : 'E', grandchild > 0 ? grandchild : errno};
      (void)!::write(rp, &m, sizeof m);
      ::_exit(0);
    }
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    // The program must not hold on to the caller's files, sockets or locks.
    markInheritedCloseOnExec();
    if (::chdir("/") != 0) ::_exit(127);
    resetSignalsForExec();
    ::execve(argv[0], argv.data(), envp.data());
    Msg m{'E', errno};
    (void)!::write(rp, &m, sizeof m);
    ::_exit(127);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (child < 0) return fail(systemError("fork", forkErr));
  report->write.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = 0;
  std::optional<int> execError;
  for (Msg m{};;) {
    ssize_t n = ::read(report->read.get(), &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == 'P') {
      pid = m.value;
    } else {
      execError = m.value;
    }
  }
  if (execError) return fail(systemError(path, *execError));
  if (pid <= 0) return fail(ErrDetachedNotStarted);
  return pid;
}

namespace {

// A child's parent-death signal fires when the thread that forked it ends, not the
// process. Children that must die with the agent are therefore forked by one thread that
// lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed, so a spawn during the statics' destruction still finds it; its
    // thread is joined then, and a spawn after that fails.
    static Spawner* s = new Spawner();
    static ProcessThread forking([] { s->loop(); }, [] { s->stop(); });
    return *s;
  }

  Result<pid_t> spawn(const SpawnSpec& spec) EXCLUDES(mu_) {
    Job job{&spec, fail("not spawned"), false};
    MutexLock lock(mu_);
    if (stopping_) return fail("fork: the process is exiting");
    jobs_.push_back(&job);
    cv_.notify_all();
    // The job's fields are written under mu_ by the spawning thread.
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return job.done; });
    return std::move(job.result);
  }

 private:
  struct Job {
    const SpawnSpec* spec;
    Result<pid_t> result;
    bool done;
  };

  Spawner() = default;

  // Ends once stopped with no job left.
  void loop() EXCLUDES(mu_) {
    for (;;) {
      Job* job = nullptr;
      {
        MutexLock lock(mu_);
        cv_.wait(mu_, [&]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        job = jobs_.front();
        jobs_.pop_front();
      }
      Result<pid_t> r = spawnProcess(*job->spec);
      MutexLock lock(mu_);
      job->result = std::move(r);
      job->done = true;
      cv_.notify_all();
    }
  }

  void stop() {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void reap(pid_t pid, int* status) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status != nullptr) *status = st;
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Writes to a pipe whose reader may be gone without our process receiving SIGPIPE.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, saved;
  ::sigemptyset(&pipeSet);
  ::sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &saved);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !::sigismember(&saved, SIGPIPE)) {
    // Take the SIGPIPE this write raised before unblocking it.
    const timespec zero{0, 0};
    ::sigtimedwait(&pipeSet, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return n;
}

// Go's names for signals, as ProcessState.String prints them.
std::string signalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

// Collects one output stream up to a cap, reading (and dropping) the rest.
struct Sink {
  Fd fd;
  std::string* buf = nullptr;
  size_t cap = 0;
  bool* truncated = nullptr;

  // false once the stream has ended.
  bool drain() {
    char chunk[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        if (detail::appendCapped(*buf, cap, std::string_view(chunk, static_cast<size_t>(n)))) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      fd.reset();
      return false;
    }
  }
};

}  // namespace

namespace {

// A running child of run(): feeds its input, collects its outputs and notices its end.
struct RunExchange {
  pid_t pid;
  const std::string& input;
  Fd stdinWrite;
  std::vector<Sink> sinks;
  Fd pidfd;
  int wakeFd;  // written when the run's context ends
  bool exited = false;
  bool lost = false;  // reaped by someone else: the status is unknown
  int status = 0;
  size_t written = 0;

  void checkExited() {
    if (exited) return;
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      lost = r < 0;
      status = st;
      stdinWrite.reset();  // nobody is left to read it
    }
  }

  // Kills the whole group (helpers the program started hold our pipes too) and reaps.
  void kill() {
    ::kill(-pid, SIGKILL);
    if (!exited) {
      ::kill(pid, SIGKILL);
      reap(pid, nullptr);
    }
  }

  void feedInput() {
    const ssize_t n = writeNoSigpipe(stdinWrite.get(), input.data() + written, input.size() - written);
    if (n > 0) written += static_cast<size_t>(n);
    // A program that stops reading early is not an error (as in Go).
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) stdinWrite.reset();
  }

  // Until the child has exited and closed its outputs, or ctx ends (the child is killed).
  Status pump(const Context& ctx) {
    while (true) {
      const bool outputOpen = std::any_of(sinks.begin(), sinks.end(), [](const Sink& s) { return s.fd.valid(); });
      if (exited && !outputOpen) return ok();

      std::vector<pollfd> fds;
      fds.push_back({wakeFd, POLLIN, 0});
      const bool watchExit = !exited && pidfd.valid();
      if (watchExit) fds.push_back({pidfd.get(), POLLIN, 0});
      const size_t stdinIndex = fds.size();
      if (stdinWrite.valid()) fds.push_back({stdinWrite.get(), POLLOUT, 0});
      const size_t sinkIndex = fds.size();
      for (const auto& s : sinks) fds.push_back({s.fd.get(), POLLIN, 0});  // -1 is ignored

      // Without a pidfd the child's end is noticed by looking now and then.
      const int timeout = (!exited && !pidfd.valid()) ? 20 : -1;
      const int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0 && errno != EINTR) {
        const int e = errno;
        kill();
        return fail(systemError("poll", e));
      }
      if (ctx.isDone()) {
        kill();
        // What the child wrote before it went still counts as its output.
        for (auto& s : sinks) {
          if (s.fd.valid()) s.drain();
        }
        return fail(*ctx.err());
      }
      if (rc <= 0) {
        checkExited();
        continue;
      }
      if (stdinWrite.valid() && fds[stdinIndex].revents != 0) feedInput();
      for (size_t i = 0; i < sinks.size(); i++) {
        if (fds[sinkIndex + i].fd >= 0 && fds[sinkIndex + i].revents != 0) sinks[i].drain();
      }
      if (!watchExit || fds[1].revents != 0) checkExited();
    }
  }
};

}  // namespace

Result<Output> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const Options& opts) {
  auto prepared = detail::prepareRun<SpawnSpec, Fd, Pipe>(
      ctx, program, args, opts, buildEnv(opts.env, opts.clearEnv), [] { return openDevNull(O_RDONLY); },
      [](bool) { return makePipe(); });
  if (!prepared) return fail(prepared.error());
  auto& [spec, pipes] = *prepared;
  if (pipes.stdinWrite.valid()) setNonBlocking(pipes.stdinWrite.get());
  spec.stdinFd = pipes.childStdin.get();
  spec.stdoutFd = pipes.out.write.get();
  spec.stderrFd = pipes.childErr().get();

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(systemError("eventfd", errno));

  auto pid = spawnProcess(spec);
  if (!pid) return fail(pid.error());
  pipes.closeChildEnds();

  Output out;
  RunExchange x{*pid, opts.stdinData, std::move(pipes.stdinWrite), {}, Fd(openPidfd(*pid)), wake.get()};
  x.sinks.push_back(Sink{std::move(pipes.out.read), &out.out, opts.maxOutput, &out.truncated});
  if (pipes.err) x.sinks.push_back(Sink{std::move(pipes.err->read), &out.err, opts.maxOutput, &out.truncated});
  for (auto& s : x.sinks) setNonBlocking(s.fd.get());

  const int wakeFd = wake.get();
  StopCallback onDone(ctx, [wakeFd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });
  if (auto st = x.pump(ctx); !st) {
    if (opts.cutOutput != nullptr) *opts.cutOutput = std::move(out);
    return fail(st.error());
  }

  if (x.lost) return fail(systemError("wait", ECHILD));
  if (WIFEXITED(x.status)) {
    out.exitCode = WEXITSTATUS(x.status);
  } else if (WIFSIGNALED(x.status)) {
    out.exitCode = -1;
    out.signal = WTERMSIG(x.status);
  }
  return out;
}

Error exitError(const Output& out) {
  if (out.signal != 0) return Error("signal: " + signalName(out.signal));
  return Error(fmt::format("exit status {}", out.exitCode));
}

// -----------------------------------------------------------------------------------------

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& opts) {
  auto found = detail::specFor(program, args, buildEnv(opts.env, false), opts.dir);
  if (!found) return fail(found.error());
  SpawnSpec spec(std::move(*found));
  spec.parentDeathSignal = opts.parentDeathSignal;

  auto devNull = openDevNull(O_RDONLY);
  if (!devNull) return fail(devNull.error());
  spec.stdinFd = devNull->get();
  Fd log;
  if (opts.logFile) {
    log.reset(::open(opts.logFile->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!log.valid()) return fail(systemError("open " + *opts.logFile, errno));
    spec.stdoutFd = spec.stderrFd = log.get();
  }
  auto pid = spec.parentDeathSignal != 0 ? Spawner::instance().spawn(spec) : spawnProcess(spec);
  if (!pid) return fail(pid.error());
  return Child(*pid);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { killAndReap(); }

void Child::killAndReap() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  reap(pid_, &st);
  status_ = decodeStatus(st);
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Reaped elsewhere (ECHILD) counts as ended, with an exit code nobody can know.
  status_ = r == pid_ ? decodeStatus(st) : 255;
  return false;
}

Status Child::signal(int sig) {
  if (pid_ <= 0 || !running()) return fail("os: process already finished");
  if (::kill(pid_, sig) != 0) return fail(systemError("signal", errno));
  return {};
}

std::optional<int> Child::wait(Duration timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!running()) return status_;
  // A look without a wait (a supervisor asks each second) needs no descriptor to wait on.
  if (timeout <= Duration::zero()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Fd pidfd(openPidfd(pid_));
  while (running()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int step = static_cast<int>(std::min<int64_t>(left.count(), pidfd.valid() ? 1 << 30 : 10));
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, step);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
  }
  return status_;
}

int Child::terminate(Duration grace) {
  if (!running()) return status_.value_or(-1);
  ::kill(pid_, SIGTERM);
  if (auto code = wait(grace)) return *code;
  killAndReap();
  return status_.value_or(-1);
}

namespace detail {

Result<std::string> resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (auto found = lookPath(program)) return *found;
  return fail(notFound(program));
}

}  // namespace detail

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  // With no PATH at all, use the system's default search path as execvp does.
  const std::string path = env != nullptr ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& dir : text::split(path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace torvane::process
