#include "internal/platform/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace torvane::platform {

namespace {
int fdOf(SysHandle h) { return static_cast<int>(h.native()); }
}  // namespace

SysHandle standardInput() { return SysHandle::fromNative(STDIN_FILENO); }
SysHandle standardOutput() { return SysHandle::fromNative(STDOUT_FILENO); }

bool isConsole(SysHandle h) { return ::isatty(fdOf(h)) == 1; }

namespace {

// The mode to go back to, for the paths that never reach a destructor.
struct termios g_saved;
std::atomic<int> g_rawFd{-1};

std::atomic<int> g_altFd{-1};

constexpr char kAltEnter[] = "\x1b[?1049h\x1b[?25l";
constexpr char kAltLeave[] = "\x1b[?25h\x1b[?1049l";

// Only write(2): this also runs inside a fatal-signal handler.
void writeQuietly(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void leaveAltScreen() {
  const int fd = g_altFd.exchange(-1);
  if (fd >= 0) writeQuietly(fd, kAltLeave, sizeof kAltLeave - 1);
}

void restoreSaved() {
  leaveAltScreen();
  const int fd = g_rawFd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &g_saved);
}

extern "C" void restoreOnSignal(int sig) {
  restoreSaved();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installExitPaths() {
  static bool done = false;
  if (done) return;
  done = true;
  std::atexit(restoreSaved);
  for (int sig : {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, restoreOnSignal);
}

}  // namespace

Result<RawMode> RawMode::enable(SysHandle h) {
  const int fd = fdOf(h);
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return fail(systemError("terminal mode", errno));
  g_saved = t;
  installExitPaths();
  ::cfmakeraw(&t);
  // Output keeps its line-feed translation, so lines written while raw still start at column 0.
  t.c_oflag |= OPOST;
  g_rawFd = fd;
  if (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    g_rawFd = -1;
    return fail(systemError("terminal mode", errno));
  }
  return RawMode(h);
}

RawMode::RawMode(RawMode&& o) noexcept : h_(std::exchange(o.h_, SysHandle())) {}

Result<AltScreen> AltScreen::enter(SysHandle h) {
  const int fd = fdOf(h);
  installExitPaths();
  g_altFd = fd;
  writeQuietly(fd, kAltEnter, sizeof kAltEnter - 1);
  return AltScreen(h);
}

AltScreen::AltScreen(AltScreen&& o) noexcept : h_(std::exchange(o.h_, SysHandle())) {}

AltScreen::~AltScreen() {
  if (h_.valid()) leaveAltScreen();
}

RawMode::~RawMode() {
  if (h_.valid()) restoreSaved();
}

Result<std::string> readInput(SysHandle h) {
  const int fd = fdOf(h);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno != EINTR) return fail(systemError("read terminal", errno));
  }
}

Result<bool> waitInput(SysHandle h, int limitMs) {
  struct pollfd p{fdOf(h), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, limitMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return fail(systemError("wait for terminal input", errno));
  }
}

std::optional<std::pair<int, int>> terminalSize(SysHandle h) {
  struct winsize ws{};
  if (::ioctl(fdOf(h), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return std::pair<int, int>{ws.ws_col, ws.ws_row};
}

std::optional<int> terminalWidth(SysHandle h) {
  struct winsize ws{};
  if (::ioctl(fdOf(h), TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace torvane::platform
