// For tests that need a peer of another user: runs a function in a forked child that has
// dropped to the given uid, gid and supplementary groups, and returns its exit code. The
// caller must be root. The child is killed when it has not finished by the deadline.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

}  // namespace torvane::platform::testing
