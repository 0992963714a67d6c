// For tests of this machine's firewall layers against the real nft: runs a function in a
// forked child with a network namespace of its own, so that the rules it makes meet nothing
// of the machine's and go with the namespace. The caller must be root. The child is killed
// when it has not finished by the deadline.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "internal/platform/asuser_testing.hpp"

namespace torvane::platform::testing {

// Exit codes the child reports for itself; the function's own codes should be below 100.
inline constexpr int kNetworkNamespaceFailed = 124;
inline constexpr int kNetworkNamespaceKilled = 125;

inline int runInNetworkNamespace(const std::function<int()>& fn, std::chrono::seconds limit = std::chrono::seconds(60)) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNetworkNamespaceFailed);
    ::_exit(fn());
  }
  return waitChildFor(child, limit, kNetworkNamespaceKilled);
}

}  // namespace torvane::platform::testing
