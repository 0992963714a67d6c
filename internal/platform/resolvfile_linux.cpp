#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fd.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/resolvfile.hpp"
#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform::resolvfile {

namespace {

// A resolver file is a few lines; anything much larger is not one.
constexpr size_t kMaxSize = 1 << 20;

// Beside the target, so that every rename stays in one folder (and one file system).
std::string stagingPath(const std::string& path, std::string_view what) { return path + ".torvane-" + std::string(what); }

// A rename onto a mount point fails with EBUSY whatever is retried; so does unlinking one.
bool boundOver(int err) { return err == EBUSY; }

// mountinfo writes space, tab, newline and backslash in octal.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct MountEntry {
  std::string device;  // major:minor
  std::string root;    // the mounted path within its file system
  std::string point;
};

std::vector<MountEntry> mounts() {
  std::vector<MountEntry> out;
  auto data = files::readFile("/proc/self/mountinfo", 16u << 20);
  if (!data) return out;
  for (const auto& line : text::split(*data, "\n")) {
    auto f = text::fields(line);
    if (f.size() < 5) continue;
    out.push_back({f[2], unescapeMountField(f[3]), unescapeMountField(f[4])});
  }
  return out;
}

Status writeInPlace(const std::string& path, std::string_view content, bool followLinks = false) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return fail(osError(errno, "open {}", path));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno, "write {}", path));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(osError(errno, "sync {}", path));
  return ok();
}

Result<std::optional<std::string>> linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) {
    if (errno == EINVAL) return std::optional<std::string>{};
    return fail(osError(errno, "read link {}", path));
  }
  return std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

std::string keepFolder(const std::string& path) {
  const std::string beside = files::dirName(path);
  const auto all = mounts();
  // The last mount on a point is the one in effect.
  const MountEntry* bound = nullptr;
  const MountEntry* root = nullptr;
  for (const auto& m : all) {
    if (m.point == path) bound = &m;
    if (m.point == "/") root = &m;
  }
  if (bound == nullptr || root == nullptr || root->root != "/" || bound->device != root->device) return beside;
  const std::string source = files::dirName(bound->root);
  if (source.empty() || source == beside || !files::isDir(source)) return beside;
  return source;
}

Result<std::optional<std::string>> read(const std::string& path) {
  auto data = files::readFile(path, kMaxSize);
  if (!data) {
    if (errors::is(data.error(), ErrNotExist)) return std::optional<std::string>{};
    return fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Result<bool> present(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(osError(errno, "stat {}", path));
}

Status keep(const std::string& path, const std::string& previous) {
  const std::string staged = stagingPath(previous, "new");
  (void)::unlink(staged.c_str());
  // A second name for what stands there keeps a link a link and a file's owner and mode.
  if (::link(path.c_str(), staged.c_str()) != 0) {
    const int e = errno;
    if (e == ENOENT) return fail(osError(e, "keep {}", path));
    // Bound over from another file system, or links not allowed: copy it.
    auto target = linkTarget(path);
    if (!target) return fail(target.error());
    if (*target) {
      if (::symlink((*target)->c_str(), staged.c_str()) != 0) return fail(osError(errno, "keep {}", path));
    } else {
      auto data = files::readFile(path, kMaxSize);
      if (!data) return fail(wrap("keep " + path, data.error()));
      if (auto st = files::writeAtomic(staged, *data, {.mode = 0644}); !st) return fail(wrap("keep " + path, st.error()));
    }
  }
  if (::rename(staged.c_str(), previous.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(staged.c_str());
    return fail(osError(e, "keep {} as {}", path, previous));
  }
  return ok();
}

Status replace(const std::string& path, std::string_view content) {
  // Nothing to stage beside a file bound over from elsewhere: it can only be written in place.
  if (keepFolder(path) != files::dirName(path)) return writeInPlace(path, content);
  const std::string staged = stagingPath(path, "new");
  if (auto st = files::writeAtomic(staged, content, {.mode = 0644}); !st) return fail(wrap("write " + path, st.error()));
  if (::rename(staged.c_str(), path.c_str()) == 0) return ok();
  const int e = errno;
  (void)::unlink(staged.c_str());
  if (!boundOver(e)) return fail(osError(e, "replace {}", path));
  return writeInPlace(path, content);
}

Status restore(const std::string& path, const std::string& previous) {
  if (::rename(previous.c_str(), path.c_str()) == 0) return ok();
  const int e = errno;
  if (!boundOver(e)) return fail(osError(e, "restore {} from {}", path, previous));
  auto data = files::readFile(previous, kMaxSize);
  if (!data) return fail(wrap("restore " + path, data.error()));
  if (auto st = writeInPlace(path, *data); !st) return st;
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, "remove {}", previous));
  return ok();
}

Status rewrite(const std::string& path, std::string_view content) { return writeInPlace(path, content, true); }

Status remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
  const int e = errno;
  if (!boundOver(e)) return fail(osError(e, "remove {}", path));
  return writeInPlace(path, "");
}

}  // namespace torvane::platform::resolvfile
