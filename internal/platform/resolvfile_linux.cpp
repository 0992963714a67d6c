#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <utility>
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
// One into a file bound from the top of another mount fails with EXDEV: the copy staged
// beside that mount's folder lies on another file system.
bool boundOver(int err) { return err == EBUSY || err == EXDEV; }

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

Status writeAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno, "write {}", path));
    }
    done += static_cast<size_t>(n);
  }
  return ok();
}

// What a write puts into a file: text at hand, or what another file holds, copied piece by
// piece. A kept file is copied so, never read whole: it is whatever stood there, of any size.
// The file is opened first, so that one that cannot be read fails before anything is written.
class Payload {
 public:
  Payload(std::string_view text) : text_(text) {}  // NOLINT: text converts implicitly
  Payload(const char* text) : text_(text) {}       // NOLINT
  static Result<Payload> copyOf(const std::string& path) {
    Payload p{std::string_view{}};
    p.from_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!p.from_.valid()) return fail(osError(errno, "open {}", path));
    p.fromPath_ = path;
    return p;
  }
  // What an open file holds; `name` says which in errors.
  static Payload copyOf(Fd from, std::string name) {
    Payload p{std::string_view{}};
    p.from_ = std::move(from);
    p.fromPath_ = std::move(name);
    return p;
  }

  // May be written more than once (a bound file and its binding): each copy starts at the
  // beginning.
  Status writeTo(int fd, const std::string& path) const {
    if (!from_.valid()) return writeAll(fd, text_, path);
    char buf[64 * 1024];
    off_t at = 0;
    while (true) {
      const ssize_t n = ::pread(from_.get(), buf, sizeof buf, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osError(errno, "read {}", fromPath_));
      }
      if (n == 0) return ok();
      if (auto st = writeAll(fd, std::string_view(buf, static_cast<size_t>(n)), path); !st) return st;
      at += n;
    }
  }

 private:
  std::string_view text_;
  Fd from_;
  std::string fromPath_;
};

Status writeInPlace(const std::string& path, const Payload& content, bool followLinks = false) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return fail(osError(errno, "open {}", path));
  if (auto st = content.writeTo(fd.get(), path); !st) return st;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(osError(errno, "sync {}", path));
  return ok();
}

