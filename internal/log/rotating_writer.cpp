#include "internal/log/rotating_writer.hpp"

#include <filesystem>
#include <system_error>

namespace torvane::log {

rotatingWriter::rotatingWriter(std::string path, unsigned perm, int64_t maxSize, int maxBackups,
                               std::shared_ptr<Writer> fallback)
    : path_(std::move(path)),
      perm_(perm),
      maxSize_(maxSize),
      maxBackups_(maxBackups),
      fallback_(std::move(fallback)) {}

Result<std::shared_ptr<rotatingWriter>> rotatingWriter::open(std::string path, unsigned perm, int64_t maxSize,
                                                             int maxBackups, std::shared_ptr<Writer> fallback) {
  auto w = std::make_shared<rotatingWriter>(std::move(path), perm, maxSize, maxBackups, std::move(fallback));
  MutexLock lock(w->mu_);
  if (auto st = w->openLocked(); !st) return fail(st.error());
  return w;
}

Status rotatingWriter::openLocked() {
  auto f = openLogFileHook(path_, perm_);
  if (!f) return fail(f.error());
  auto size = (*f)->size();
  if (!size) {
    // The size error is what the caller hears; closing only releases the handle.
    (void)(*f)->close();
    return fail(size.error());
  }
  file_ = std::move(*f);
  size_ = *size;
  // An empty file (a fresh one after rotating) cannot end in a cut line; a reopened one
  // still does when it did before.
  if (size_ == 0) cutLine_ = false;
  return ok();
}

std::string rotatingWriter::backupName(int n) const { return n == 0 ? path_ : fmt::format("{}.{}", path_, n); }

// Errors here are not reported: the caller writes on (into the old file when the renames
// failed, or to the fallback until a reopen succeeds).
void rotatingWriter::rotateLocked() {
  auto closed = file_->close();
  file_.reset();
  if (closed) {
    for (int n = maxBackups_; n >= 1; --n) {
      std::error_code ec;  // a missing backup is normal
      std::filesystem::rename(backupName(n - 1), backupName(n), ec);
    }
  }
  // When the close failed the same file is reopened and the next write rotates again.
  (void)openLocked();
}

Result<size_t> rotatingWriter::Write(std::string_view bytes) {
  MutexLock lock(mu_);
  if (closed_) return failf("write {}: file already closed", path_);
  if (file_ && maxSize_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > maxSize_) rotateLocked();
  if (!file_) {
    // An earlier reopen failed: try again for every line, and keep the line meanwhile.
    if (auto st = openLocked(); !st) {
      // Best effort: the reopen's error is returned whether or not the fallback took the line.
      if (fallback_) (void)fallback_->write(bytes);
      return fail(st.error());
    }
  }
  if (cutLine_) {
    // The last line stopped part-way (a full disk): end it, or this line would be read as
    // its rest. Should this fail too, the line is lost as any other failed write is.
    auto n = file_->write("\n");
    if (!n) return fail(failedWriteLocked(n.error(), "\n"));
    size_ += static_cast<int64_t>(*n);
    cutLine_ = false;
  }
  auto n = file_->write(bytes);
  if (!n) return fail(failedWriteLocked(n.error(), bytes));
  size_ += static_cast<int64_t>(*n);
  return *n;
}

Error rotatingWriter::failedWriteLocked(Error err, std::string_view bytes) {
  // A failed write may have put part of its bytes into the file: the file's size tells how
  // many, and whether the file now ends inside a line.
  auto size = file_->size();
  if (!size) {
    cutLine_ = true;  // unknown: an empty line is better than two lines run together
    return err;
  }
  int64_t grew = *size - size_;
  size_ = *size;
  if (grew > 0) cutLine_ = static_cast<size_t>(grew) > bytes.size() || bytes[static_cast<size_t>(grew) - 1] != '\n';
  return err;
}

Status rotatingWriter::write(std::string_view line) {
  auto n = Write(line);
  if (!n) return fail(n.error());
  return ok();
}

Status rotatingWriter::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (!file_) return ok();
  auto st = file_->close();
  file_.reset();
  return st;
}

}  // namespace torvane::log
