#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/exectrust.hpp"
#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform {
namespace {

Status checkOwnedByRoot(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) return failf("{}: owned by uid {}, not by root", path, st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failf("{}: writable by group or others (mode {:04o})", path, st.st_mode & 07777);
  }
  return ok();
}

}  // namespace

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(osError(errno, "read {}", "/proc/self/exe"));
  if (static_cast<size_t>(n) >= buf.size()) return fail("executable path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Status checkTrustedExecutable(const std::string& path) {
  struct stat st {};
  // The file itself, not a link to it: a link could point anywhere later.
  if (::lstat(path.c_str(), &st) != 0) return fail(osError(errno, "stat {}", path));
  if (!S_ISREG(st.st_mode)) return failf("{}: not a regular file", path);
  if (auto s = checkOwnedByRoot(path, st); !s) return s;
  std::string dir = files::dirName(path);
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return fail(osError(errno, "stat {}", dir));
  return checkOwnedByRoot(dir, dst);
}

}  // namespace torvane::platform
