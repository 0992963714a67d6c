// Files the agent owns: atomic replace, owner-only modes, capped reads. Errors carry
// ErrNotExist / ErrExist / ErrPermission in their chain where the system reported one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/fd.hpp"

namespace torvane::files {

struct WriteOptions {
  mode_t mode = 0600;
  // Tries of the rename over the target; a failure that may pass (EBUSY, ETXTBSY, EAGAIN)
  // is retried after `retryDelay`, doubling.
  int tries = 6;
  Duration retryDelay = std::chrono::milliseconds(10);
  bool sync = true;  // fsync the file and its folder, so a crash leaves old or new whole
};

// Writes data to a temporary file in the same folder, then renames it over path. A reader
// or a crash sees the old file or the new one, never a mix. The temporary file is removed
// on failure.
Status writeAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});

// Reads a whole file; fails with "<path>: file is larger than <max> bytes" past max.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

// Creates the folder and missing parents with mode (subject to umask, like mkdir -p).
Status mkdirAll(const std::string& path, mode_t mode = 0755);
// Creates a folder for secrets (with missing parents) and makes sure it ends owner-only
// (0700). An existing folder that others can reach is narrowed when the process owns it and
// it is not a shared one (sticky, like /tmp); otherwise it fails with
// "folder <path> is open to other users", since a secret would be readable there.
Status ensureOwnerOnlyDir(const std::string& path);
bool exists(const std::string& path);
// True for a folder (following symbolic links).
bool isDir(const std::string& path);
Status remove(const std::string& path);  // a missing file is no error
// Removes path and, for a folder, everything under it without following symbolic links
// (Go's os.RemoveAll); a missing path is no error.
Status removeAll(const std::string& path);
// The folder part of a path ("." when none) and the last element.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);

#ifdef _WIN32
// Windows' rename refuses an existing target; this one replaces it, as rename(2) does.
int renameReplacing(const char* from, const char* to);
#endif

// The rename writeAtomic uses: a seam for tests that simulate a busy target. Returns 0 or
// sets errno, like rename(2).
inline std::function<int(const char* from, const char* to)> renameHook = [](const char* from, const char* to) {
#ifdef _WIN32
  return renameReplacing(from, to);
#else
  return std::rename(from, to);
#endif
};

// A file the caller writes once, readable by its owner alone: created with mode 0600
// whatever the umask, and an existing file at the path is truncated and narrowed to 0600
// before anything is written, so what it held before never shows with its old mode.
class OwnerOnlyFile {
 public:
  // Errors read "open <path>: <reason>".
  static Result<OwnerOnlyFile> create(const std::string& path);
  Status write(std::string_view data);
  // Errors read "close <path>: <reason>"; the file stays.
  Status close();

 private:
  OwnerOnlyFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "torvane");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return joinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace torvane::files
