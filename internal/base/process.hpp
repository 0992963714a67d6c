// Running programs: always with an argument vector, never through a shell. Output is
// bounded, and a context ending kills the child.
#pragma once

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"

namespace torvane {

class Context;

namespace process {

// Go's exec.ErrNotFound, in the chain of run's and spawn's error for a name not in PATH.
inline const Error ErrNotFound{"executable file not found in $PATH"};

struct Output {
  int exitCode = -1;          // -1 when ended by a signal
  int signal = 0;
  std::string out;            // standard output (and error, when combined)
  std::string err;            // standard error when not combined
  bool truncated = false;
  bool success() const { return exitCode == 0; }
};

struct Options {
  // Extra environment entries ("NAME=value") on top of the inherited environment, or the
  // whole environment when `clearEnv`.
  std::vector<std::string> env = {};
  bool clearEnv = false;
  std::string dir = {};         // working folder; empty: inherited
  std::string stdinData = {};   // written to the child's standard input, then closed
  size_t maxOutput = 1 << 20;   // bytes kept of each output; the rest is read and dropped
  bool combineOutput = true;    // standard error into the same buffer as standard output
  // When ctx ends, receives what the child wrote before it was killed (callers that report
  // a cut-off command keep what it had said).
  Output* cutOutput = nullptr;
};

// Runs program (a path, or a name looked up in PATH) with args and waits for it. Fails only
// when it cannot start, or when ctx ends (the child is killed and reaped first). A non-zero
// exit is a result, not a failure; exitError() turns it into Go's "exit status N".
Result<Output> run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const Options& opts = {});
Error exitError(const Output& out);

// A long-running child (e.g. a user-space network engine) that the caller supervises.
class Child {
 public:
  struct SpawnOptions {
    std::vector<std::string> env = {};
    std::string dir = {};
    // Where the child's standard output and error go: inherited, or a file path (appended).
    std::optional<std::string> logFile = {};
    // The child gets this signal when the parent dies, so it never outlives the agent.
    int parentDeathSignal = SIGTERM;
  };

  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                             const SpawnOptions& opts);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // kills (SIGKILL) and reaps a child still running

  pid_t pid() const { return pid_; }
  bool running();
  Status signal(int sig);
  // Waits for the child to end; nullopt when `timeout` passed first. The value is the exit
  // code, or -signal when a signal ended it.
  std::optional<int> wait(Duration timeout);
  // SIGTERM, wait up to grace, then SIGKILL and reap.
  int terminate(Duration grace);

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void killAndReap();
  pid_t pid_ = -1;
  std::optional<int> status_;  // exit code, or -signal, once reaped
#ifdef _WIN32
  // The process, and the job that takes its descendants (and, when asked, kills them all
  // once the agent is gone and the job's last handle closes).
  Child(pid_t pid, void* process, void* job) : pid_(pid), process_(process), job_(job) {}
  void* process_ = nullptr;
  void* job_ = nullptr;
#endif
};

// Starts the program at `path` detached from the caller: in a session of its own, with its
// standard streams on /dev/null and no other descriptor of ours, in the folder "/". A double
// fork leaves it a child of init, so it outlives a short-lived caller. `env` entries
// ("NAME=value") go on top of the inherited environment. Returns its process id once it
// has been exec'd, or why it could not be.
Result<pid_t> startDetached(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {});
// In the chain of startDetached's error when the intermediate child could not report the id.
inline const Error ErrDetachedNotStarted{"the detached process did not start"};

// For a child between fork and exec: marks every descriptor above 2 close-on-exec, so that
// nothing but the standard streams reaches the program, whatever other code forgot to mark.
// Makes only system calls, so it is safe in a child forked from a threaded process.
void markInheritedCloseOnExec();

// The absolute path of `name` in PATH, or nullopt. A name with a slash is checked as given.
// Relative PATH entries (including empty ones, which mean ".") are skipped, so a program is
// never picked up from the working folder by accident.
std::optional<std::string> lookPath(const std::string& name);

}  // namespace process
}  // namespace torvane