// A new regular file (mode 0644) at path, which is removed again on failure.
Status writeNew(const std::string& path, const Payload& content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return fail(osError(errno, "create {}", path));
  auto discard = [&](Error e) -> Status {
    (void)::unlink(path.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd.get(), 0644) != 0) return discard(osError(errno, "chmod {}", path));
  if (auto st = content.writeTo(fd.get(), path); !st) return discard(st.error());
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return discard(osError(errno, "sync {}", path));
  if (::close(fd.release()) != 0) return discard(osError(errno, "close {}", path));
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

// The file path is bound from, when path is a file bound over from another on a mounted file
// system (as `ip netns exec` binds a namespace's own files over /etc); nullopt otherwise. That
// file, not the binding, is what every process entering the namespace afresh gets: once
// someone replaces it (a rename, as editors and DHCP clients do), the binding this process
// holds shows a file nobody else reads any more.
std::optional<std::string> boundFrom(const std::string& path) {
  const auto all = mounts();
  // The last mount on a point is the one in effect.
  const MountEntry* bound = nullptr;
  for (const auto& m : all) {
    if (m.point == path) bound = &m;
  }
  if (bound == nullptr) return std::nullopt;
  std::string root = bound->root;
  // A bound file that was since replaced or removed is listed with this suffix.
  constexpr std::string_view kDeleted = "//deleted";
  if (root.ends_with(kDeleted)) root.resize(root.size() - kDeleted.size());
  // Where the same file system is mounted whole, or at a folder above the bound file.
  for (const auto& m : all) {
    if (&m == bound || m.device != bound->device || m.point == path) continue;
    const bool above = m.root == "/" || root.starts_with(m.root + "/");
    if (!above || root == m.root) continue;
    const std::string rel = m.root == "/" ? root.substr(1) : root.substr(m.root.size() + 1);
    const std::string source = files::joinPath(m.point, rel);
    if (source == path) continue;
    if (files::isDir(files::dirName(source))) return source;
  }
  return std::nullopt;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the binding at path shows the file it is bound from (through a link). Once that
// file is replaced or removed, the binding shows the old one, which only this namespace reads.
bool showsSource(const std::string& path, const std::string& source) {
  struct stat file {}, shown {};
  return ::stat(source.c_str(), &file) == 0 && ::stat(path.c_str(), &shown) == 0 && sameFile(file, shown);
}

// What path's text is read from: the file it is bound from; path itself when it is bound from
// nothing, or from a file since removed, whose text the binding is then all that shows.
std::string readFrom(const std::string& path, const std::optional<std::string>& source) {
  if (!source || gone(*source)) return path;
  return *source;
}

// Beside the kept file: what a binding showed when it no longer showed the file it is bound
// from, for the namespace to read again once that file is put back.
std::string keptBinding(const std::string& previous) { return previous + ".binding"; }

// Makes a new `to` like what stands at `from`: the same link, or a regular file (mode 0644)
// holding the same text.
Status copyEntry(const std::string& from, const std::string& to) {
  auto target = linkTarget(from);
  if (!target) return fail(target.error());
  if (*target) {
    if (::symlink((*target)->c_str(), to.c_str()) != 0) return fail(osError(errno, "create {}", to));
    return ok();
  }
  auto copy = Payload::copyOf(from);
  if (!copy) return fail(copy.error());
  return writeNew(to, *copy);
}

// Puts the file or link at `from`, beside the folder of the bound-from file `to`, in its
// place. Where that folder is the top of a mount, `from` lies on another file system and
// cannot be renamed into it: the entry is made again in the folder itself, under the staged
// name (cleared first, should a kill have left it), and renamed from there; `from` then goes.
// On failure `from` stays as it was; `what` heads the error.
Status moveInto(const std::string& from, const std::string& to, const std::string& what) {
  if (::rename(from.c_str(), to.c_str()) == 0) return ok();
  if (errno != EXDEV) return fail(osError(errno, "{}", what));
  const std::string again = stagingPath(to, "new");
  (void)::unlink(again.c_str());
  if (auto st = copyEntry(from, again); !st) return st;
  if (::rename(again.c_str(), to.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(again.c_str());
    return fail(osError(e, "{}", what));
  }
  (void)::unlink(from.c_str());
  return ok();
}

// Writes content to the file path is bound from, and to the binding itself when that no
// longer shows the same file, so that this process and every one entering afresh read the
// same text. The bound-from file is written in place while it is a regular file (the binding
// then shows the new text at once); a link or nothing there is replaced by a regular file,
// staged beside the folder it is bound from rather than in it (in it only where beside it is
// another file system).
Status writeBound(const std::string& path, const std::string& source, const Payload& content, bool followLinks) {
  struct stat src {};
  const bool exists = ::lstat(source.c_str(), &src) == 0;
  if (exists && (S_ISREG(src.st_mode) || followLinks)) {
    if (auto st = writeInPlace(source, content, followLinks); !st) return st;
  } else {
    const std::string folder = files::dirName(source);
    const std::string staged =
        files::joinPath(files::dirName(folder), files::baseName(folder) + "." + files::baseName(source) + ".torvane-new");
    if (auto st = writeNew(staged, content); !st) return fail(wrap("write " + source, st.error()));
    if (auto st = moveInto(staged, source, "replace " + source); !st) {
      (void)::unlink(staged.c_str());
      return st;
    }
  }
  struct stat now {}, shown {};
  if (::stat(source.c_str(), &now) == 0 && ::stat(path.c_str(), &shown) == 0 && !sameFile(now, shown)) {
    if (auto st = writeInPlace(path, content, true); !st) return st;
  }
  return ok();
}

// Fills a file being staged; `name` says which in errors.
using Fill = std::function<Status(int fd, const std::string& name)>;

// The folder takes no file of its own: read-only with the file bound over it writable (a
// container with a read-only root), or not ours to write.
bool folderRefuses(int err) { return err == EROFS || err == EACCES || err == EPERM; }

// A new file of its own beside `stem`, under a fixed name: a copy that a kill left there
// before its rename is removed by the next rewrite instead of staying for good. Nothing but
// this agent's single instance stages there. `refused` is set when the folder cannot take it.
Result<std::pair<Fd, std::string>> stagedBeside(const std::string& stem, bool& refused) {
  std::string name = stagingPath(stem, "new");
  refused = false;
  (void)::unlink(name.c_str());
  Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int e = errno;
    refused = folderRefuses(e);
    return fail(osError(e, "create {}", name));
  }
  return std::pair<Fd, std::string>(std::move(fd), std::move(name));
}

// Puts what `fill` writes into the file at target in place, for a folder that cannot take a
// staged file. Staged in memory first: `fill` may read the file it replaces, and a `fill`
// that fails leaves the file as it was.
Status fillInPlace(const std::string& target, const Fill& fill) {
  Fd mem(::memfd_create("torvane-staged", MFD_CLOEXEC));
  if (!mem.valid()) return fail(osError(errno, "stage {}", target));
  if (auto st = fill(mem.get(), target); !st) return st;
  return writeInPlace(target, Payload::copyOf(std::move(mem), target), true);
}

Status syncFolder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(osError(errno, "open {}", folder));
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(osError(errno, "sync {}", folder));
  return ok();
}

// Puts what `fill` writes in place of the regular file at target: staged in a file of its own
// beside `stem`, which takes the old file's owner and mode and is then renamed over it. A kill
// or a power loss at any moment leaves the old text or the new one whole, and the old one
// stays as it was when `fill` fails. A target nothing can be renamed over (a file bound over
// from a place this process does not see, one at the top of a mount other than the staged
// copy's, or no regular file at all) is written in place instead, and so is one `inPlace`
// asks for; the staged copy keeps the new text under its name until that is done. So is one
// in a folder that takes no staged file.
Status replaceWhole(const std::string& target, const std::string& stem, const Fill& fill, bool inPlace = false) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(osError(errno, "open {}", target));
  bool refused = false;
  auto staged = stagedBeside(stem, refused);
  if (!staged && refused) return fillInPlace(target, fill);
  if (!staged) return fail(wrap("rewrite " + target, staged.error()));
  auto& [fd, name] = *staged;
  auto discard = [&](Error e) -> Status {
    (void)::unlink(name.c_str());
    return fail(std::move(e));
  };
  struct stat mine {};
  if (::fstat(fd.get(), &mine) != 0) return discard(osError(errno, "stat {}", name));
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
    return discard(osError(errno, "chown {}", name));
  }
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return discard(osError(errno, "chmod {}", name));
  if (auto st = fill(fd.get(), name); !st) return discard(st.error());
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return discard(osError(errno, "sync {}", name));
  if (::close(fd.release()) != 0) return discard(osError(errno, "close {}", name));
  if (!inPlace && S_ISREG(old.st_mode)) {
    if (::rename(name.c_str(), target.c_str()) == 0) return syncFolder(files::dirName(target));
    if (!boundOver(errno)) return discard(osError(errno, "replace {}", target));
  }
  auto copy = Payload::copyOf(name);
  if (!copy) return discard(copy.error());
  if (auto st = writeInPlace(target, *copy, true); !st) return st;
  (void)::unlink(name.c_str());
  return ok();
}

