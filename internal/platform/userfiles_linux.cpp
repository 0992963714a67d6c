#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/syserror_linux.hpp"
#include "internal/platform/userfiles.hpp"
#include "internal/platform/userfiles_path.hpp"

namespace torvane::platform {
namespace {

// Folders the walk passes through must be the user's own (or root's): a folder someone else
// controls could be swapped for another while we work in it.
Status checkOwner(int fd, const UserAccount& user, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(osError(errno, "stat {}", what));
  if (st.st_uid != user.uid && st.st_uid != 0) {
    return failf("{}: owned by uid {}, not by user {}", what, st.st_uid, user.name);
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return failf("{}: writable by every user", what);
  }
  return ok();
}

bool actingForOther(const UserAccount& user) { return ::geteuid() != user.uid; }

// Opens the folder that holds the last part of rel, creating missing folders when asked.
Status openParent(const UserAccount& user, const std::vector<std::string>& parts, bool create, Fd& dir) {
  if (user.home.empty() || user.home[0] != '/') return failf("user {}: no home folder", user.name);
  dir.reset(::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(osError(errno, "open {}", user.home));
  if (auto st = checkOwner(dir.get(), user, user.home); !st) return st;
  std::string where = user.home;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i];
    where += "/" + name;
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(osError(errno, "create {}", where));
      }
      if (actingForOther(user) &&
          ::fchownat(dir.get(), name.c_str(), user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(osError(errno, "give {} to {}", where, user.name));
      }
      fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fail(osError(errno, "open {}", where));
    dir.reset(fd);
    if (auto st = checkOwner(dir.get(), user, where); !st) return st;
  }
  return ok();
}

class SystemUserFiles final : public UserFiles {
 public:
  Status write(const UserAccount& user, std::string_view relPath, std::string_view data, unsigned mode) override {
    auto parts = splitUserFilePath(relPath);
    if (!parts) return fail(parts.error());
    Fd dir;
    if (auto st = openParent(user, *parts, true, dir); !st) return st;
    const std::string& name = parts->back();
    std::string path = user.home + "/" + std::string(relPath);
    std::string tmp = fmt::format(".{}.{:08x}.tmp", name, std::random_device{}());

    Fd file(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (file.get() < 0) return fail(osError(errno, "create {}", path));
    auto failed = [&](Error e) {
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return fail(std::move(e));
    };
    if (actingForOther(user) && ::fchown(file.get(), user.uid, user.gid) != 0) {
      return failed(osError(errno, "give {} to {}", path, user.name));
    }
    if (::fchmod(file.get(), mode & 0777) != 0) return failed(osError(errno, "chmod {}", path));
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(file.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(osError(errno, "write {}", path));
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (::fsync(file.get()) != 0) return failed(osError(errno, "sync {}", path));
    file.reset();
    // Renaming replaces whatever has the name, a symbolic link included, without following it.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
      return failed(osError(errno, "replace {}", path));
    }
    ::fsync(dir.get());
    return ok();
  }

  Status remove(const UserAccount& user, std::string_view relPath) override {
    auto parts = splitUserFilePath(relPath);
    if (!parts) return fail(parts.error());
    Fd dir;
    if (auto st = openParent(user, *parts, false, dir); !st) return st;
    std::string path = user.home + "/" + std::string(relPath);
    if (::unlinkat(dir.get(), parts->back().c_str(), 0) != 0) return fail(osError(errno, "remove {}", path));
    return ok();
  }
};

}  // namespace

std::shared_ptr<UserFiles> systemUserFiles() { return std::make_shared<SystemUserFiles>(); }

}  // namespace torvane::platform
