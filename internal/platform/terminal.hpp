// What a command-line program needs of its terminal and process: whether a stream is a
// console, raw key input for an interactive prompt, and who it runs as.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::platform {

// The program's own console streams (a descriptor here, a console handle on Windows).
SysHandle standardInput();
SysHandle standardOutput();

bool isConsole(SysHandle h);

// The terminal of h in raw mode (no echo, no line editing, no signals from keys) while
// the value lives; the previous mode is restored on destruction, also when leaving by an
// exception, and by the process's exit and fatal-signal paths.
class RawMode {
 public:
  static Result<RawMode> enable(SysHandle h);
  RawMode(RawMode&& o) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

 private:
  explicit RawMode(SysHandle h) : h_(h) {}
  SysHandle h_;
};

// The terminal of h switched to its alternate screen with the cursor hidden while the
// value lives. Leaving restores the screen the user had; like RawMode it is also undone by
// the process's exit and fatal-signal paths, so a crash never strands the user there.
class AltScreen {
 public:
  static Result<AltScreen> enter(SysHandle h);
  AltScreen(AltScreen&& o) noexcept;
  AltScreen& operator=(AltScreen&&) = delete;
  ~AltScreen();

 private:
  explicit AltScreen(SysHandle h) : h_(h) {}
  SysHandle h_;
};

// Blocks until bytes arrive on h (at most 4096); empty at end of input.
Result<std::string> readInput(SysHandle h);
// Waits at most `limitMs` for input on h: true when a read would not block (bytes or the
// end of input are there).
Result<bool> waitInput(SysHandle h, int limitMs);
// Columns of the terminal on h, or nullopt.
std::optional<int> terminalWidth(SysHandle h);
// Columns and rows of the terminal on h, or nullopt.
std::optional<std::pair<int, int>> terminalSize(SysHandle h);

bool runningAsRoot();

}  // namespace torvane::platform
