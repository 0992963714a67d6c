#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/platform/syserror_linux.hpp"
#include "internal/platform/readonly.hpp"

namespace torvane::platform {
namespace {

// The file system has no attribute flags at all (tmpfs, some network file systems).
bool flagsUnsupported(int err) { return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

struct Opened {
  int fd = -1;
  struct stat st {};
};

// Opens a regular file without following a symbolic link; fd stays -1 for anything else.
Result<Opened> openRegular(const std::string& path) {
  Opened o;
  if (::lstat(path.c_str(), &o.st) != 0) return fail(systemError(path, errno));
  if (!S_ISREG(o.st.st_mode)) return o;
  o.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (o.fd < 0) return fail(systemError(path, errno));
  if (::fstat(o.fd, &o.st) != 0) {
    int err = errno;
    ::close(o.fd);
    return fail(systemError(path, err));
  }
  return o;
}

class SystemReadOnlyMarker final : public ReadOnlyMarker {
 public:
  Status mark(const std::string& path) override {
    auto o = openRegular(path);
    if (!o) return fail(o.error());
    if (o->fd < 0) return failf("{}: not a regular file", path);
    Fd fd(o->fd);
    int flags = 0;
    bool haveFlags = ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0;
    int flagsErr = haveFlags ? 0 : errno;
    if (!haveFlags && !flagsUnsupported(flagsErr)) {
      return fail(osError(flagsErr, "read flags of {}", path));
    }
    // An immutable file is marked already, and its mode can no longer change.
    if (haveFlags && (flags & FS_IMMUTABLE_FL) != 0) return ok();
    if (::fchmod(fd.get(), o->st.st_mode & 07555) != 0) {
      return fail(osError(errno, "clear write bits of {}", path));
    }
    if (!haveFlags) return ok();
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
      int err = errno;
      // Without root's privilege the write bits already hold (and the flag is root's only).
      if (flagsUnsupported(err) || ::geteuid() != 0) return ok();
      return fail(osError(err, "set immutable flag of {}", path));
    }
    return ok();
  }

  Status clear(const std::string& path) override {
    auto o = openRegular(path);
    if (!o) return fail(o.error());
    if (o->fd < 0) return ok();
    Fd fd(o->fd);
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
      flags &= ~FS_IMMUTABLE_FL;
      if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
        return fail(osError(errno, "clear immutable flag of {}", path));
      }
    }
    if ((o->st.st_mode & S_IWUSR) == 0 && ::fchmod(fd.get(), (o->st.st_mode & 07777) | S_IWUSR) != 0) {
      return fail(osError(errno, "restore write bit of {}", path));
    }
    return ok();
  }

  Result<bool> isMarked(const std::string& path) override {
    auto o = openRegular(path);
    if (!o) return fail(o.error());
    if (o->fd < 0) return false;
    Fd fd(o->fd);
    if ((o->st.st_mode & S_IWUSR) == 0) return true;
    int flags = 0;
    return ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
  }
};

}  // namespace

std::shared_ptr<ReadOnlyMarker> systemReadOnlyMarker() { return std::make_shared<SystemReadOnlyMarker>(); }

}  // namespace torvane::platform
