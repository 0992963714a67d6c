#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/files_at.hpp"
#include "internal/base/files_rename.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvane::files {

namespace {

std::string randomSuffix() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    // Uniqueness is what matters here (O_EXCL guards against clashes), not secrecy.
    static std::atomic<uint64_t> counter{0};
    v = static_cast<uint64_t>(::getpid()) << 32 ^ counter.fetch_add(1) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format("{:012x}", v & 0xFFFFFFFFFFFFull);
}

Status writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool transientRenameError(int e) { return e == EBUSY || e == ETXTBSY || e == EAGAIN || e == EINTR; }

Status syncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open " + dir, errno));
  // Some filesystems cannot sync a folder; there is nothing more to do on them.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(systemError("sync " + dir, errno));
  return {};
}

Status removeAllAt(int parentFd, const std::string& name, const std::string& display) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(systemError("unlinkat " + display, errno));
  // A folder: empty it, then remove it. New entries may appear meanwhile; try a few rounds.
  for (int round = 0; round < 3; round++) {
    Fd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return {};
      return fail(systemError("open " + display, errno));
    }
    auto names = folderEntriesAt(fd.get(), display);
    if (!names) return fail(names.error());
    for (const auto& entry : *names) {
      if (auto st = removeAllAt(fd.get(), entry, display + "/" + entry); !st) return st;
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY) return fail(systemError("unlinkat " + display, errno));
  }
  return fail(systemError("unlinkat " + display, ENOTEMPTY));
}

Result<std::string> readAll(const Fd& fd, const std::string& path, size_t maxBytes) {
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read " + path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return failf("{}: file is larger than {} bytes", path, maxBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Why an open that neither follows nor waits was refused, in words a user can act on.
Error refusedOpen(int err, const std::string& display) {
  if (err == ELOOP) return Error(fmt::format("open {}: is a symbolic link, which is not followed", display));
  if (err == EWOULDBLOCK) return Error(fmt::format("open {}: another program holds a lease on it", display));
  return systemError("open " + display, err);
}

}  // namespace

Status writeAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  const std::string dir = dirName(path);
  const std::string base = baseName(path);
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; attempt++) {
    tmp = joinPath(dir, "." + base + ".tmp-" + randomSuffix());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode & 07777));
    if (fd.get() < 0 && errno != EEXIST) return fail(systemError("create temporary file for " + path, errno));
  }
  if (fd.get() < 0) return fail(systemError("create temporary file for " + path, EEXIST));

  auto discard = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };
  // The umask must not widen or narrow what the caller asked for.
  if (::fchmod(fd.get(), opts.mode & 07777) != 0) return discard(systemError("chmod " + tmp, errno));
  if (auto st = writeAll(fd.get(), data, "write " + tmp); !st) return discard(st.error());
  if (opts.sync && ::fsync(fd.get()) != 0) return discard(systemError("sync " + tmp, errno));
  if (::close(fd.release()) != 0) return discard(systemError("close " + tmp, errno));

  if (auto st = renameRetrying(tmp, path, opts, transientRenameError); !st) return discard(st.error());
  if (opts.sync) return syncFolder(dir);
  return {};
}


Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open " + path, errno));
  return readAll(fd, path, maxBytes);
}

Result<Fd> openRegularAt(int dirFd, const std::string& name, const std::string& display, int flags, mode_t mode) {
  Fd fd(::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(refusedOpen(errno, display));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("stat " + display, errno));
  if (!S_ISREG(st.st_mode)) return failf("open {}: not a regular file", display);
  return fd;
}

Result<std::string> readRegularFileAt(int dirFd, const std::string& name, const std::string& display,
                                      size_t maxBytes) {
  auto fd = openRegularAt(dirFd, name, display, O_RDONLY);
  if (!fd) return fail(fd.error());
  return readAll(*fd, display, maxBytes);
}

Result<Fd> openFolderAt(int dirFd, const std::string& name, const std::string& display, bool create) {
  for (bool made = false;; made = true) {
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int err = errno;
    if (err == ENOENT && create && !made) {
      // Someone else may make it meanwhile.
      if (::mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(systemError("mkdir " + display, errno));
      }
      continue;
    }
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(refusedOpen(ELOOP, display));
      if (!S_ISDIR(st.st_mode)) return failf("open {}: not a folder", display);
    }
    return fail(systemError("open " + display, err));
  }
}

