#include "internal/log/log.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>

#include "internal/base/files.hpp"
#include "internal/log/rotating_writer.hpp"
#include "internal/platform/localtime.hpp"
#include "internal/platform/paths.hpp"

namespace torvane::log {
namespace {

class stderrWriter final : public Writer {
 public:
  Status write(std::string_view line) override {
    // Standard error is unbuffered, so one call keeps a line whole between threads.
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
      return fail(systemError("write stderr", errno));
    }
    return ok();
  }
};

class discardWriter final : public Writer {
 public:
  Status write(std::string_view) override { return ok(); }
};

// Each line to every writer in order. A failing writer does not keep the line from the
// ones after it; the first error is reported.
class fanoutWriter final : public Writer {
 public:
  explicit fanoutWriter(std::vector<std::shared_ptr<Writer>> outs) : outs_(std::move(outs)) {}
  Status write(std::string_view line) override {
    Status first = ok();
    for (const auto& w : outs_) {
      auto st = w->write(line);
      if (!st && first) first = st;
    }
    return first;
  }

 private:
  std::vector<std::shared_ptr<Writer>> outs_;
};

std::string clockText() {
  std::tm t = platform::localTime(std::chrono::system_clock::now());
  return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

// The folder part of the log path: up to its last separator of either kind, "." when there
// is none or when the only one leads the path.
std::string logFolder(const std::string& path) {
  size_t idx = path.find_last_of("/\\");
  if (idx == std::string::npos || idx == 0) return ".";
  return path.substr(0, idx);
}

}  // namespace

Logger::Logger(int level, std::shared_ptr<Writer> out) : level_(level), out_(std::move(out)) {}

void Logger::log(int level, std::string_view msg, Fields fields) const {
  if (!enabled(level)) return;
  MutexLock lock(mu_);
  std::string line = formatLine(clockText(), level, msg, fields);
  line += '\n';
  // A line that cannot be written is dropped; there is nowhere better to report it.
  (void)out_->write(line);
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<stderrWriter>();
  return w;
}

LoggerPtr New(std::string_view level) { return std::make_shared<Logger>(ParseLevel(level), StderrWriter()); }

LoggerPtr Discard() {
  return std::make_shared<Logger>(std::numeric_limits<int>::max(), std::make_shared<discardWriter>());
}

Result<FileLogger> newFileLogger(std::string_view level, const std::string& path, std::shared_ptr<Writer> console,
                                 bool asService) {
  if (auto st = files::mkdirAll(logFolder(path), 0755); !st) return fail(st.error());
  // Under the service manager standard error is otherwise unused, so it takes the lines the
  // file cannot; in a console it already has every line.
  auto file = rotatingWriter::open(path, rotatingWriter::kPerm, rotatingWriter::kMaxSize,
                                   rotatingWriter::kMaxBackups, asService ? console : nullptr);
  if (!file) return fail(file.error());
  std::shared_ptr<Writer> out = *file;
  if (!asService) out = std::make_shared<fanoutWriter>(std::vector<std::shared_ptr<Writer>>{console, *file});
  return FileLogger{std::make_shared<Logger>(ParseLevel(level), out), *file};
}

Result<FileLogger> NewFile(std::string_view level, const std::string& path) {
  return newFileLogger(level, path, StderrWriter(), platform::runningAsService());
}

Status MemoryWriter::write(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  MutexLock lock(mu_);
  lines_.emplace_back(line);
  return ok();
}

std::vector<std::string> MemoryWriter::lines() const {
  MutexLock lock(mu_);
  return lines_;
}

std::string MemoryWriter::text() const {
  MutexLock lock(mu_);
  std::string out;
  for (const auto& l : lines_) {
    out += l;
    out += '\n';
  }
  return out;
}

bool MemoryWriter::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

}  // namespace torvane::log
