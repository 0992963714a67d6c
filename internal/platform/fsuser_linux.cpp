#include "internal/platform/fsuser_linux.hpp"

#include <cerrno>

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform {
namespace {

// The C library changes the groups of every thread of the process; the system call alone
// changes the calling thread's.
int setThreadGroups(const std::vector<gid_t>& groups) {
#ifdef SYS_setgroups32
  return static_cast<int>(::syscall(SYS_setgroups32, groups.size(), groups.data()));
#else
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
#endif
}

// setfsuid and setfsgid answer with the id in force before the call, not with success; an
// invalid id changes nothing and so reads the current one.
uid_t fsuidNow() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t fsgidNow() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

Status UserFileRights::assume(const UserAccount& user) {
  if (assumed_ || ::geteuid() != 0 || user.uid == 0) return ok();
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return fail(osError(errno, "act as user {}: read groups", user.name));
  groups_.resize(static_cast<size_t>(n));
  if (n > 0 && ::getgroups(n, groups_.data()) < 0) return fail(osError(errno, "act as user {}: read groups", user.name));
  uid_ = fsuidNow();
  gid_ = fsgidNow();
  if (setThreadGroups({}) != 0) return fail(osError(errno, "act as user {}: drop groups", user.name));
  assumed_ = true;  // from here on the destructor puts everything back
  ::setfsgid(user.gid);
  if (fsgidNow() != user.gid) return failf("act as user {}: group {} refused", user.name, user.gid);
  ::setfsuid(user.uid);
  if (fsuidNow() != user.uid) return failf("act as user {}: user {} refused", user.name, user.uid);
  return ok();
}

UserFileRights::~UserFileRights() {
  if (!assumed_) return;
  ::setfsuid(uid_);
  ::setfsgid(gid_);
  (void)setThreadGroups(groups_);
}

}  // namespace torvane::platform