Result<std::vector<std::string>> folderEntriesAt(int dirFd, const std::string& display) {
  // readdir consumes the descriptor it is given: a copy of the caller's.
  const int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return fail(systemError("open " + display, errno));
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    ::close(dupFd);
    return fail(systemError("open " + display, errno));
  }
  // The copy shares the caller's position: start from the top whatever was read before.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view entry = ent->d_name;
    if (entry != "." && entry != "..") names.emplace_back(entry);
  }
  ::closedir(dir);
  return names;
}

bool isFolderAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Status writeAtomicAt(int dirFd, const std::string& name, const std::string& display, std::string_view data,
                     const WriteOptions& opts) {
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; attempt++) {
    tmp = "." + name + ".tmp-" + randomSuffix();
    fd.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode & 07777));
    if (fd.get() < 0 && errno != EEXIST) return fail(systemError("create temporary file for " + display, errno));
  }
  if (fd.get() < 0) return fail(systemError("create temporary file for " + display, EEXIST));

  auto discard = [&](Error err) {
    fd.reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(std::move(err));
  };
  if (::fchmod(fd.get(), opts.mode & 07777) != 0) return discard(systemError("chmod " + display, errno));
  if (auto st = writeAll(fd.get(), data, "write " + display); !st) return discard(st.error());
  if (opts.sync && ::fsync(fd.get()) != 0) return discard(systemError("sync " + display, errno));
  if (::close(fd.release()) != 0) return discard(systemError("close " + display, errno));
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    return discard(systemError(fmt::format("rename {} over {}", tmp, display), errno));
  }
  if (opts.sync && ::fsync(dirFd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(systemError("sync the folder of " + display, errno));
  }
  return {};
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir " + path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  if (j > 1) {
    if (auto parent = mkdirAll(path.substr(0, j - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir " + path, e));
  }
  return {};
}

Status ensureOwnerOnlyDir(const std::string& path) {
  if (auto st = mkdirAll(path, 0700); !st) return st;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(systemError("stat " + path, errno));
  if ((st.st_mode & 077) == 0) return {};
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) return failf("folder {} is open to other users", path);
  // A folder made just now got the umask's share; an older one may have been widened.
  if (::chmod(path.c_str(), 0700) != 0) return fail(systemError("chmod " + path, errno));
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<OwnerOnlyFile> OwnerOnlyFile::create(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(systemError("open " + path, errno));
  // O_CREAT's mode only applies to a new file; an old one keeps whatever it had.
  if (::fchmod(fd.get(), 0600) != 0) return fail(systemError("open " + path, errno));
  return OwnerOnlyFile(std::move(fd), path);
}

Status OwnerOnlyFile::write(std::string_view data) {
  if (!fd_.valid()) return fail(systemError("write " + path_, EBADF));
  return writeAll(fd_.get(), data, "write " + path_);
}

Status OwnerOnlyFile::close() {
  if (!fd_.valid()) return fail(systemError("close " + path_, EBADF));
  const int fd = fd_.release();
  if (::close(fd) != 0) return fail(systemError("close " + path_, errno));
  return {};
}

Status remove(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(systemError("remove " + path, errno));
  }
  const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0 && errno != ENOENT) return fail(systemError("remove " + path, errno));
  return {};
}

Status removeAll(const std::string& path) {
  const std::string last = baseName(path);
  if (path.empty() || last == "." || last == "..") return fail(systemError("removeAll " + path, EINVAL));
  return removeAllAt(AT_FDCWD, path, path);
}

TempDir::TempDir(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string root = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string templ = joinPath(root, std::string(prefix) + "-XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) {
    // Without a scratch folder there is nothing sensible to hand back.
    fmt::print(stderr, "{}\n", systemError("mkdtemp " + templ, errno).message());
    std::abort();
  }
  path_ = std::move(templ);
}

TempDir::~TempDir() {
  // A destructor has no one to report to; anything left stays in the temporary folder.
  if (!path_.empty()) (void)removeAll(path_);
}

}  // namespace torvane::files
