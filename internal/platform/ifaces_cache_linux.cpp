#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "internal/base/fd.hpp"
#include "internal/base/mutex.hpp"
#include "internal/platform/ifaces.hpp"

namespace torvane::platform {

namespace {

// The network namespace of the calling thread (its inode), 0 when it cannot be told.
ino_t threadNetNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// A change counts from the kernel's announcement of it; a new IPv6 address is announced
// from a work item a moment after it shows in the list, so a reading in between still
// returns the list without it, as a reading made just before the change would.
class InterfaceCache {
  // Receives per call at most: each holds one or more announcements, and a change of a
  // handful of addresses makes a few dozen.
  static constexpr int kMaxDrainReads = 256;

 public:
  Result<std::vector<NetInterface>> read() EXCLUDES(mu_) {
    const ino_t ns = threadNetNamespace();
    uint64_t gen = 0;
    {
      MutexLock lock(mu_);
      if (ns != 0 && subscribedLocked(ns)) {
        if (changedLocked()) {
          ++gen_;
          last_.reset();
        }
        if (last_) return *last_;
      }
      gen = gen_;
    }
    auto list = interfaceReadingHook();
    MutexLock lock(mu_);
    // A change announced while this reading ran may not be in it: keep it only when none
    // came (a change that lands later is drained by the next call).
    if (list && ns != 0 && ns == ns_ && sock_.valid() && !changedLocked() && gen == gen_) {
      last_ = *list;
    } else {
      ++gen_;
      last_.reset();
    }
    return list;
  }

 private:
  // Subscribes in the caller's namespace on first use; false when the caller is elsewhere
  // or the subscription cannot be made.
  bool subscribedLocked(ino_t ns) REQUIRES(mu_) {
    if (sock_.valid()) return ns == ns_;
    Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!s.valid()) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
    sock_ = std::move(s);
    ns_ = ns;
    last_.reset();
    return true;
  }

  // Drains the announcements; any of them, or a lost one (a full queue), means a change.
  // A burst longer than the bound also counts as a change; the next call drains the rest.
  bool changedLocked() REQUIRES(mu_) {
    bool changed = false;
    char buf[8192];
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
      const ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
      // ENOBUFS: announcements were dropped; anything else: read anew from now on.
      if (n < 0 && errno == ENOBUFS) return true;
      sock_ = Fd();
      last_.reset();
      return true;
    }
    return true;
  }

  Mutex mu_;
  Fd sock_ GUARDED_BY(mu_);
  ino_t ns_ GUARDED_BY(mu_) = 0;
  uint64_t gen_ GUARDED_BY(mu_) = 0;  // counts announced changes
  std::optional<std::vector<NetInterface>> last_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::vector<NetInterface>> netInterfacesCached() {
  static InterfaceCache cache;
  return cache.read();
}

}  // namespace torvane::platform
