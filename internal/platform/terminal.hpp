// What a command-line program needs of its terminal and process: whether a stream is a
// console, raw key input for an interactive prompt, and who it runs as.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane::platform {

bool isConsole(int fd);

// The terminal of fd in raw mode (no echo, no line editing, no signals from keys) while
// the value lives; the previous mode is restored on destruction, also when leaving by an
// exception, and by the process's exit and fatal-signal paths.
class RawMode {
 public:
  static Result<RawMode> enable(int fd);
  RawMode(RawMode&& o) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Blocks until bytes arrive on fd (at most 4096); empty at end of input.
Result<std::string> readInput(int fd);
// Columns of the terminal on fd, or nullopt.
std::optional<int> terminalWidth(int fd);

bool runningAsRoot();

}  // namespace torvane::platform