// Where a path bound over from a file in `folder` stages its copies: beside that folder, as
// `ip netns exec` binds every file in it over /etc.
std::string stemBeside(const std::string& folder, const std::string& file) {
  return files::joinPath(files::dirName(folder), files::baseName(folder) + "." + files::baseName(file));
}

// Replaces the file path shows (through links) with what `fill` writes, as replaceWhole does.
// A path bound over from elsewhere stages beside the folder it is bound from rather than in
// it. While the binding shows that file, the file is written in place: renamed over, it would
// leave the binding on the old one, cut off from every later change to the file. Where the
// file is gone, the binding alone shows the text and is written. Where someone replaced the
// file, the binding this process holds still shows the old one: the file is replaced, and the
// binding written in place so that it shows the same text.
Status rewriteWhole(const std::string& path, const Fill& fill) {
  const auto source = boundFrom(path);
  if (source && (gone(*source) || showsSource(path, *source))) {
    const std::string stem = stemBeside(files::dirName(*source), *source);
    return replaceWhole(readFrom(path, source), stem, fill, true);
  }
  const std::string at = source.value_or(path);
  char real[PATH_MAX];
  if (::realpath(at.c_str(), real) == nullptr) return fail(osError(errno, "open {}", at));
  const std::string target = real;
  std::string stem = target;
  if (source && files::dirName(target) == files::dirName(*source)) stem = stemBeside(files::dirName(*source), target);
  if (auto st = replaceWhole(target, stem, fill); !st) return st;
  struct stat now {}, shown {};
  if (source && ::stat(target.c_str(), &now) == 0 && ::stat(path.c_str(), &shown) == 0 && !sameFile(now, shown)) {
    auto copy = Payload::copyOf(target);
    if (!copy) return fail(copy.error());
    return writeInPlace(path, *copy, true);
  }
  return ok();
}

