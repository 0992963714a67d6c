// For tests that need a peer of another user: runs a function in a forked child that has
// dropped to the given uid, gid and supplementary groups, and returns its exit code. The
// caller must be root. The child is killed when it has not finished by the deadline.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace torvane::platform::testing {

// Exit codes the child reports for itself; the function's own codes should be below 100.
inline constexpr int kAsUserDropFailed = 120;
inline constexpr int kAsUserKilled = 121;

// The exit code of a forked test child, or killedCode when it ended otherwise or had to be
// killed at the deadline.
inline int waitChildFor(pid_t child, std::chrono::seconds limit, int killedCode) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : killedCode;
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      return killedCode;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline int runAsUser(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups, const std::function<int()>& fn,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<gid_t> g(groups.begin(), groups.end());
    if (::setgroups(g.size(), g.data()) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(kAsUserDropFailed);
    }
    ::_exit(fn());
  }
  return waitChildFor(child, limit, kAsUserKilled);
}

// A program of a user's that, until stopped, locks a new lock file, puts it in place of
// `lock` and only then lets go of the one before, each `period`: whoever waited for a lock it
// let go of finds that lock replaced, and has to start again. The child is stopped when this
// is dropped, and ends by itself when its parent does.
class LockRotation {
 public:
  LockRotation(const std::string& lock, uint32_t uid, uint32_t gid, std::chrono::milliseconds period)
      : lock_(lock) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Only system calls on names made beforehand: the child of a process with threads may
    // not allocate.
    const std::string next = lock + "-next";
    const timespec pause{static_cast<time_t>(period.count() / 1000), static_cast<long>(period.count() % 1000) * 1000000};
    child_ = ::fork();
    if (child_ != 0) {
      ::close(stop[0]);
      if (child_ < 0) {
        ::close(stop[1]);
      } else {
        stop_ = stop[1];
      }
      return;
    }
    ::close(stop[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(kAsUserDropFailed);
    }
    int held = -1;
    for (int round = 0; round < 1000; ++round) {
      const int fd = ::open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::rename(next.c_str(), lock_.c_str()) != 0) ::_exit(2);
      if (held >= 0) ::close(held);
      held = fd;
      char c;
      if (::read(stop[0], &c, 1) == 0) ::_exit(0);
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(1);
  }
  ~LockRotation() { (void)stop(); }
  LockRotation(const LockRotation&) = delete;
  LockRotation& operator=(const LockRotation&) = delete;

  bool started() const { return child_ > 0; }
  // The lock is held by another process than this one (the rotation's, once it has begun).
  bool held() const {
    const int probe = ::open(lock_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return false;
    const bool refused = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(probe);
    return refused;
  }
  // Ends the rotation: the child's exit code, 0 when it rotated until then (and at once after a
  // first stop).
  int stop(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (child_ <= 0) return 0;
    ::close(stop_);
    const int code = waitChildFor(child_, limit, kAsUserKilled);
    child_ = -1;
    return code;
  }

 private:
  std::string lock_;
  pid_t child_ = -1;
  int stop_ = -1;
};

}  // namespace torvane::platform::testing
