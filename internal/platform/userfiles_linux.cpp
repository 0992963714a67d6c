#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/fd.hpp"
#include "internal/base/files_at.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/fsuser_linux.hpp"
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

// Opens the folder that holds the last part of rel, creating missing folders when asked. Runs
// with the user's rights alone (see UserFileRights), so that whatever it makes is the user's
// from the start: nothing is ever given to the user afterwards by its name, which the user
// could by then have pointed at a file of someone else's.
Status openParent(const UserAccount& user, const std::vector<std::string>& parts, bool create, Fd& dir) {
  dir.reset(::open(user.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(osError(errno, "open {}", user.home));
  if (auto st = checkOwner(dir.get(), user, user.home); !st) return st;
  std::string where = user.home;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    where += "/" + parts[i];
    auto next = files::openFolderAt(dir.get(), parts[i], where, create);
    if (!next) return fail(next.error());
    dir = std::move(*next);
    if (auto st = checkOwner(dir.get(), user, where); !st) return st;
  }
  return ok();
}

// Takes on the user's rights for the calling thread; nothing below the home folder is touched
// with more.
Status actAs(const UserAccount& user, UserFileRights& rights) {
  if (user.home.empty() || user.home[0] != '/') return failf("user {}: no home folder", user.name);
  return rights.assume(user);
}

class SystemUserFiles final : public UserFiles {
 public:
  Status write(const UserAccount& user, std::string_view relPath, std::string_view data, unsigned mode) override {
    auto parts = splitUserFilePath(relPath);
    if (!parts) return fail(parts.error());
    UserFileRights rights;
    if (auto st = actAs(user, rights); !st) return st;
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
    // A caller without root's privilege acting for someone else cannot make the file theirs.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return failed(osError(errno, "stat {}", path));
    if (st.st_uid != user.uid) {
      return failed(Error(fmt::format("create {}: it would belong to uid {}, not to user {}", path, st.st_uid, user.name)));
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
    UserFileRights rights;
    if (auto st = actAs(user, rights); !st) return st;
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