// Keeps what the binding at path shows beside `previous` while it no longer shows the file
// it is bound from, and nothing there otherwise.
Status keepBinding(const std::string& path, const std::optional<std::string>& source, const std::string& previous) {
  const std::string kept = keptBinding(previous);
  if (!source || gone(*source) || showsSource(path, *source)) {
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, "remove {}", kept));
    return ok();
  }
  const std::string staged = stagingPath(kept, "new");
  (void)::unlink(staged.c_str());
  auto shown = Payload::copyOf(path);
  if (!shown) return fail(wrap("keep " + path, shown.error()));
  if (auto st = writeNew(staged, *shown); !st) return fail(wrap("keep " + path, st.error()));
  if (::rename(staged.c_str(), kept.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(staged.c_str());
    return fail(osError(e, "keep {} as {}", path, kept));
  }
  return ok();
}

// Gives a binding at path that no longer shows the file it is bound from the text kept for it
// beside `previous`, or without one, what that file shows now; and lets the kept text go.
Status settleBinding(const std::string& path, const std::string& source, const std::string& previous) {
  const std::string kept = keptBinding(previous);
  if (!showsSource(path, source)) {
    const bool wasKept = !gone(kept);
    auto text = Payload::copyOf(wasKept ? kept : source);
    if (!text) return fail(wrap("put back what " + path + " showed", text.error()));
    if (auto st = writeInPlace(path, *text, true); !st) return st;
  }
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, "remove {}", kept));
  return ok();
}

}  // namespace

std::string keepFolder(const std::string& path) {
  const std::string beside = files::dirName(path);
  const auto source = boundFrom(path);
  if (!source) return beside;
  const std::string folder = files::dirName(*source);
  if (folder.empty() || folder == beside) return beside;
  return folder;
}

