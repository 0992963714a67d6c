// The file behind the agent's log: appends, and past a size limit moves the file to
// "<path>.1" (older backups shift up to "<path>.<maxBackups>", the oldest dropped) and starts
// an empty one. Internal to the log component; tests use the small-size constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/appendfile.hpp"

namespace torvane::log {

// How the writer opens its file; tests make reopening fail.
inline std::function<Result<std::unique_ptr<platform::AppendFile>>(const std::string&, unsigned)>
    openLogFileHook = platform::openAppendFile;

class rotatingWriter final : public Writer, public Closer {
 public:
  static constexpr int64_t kMaxSize = 10 * 1024 * 1024;
  static constexpr int kMaxBackups = 3;
  static constexpr unsigned kPerm = 0600;

  // Opens path for appending (created with perm when missing) and takes its size. A
  // maxSize of zero or less turns rotation off. `fallback` (may be null) receives the lines
  // that cannot reach the file while it cannot be reopened.
  static Result<std::shared_ptr<rotatingWriter>> open(std::string path, unsigned perm, int64_t maxSize,
                                                      int maxBackups, std::shared_ptr<Writer> fallback);

  Result<size_t> Write(std::string_view bytes);
  Status Close() override;
  Status write(std::string_view line) override;

  rotatingWriter(std::string path, unsigned perm, int64_t maxSize, int maxBackups,
                 std::shared_ptr<Writer> fallback);

 private:
  Status openLocked() REQUIRES(mu_);
  void rotateLocked() REQUIRES(mu_);
  Error failedWriteLocked(Error err, std::string_view bytes) REQUIRES(mu_);
  std::string backupName(int n) const;

  Mutex mu_;
  const std::string path_;
  const unsigned perm_;
  const int64_t maxSize_;
  const int maxBackups_;
  const std::shared_ptr<Writer> fallback_;
  std::unique_ptr<platform::AppendFile> file_ GUARDED_BY(mu_);  // null while the file cannot be (re)opened
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool cutLine_ GUARDED_BY(mu_) = false;  // the file ends inside a line a failed write cut
  bool closed_ GUARDED_BY(mu_) = false;
};

// NewFile with its collaborators given: `console` is standard error, `asService` whether
// the process runs under the service manager.
Result<FileLogger> newFileLogger(std::string_view level, const std::string& path,
                                 std::shared_ptr<Writer> console, bool asService);

}  // namespace torvane::log
