// For tests of files the machine shares (the system trust store): runs a function in a forked
// child with a mount namespace of its own, in which temporary folders are bound over the
// shared ones, so the machine's own files are never read or written. The caller must be root.
// The child is killed when it has not finished by the deadline.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/asuser_testing.hpp"

namespace torvane::platform::testing {

// Exit codes the child reports for itself; the function's own codes should be below 100.
inline constexpr int kMountNamespaceFailed = 122;
inline constexpr int kMountNamespaceKilled = 123;

// binds: (temporary folder, shared folder it stands in for).
inline int runWithPrivateMounts(const std::vector<std::pair<std::string, std::string>>& binds,
                                const std::function<int()>& fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kMountNamespaceFailed);
    }
    for (const auto& [from, to] : binds) {
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kMountNamespaceFailed);
    }
    ::_exit(fn());
  }
  return waitChildFor(child, limit, kMountNamespaceKilled);
}

}  // namespace torvane::platform::testing
