#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/terminal.hpp"

// The console through its own API: modes instead of termios, and virtual-terminal input and
// output so that keys arrive, and the screen is drawn, as the same escape sequences a Linux
// terminal uses. A handle that is no console (a pipe, a file) reads and writes plainly.
namespace torvane::platform {
namespace {

HANDLE handleOf(SysHandle h) { return reinterpret_cast<HANDLE>(h.native()); }

// The modes to go back to, for the exit path that never reaches a destructor.
std::atomic<HANDLE> g_rawIn{nullptr};
std::atomic<DWORD> g_savedIn{0};
std::atomic<HANDLE> g_altOut{nullptr};
std::atomic<DWORD> g_savedOut{0};
std::atomic<bool> g_outModeChanged{false};

constexpr char kAltEnter[] = "\x1b[?1049h\x1b[?25l";
constexpr char kAltLeave[] = "\x1b[?25h\x1b[?1049l";

void writeQuietly(HANDLE h, const char* s, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    if (!::WriteFile(h, s, static_cast<DWORD>(n), &put, nullptr) || put == 0) return;
    s += put;
    n -= put;
  }
}

void leaveAltScreen() {
  HANDLE h = g_altOut.exchange(nullptr);
  if (h == nullptr) return;
  writeQuietly(h, kAltLeave, sizeof kAltLeave - 1);
  if (g_outModeChanged.exchange(false)) ::SetConsoleMode(h, g_savedOut.load());
}

void restoreSaved() {
  leaveAltScreen();
  HANDLE h = g_rawIn.exchange(nullptr);
  if (h != nullptr) ::SetConsoleMode(h, g_savedIn.load());
}

void installExitPath() {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) std::atexit(restoreSaved);
}

bool consoleMode(HANDLE h, DWORD& mode) { return ::GetConsoleMode(h, &mode) != 0; }

}  // namespace

SysHandle standardInput() { return SysHandle::fromNative(reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_INPUT_HANDLE))); }
SysHandle standardOutput() {
  return SysHandle::fromNative(reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE)));
}

bool isConsole(SysHandle h) {
  DWORD mode = 0;
  return consoleMode(handleOf(h), mode);
}

Result<RawMode> RawMode::enable(SysHandle h) {
  HANDLE in = handleOf(h);
  DWORD mode = 0;
  if (!consoleMode(in, mode)) return fail(win32::systemError("terminal mode", ::GetLastError()));
  g_savedIn = mode;
  installExitPath();
  // No echo, no line editing, Ctrl-C as a key; keys as escape sequences.
  DWORD raw = (mode & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT)) | ENABLE_VIRTUAL_TERMINAL_INPUT;
  g_rawIn = in;
  if (!::SetConsoleMode(in, raw)) {
    g_rawIn = nullptr;
    return fail(win32::systemError("terminal mode", ::GetLastError()));
  }
  return RawMode(h);
}

RawMode::RawMode(RawMode&& o) noexcept : h_(std::exchange(o.h_, SysHandle())) {}

RawMode::~RawMode() {
  if (h_.valid()) restoreSaved();
}

Result<AltScreen> AltScreen::enter(SysHandle h) {
  HANDLE out = handleOf(h);
  installExitPath();
  DWORD mode = 0;
  if (consoleMode(out, mode) && !(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    g_savedOut = mode;
    if (::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) g_outModeChanged = true;
  }
  g_altOut = out;
  writeQuietly(out, kAltEnter, sizeof kAltEnter - 1);
  return AltScreen(h);
}

AltScreen::AltScreen(AltScreen&& o) noexcept : h_(std::exchange(o.h_, SysHandle())) {}

AltScreen::~AltScreen() {
  if (h_.valid()) leaveAltScreen();
}

Result<std::string> readInput(SysHandle h) {
  HANDLE in = handleOf(h);
  DWORD mode = 0;
  if (consoleMode(in, mode)) {
    // UTF-16 from the console whatever its code page; our callers speak UTF-8.
    wchar_t buf[1024];
    DWORD n = 0;
    if (!::ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
      return fail(win32::systemError("read terminal", ::GetLastError()));
    }
    return win32::narrow(std::wstring_view(buf, n));
  }
  char buf[4096];
  DWORD n = 0;
  if (!::ReadFile(in, buf, sizeof buf, &n, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::string();
    return fail(win32::systemError("read terminal", err));
  }
  return std::string(buf, n);
}

Result<bool> waitInput(SysHandle h, int limitMs) {
  HANDLE in = handleOf(h);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  DWORD mode = 0;
  if (consoleMode(in, mode)) {
    // The console's handle is signalled by any event (focus, mouse, size); only a key press
    // is input, so the others are taken off the queue here.
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      const DWORD w = ::WaitForSingleObject(in, static_cast<DWORD>(std::max<long long>(left, 0)));
      if (w == WAIT_TIMEOUT) return false;
      if (w != WAIT_OBJECT_0) return fail(win32::systemError("wait for terminal input", ::GetLastError()));
      INPUT_RECORD rec;
      DWORD n = 0;
      if (!::PeekConsoleInputW(in, &rec, 1, &n)) return fail(win32::systemError("wait for terminal input", ::GetLastError()));
      if (n == 0) continue;
      if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown && rec.Event.KeyEvent.uChar.UnicodeChar != 0) {
        return true;
      }
      (void)::ReadConsoleInputW(in, &rec, 1, &n);
    }
  }
  // A pipe: peek until bytes or its end are there.
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return true;  // the end of input: a read would not block
      return fail(win32::systemError("wait for terminal input", err));
    }
    if (avail > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::pair<int, int>> terminalSize(SysHandle h) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handleOf(h), &info)) return std::nullopt;
  const int cols = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (cols <= 0) return std::nullopt;
  return std::pair<int, int>{cols, rows};
}

std::optional<int> terminalWidth(SysHandle h) {
  auto size = terminalSize(h);
  if (!size) return std::nullopt;
  return size->first;
}

bool runningAsRoot() {
  // The Windows form of root: an elevated token (an administrator's, or the service's).
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win32::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return false;
  return elevation.TokenIsElevated != 0;
}

}  // namespace torvane::platform
