#include "internal/platform/namedmutex.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";

// File name of a mutex name: letters, digits, '-', '_' and '.' stay, every other byte becomes
// %XX, so no name can leave the folder or collide with another.
std::string lockFileName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (name.starts_with(kGlobalPrefix)) name.remove_prefix(kGlobalPrefix.size());
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + ".lock";
}

// Whether this process can create dir (or use it, when it is there): it can write in the
// nearest folder of dir's that exists.
bool userCanCreateIn(std::string dir) {
  while (!files::exists(dir) && dir != "/" && dir != ".") dir = files::dirName(dir);
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string namedMutexDir() {
  const char* pd = std::getenv("PROGRAMDATA");
  const bool explicitRoot = pd != nullptr && *pd != '\0';
  const bool root = ::geteuid() == 0;
  if (!explicitRoot && root) return "/run/torvane";
  const std::string dataLocks = agentDataPath(kLocksFolder);
  if (root) return dataLocks;
  // An ordinary user can create neither the machine's program-data folder nor a lock in the
  // root agent's, which PROGRAMDATA names to reach a test's or the demo's agent: their own
  // runtime folder (per user, cleared at log-out) holds a desktop program's lock then. A
  // program-data folder the user can write (an agent run as that user) keeps its locks, so
  // that agents on different folders never meet.
  if (explicitRoot && userCanCreateIn(dataLocks)) return dataLocks;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return files::joinPath(runtime, "torvane");
  return dataLocks;
}

Result<NamedMutex> createNamedMutex(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(Error("invalid argument"));
  std::string dir = namedMutexDir();
  if (auto st = files::mkdirAll(dir, 0755); !st) return fail(st.error());
  std::string path = files::joinPath(dir, lockFileName(name));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError(errno, "open {}", path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return NamedMutex{SysHandle::fromNative(fd), true};
    int err = errno;
    ::close(fd);
    return fail(osError(err, "lock {}", path));
  }
  return NamedMutex{SysHandle::fromNative(fd), false};
}

void releaseNamedMutex(SysHandle handle) {
  if (!handle.valid()) return;
  const int fd = static_cast<int>(handle.native());
  (void)::flock(fd, LOCK_UN);
  (void)::close(fd);
}

}  // namespace torvane::platform