Result<std::optional<std::string>> read(const std::string& path) {
  const std::string at = readFrom(path, boundFrom(path));
  struct stat st {};
  if (::stat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxSize) {
    return fail(Error(fmt::format("{}: file is larger than {} bytes", at, kMaxSize), ErrTooLarge));
  }
  auto data = files::readFile(at, kMaxSize);
  if (!data) {
    if (errors::is(data.error(), ErrNotExist)) return std::optional<std::string>{};
    return fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Result<bool> present(const std::string& path) {
  const std::string at = readFrom(path, boundFrom(path));
  struct stat st {};
  if (::lstat(at.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(osError(errno, "stat {}", at));
}

Status keep(const std::string& path, const std::string& previous) {
  const auto source = boundFrom(path);
  const std::string from = readFrom(path, source);
  // A keep that replaces an older one repairs the steering: by then the binding shows the
  // agent's own text, and what it showed before was kept by the first.
  const bool first = gone(previous);
  const std::string staged = stagingPath(previous, "new");
  (void)::unlink(staged.c_str());
  // A second name for what stands there keeps a link a link and a file's owner and mode. Not
  // for a bound-from file: that one is written in place, which a second name would follow.
  if (source || ::link(from.c_str(), staged.c_str()) != 0) {
    const int e = source ? EXDEV : errno;
    if (e == ENOENT) return fail(osError(e, "keep {}", from));
    // Bound over from elsewhere, or links not allowed: copy it.
    if (auto st = copyEntry(from, staged); !st) return fail(wrap("keep " + from, st.error()));
  }
  if (::rename(staged.c_str(), previous.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(staged.c_str());
    return fail(osError(e, "keep {} as {}", from, previous));
  }
  if (first) return keepBinding(path, source, previous);
  return ok();
}

Status replace(const std::string& path, std::string_view content) {
  // Nothing to stage beside a file bound over from elsewhere: its own file is written instead.
  if (auto source = boundFrom(path)) return writeBound(path, *source, content, false);
  const std::string staged = stagingPath(path, "new");
  if (auto st = files::writeAtomic(staged, content, {.mode = 0644}); !st) return fail(wrap("write " + path, st.error()));
  if (::rename(staged.c_str(), path.c_str()) == 0) return ok();
  const int e = errno;
  (void)::unlink(staged.c_str());
  if (!boundOver(e)) return fail(osError(e, "replace {}", path));
  return writeInPlace(path, content);
}

Status restore(const std::string& path, const std::string& previous) {
  const auto source = boundFrom(path);
  if (!source) {
    if (::rename(previous.c_str(), path.c_str()) == 0) return ok();
    const int e = errno;
    if (!boundOver(e)) return fail(osError(e, "restore {} from {}", path, previous));
    auto kept = Payload::copyOf(previous);
    if (!kept) return fail(wrap("restore " + path, kept.error()));
    if (auto st = writeInPlace(path, *kept); !st) return st;
  } else {
    // A kept link goes back as the link it was.
    auto target = linkTarget(previous);
    if (!target) return fail(target.error());
    if (*target) {
      if (auto st = moveInto(previous, *source, fmt::format("restore {} from {}", *source, previous)); !st) return st;
    } else {
      auto kept = Payload::copyOf(previous);
      if (!kept) return fail(wrap("restore " + path, kept.error()));
      if (auto st = writeBound(path, *source, *kept, false); !st) return st;
    }
    if (auto st = settleBinding(path, *source, previous); !st) return st;
  }
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, "remove {}", previous));
  return ok();
}

Status discard(const std::string& path, const std::string& previous) {
  if (auto source = boundFrom(path); source && !gone(*source)) {
    if (auto st = settleBinding(path, *source, previous); !st) return st;
  }
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return fail(osError(errno, "remove {}", previous));
  if (::unlink(keptBinding(previous).c_str()) != 0 && errno != ENOENT) {
    return fail(osError(errno, "remove {}", keptBinding(previous)));
  }
  return ok();
}

Status rewrite(const std::string& path, std::string_view content) {
  return rewriteWhole(path, [&](int fd, const std::string& name) { return writeAll(fd, content, name); });
}

Result<bool> readPieces(const std::string& path, const PieceSink& each) {
  const std::string at = readFrom(path, boundFrom(path));
  Fd fd(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    return fail(osError(errno, "open {}", at));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError(errno, "read {}", at));
    }
    if (n == 0) return true;
    if (auto st = each(std::string_view(buf, static_cast<size_t>(n))); !st) return fail(st.error());
  }
}

Status rewriteFrom(const std::string& path, const std::function<Status(const PieceSink&)>& produce) {
  return rewriteWhole(path, [&](int fd, const std::string& name) {
    return produce([&](std::string_view piece) { return writeAll(fd, piece, name); });
  });
}

Status remove(const std::string& path) {
  // A bound-from file stays, emptied: its namespace would otherwise fall back on the
  // machine's own file.
  if (auto source = boundFrom(path)) return writeBound(path, *source, "", false);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
  const int e = errno;
  if (!boundOver(e)) return fail(osError(e, "remove {}", path));
  return writeInPlace(path, "");
}

}  // namespace torvane::platform::resolvfile
