// The agent's leveled structured logger: a message plus key/value pairs, one text line each:
//   14:03:07 WARN agent: failed to write tamper protection registry backup error="Access is denied."
#pragma once

#include <atomic>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::log {

// Level numbers as the logger counts them; a line is written when its level is at or above
// the logger's.
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;
inline constexpr int kFatal = 12;

// "debug", "info", "warn"/"warning", "error", "fatal" in any case; anything else is info.
int ParseLevel(std::string_view name);

// A value's default text form, taken when the line is built.
class Value {
 public:
  Value(std::string_view s) : text_(s) {}
  Value(const char* s) : text_(s ? s : "") {}
  Value(const std::string& s) : text_(s) {}
  Value(bool b) : text_(b ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : text_(fmt::format("{}", i)) {}
  template <std::floating_point F>
  Value(F f) : text_(fmt::format("{}", f)) {}
  Value(const Error& e) : text_(e.message()) {}
  Value(Duration d);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Field {
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

// Where formatted lines go. write() gets one whole line, ending in "\n".
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view line) = 0;
};

class Logger {
 public:
  Logger(int level, std::shared_ptr<Writer> out);

  void debug(std::string_view msg, Fields fields = {}) const { log(kDebug, msg, fields); }
  void info(std::string_view msg, Fields fields = {}) const { log(kInfo, msg, fields); }
  void warn(std::string_view msg, Fields fields = {}) const { log(kWarn, msg, fields); }
  void error(std::string_view msg, Fields fields = {}) const { log(kError, msg, fields); }
  // Logs at fatal level; ending the process is the caller's decision.
  void fatal(std::string_view msg, Fields fields = {}) const { log(kFatal, msg, fields); }
  void log(int level, std::string_view msg, Fields fields) const;

  bool enabled(int level) const { return level >= level_.load(std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }

  // The line as it is written, without its final line feed; an empty timeText leaves the
  // time out (the event log's form).
  static std::string formatLine(std::string_view timeText, int level, std::string_view msg, Fields fields);

 private:
  std::atomic<int> level_;
  std::shared_ptr<Writer> out_;
  mutable Mutex mu_;  // one line at a time
};

using LoggerPtr = std::shared_ptr<Logger>;

// A logger on standard error at ParseLevel(level).
LoggerPtr New(std::string_view level);
// A logger that drops everything (a default for components given none).
LoggerPtr Discard();
// Standard error as a Writer, one unbuffered write per line.
std::shared_ptr<Writer> StderrWriter();

// Closes the file behind a logger from NewFile.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

struct FileLogger {
  LoggerPtr logger;
  std::shared_ptr<Closer> closer;
};
// A logger on the rotating file at path (10 MiB, three backups); also on standard error
// when the process does not run as a service.
Result<FileLogger> NewFile(std::string_view level, const std::string& path);

// Keeps lines in memory, for tests that check what was logged.
class MemoryWriter final : public Writer {
 public:
  Status write(std::string_view line) override;
  std::vector<std::string> lines() const;
  std::string text() const;
  bool contains(std::string_view needle) const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace torvane::log
