// What a command-line program needs of its terminal and process: whether a stream is a
// console, raw key input for an interactive prompt, and who it runs as.
#pragma once

#include <optional>
#include <string>
#include <utility>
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

// The terminal of fd switched to its alternate screen with the cursor hidden while the
// value lives. Leaving restores the screen the user had; like RawMode it is also undone by
// the process's exit and fatal-signal paths, so a crash never strands the user there.
class AltScreen {
 public:
  static Result<AltScreen> enter(int fd);
  AltScreen(AltScreen&& o) noexcept;
  AltScreen& operator=(AltScreen&&) = delete;
  ~AltScreen();

 private:
  explicit AltScreen(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Blocks until bytes arrive on fd (at most 4096); empty at end of input.
Result<std::string> readInput(int fd);
// Waits at most `limitMs` for input on fd: true when a read would not block (bytes or the
// end of input are there).
Result<bool> waitInput(int fd, int limitMs);
// Columns of the terminal on fd, or nullopt.
std::optional<int> terminalWidth(int fd);
// Columns and rows of the terminal on fd, or nullopt.
std::optional<std::pair<int, int>> terminalSize(int fd);

bool runningAsRoot();

}  // namespace torvane::platform
