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

namespace torvane::platform {

bool isConsole(int fd) { return ::isatty(fd) == 1; }

namespace {

// The mode to go back to, for the paths that never reach a destructor.
struct termios g_saved;
std::atomic<int> g_rawFd{-1};

void restoreSaved() {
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
  for (int sig : {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV}) ::signal(sig, restoreOnSignal);
}

}  // namespace

Result<RawMode> RawMode::enable(int fd) {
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
  return RawMode(fd);
}

RawMode::RawMode(RawMode&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

RawMode::~RawMode() {
  if (fd_ >= 0) restoreSaved();
}

Result<std::string> readInput(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno != EINTR) return fail(systemError("read terminal", errno));
  }
}

std::optional<int> terminalWidth(int fd) {
  struct winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace torvane::platform
