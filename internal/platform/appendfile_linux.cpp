#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/appendfile.hpp"

namespace torvane::platform {
namespace {

class posixAppendFile final : public AppendFile {
 public:
  posixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~posixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> write(std::string_view data) override {
    if (fd_ < 0) return fail(closedError("write"));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("write " + path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<int64_t> size() override {
    if (fd_ < 0) return fail(closedError("stat"));
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return fail(systemError("stat " + path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  Status close() override {
    if (fd_ < 0) return fail(closedError("close"));
    int fd = fd_;
    fd_ = -1;  // released even when close reports an error
    if (::close(fd) != 0 && errno != EINTR) return fail(systemError("close " + path_, errno));
    return ok();
  }

 private:
  Error closedError(std::string_view op) const {
    return Error(fmt::format("{} {}: file already closed", op, path_));
  }

  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> openAppendFile(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(systemError("open " + path, errno));
  return std::unique_ptr<AppendFile>(std::make_unique<posixAppendFile>(fd, path));
}

}  // namespace torvane::platform
