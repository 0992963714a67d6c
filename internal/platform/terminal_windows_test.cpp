#include "internal/platform/terminal.hpp"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

namespace torvane::platform {
namespace {

struct Pipe {
  HANDLE read = nullptr, write = nullptr;
  Pipe() { ::CreatePipe(&read, &write, nullptr, 0); }
  ~Pipe() {
    closeWrite();
    if (read != nullptr) ::CloseHandle(read);
  }
  void closeWrite() {
    if (write != nullptr) ::CloseHandle(std::exchange(write, nullptr));
  }
  std::string drain() {
    std::string out;
    char buf[256];
    DWORD n = 0;
    // The write end is closed before a drain, so the pipe ends; the bound keeps a writer
    // that was not closed from holding the test.
    for (int reads = 0; reads < 4096 && ::ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0; reads++) {
      out.append(buf, n);
    }
    return out;
  }
};

SysHandle of(HANDLE h) { return SysHandle::fromNative(reinterpret_cast<std::intptr_t>(h)); }

TEST(AltScreen, LeavingRestoresScreenAndCursor) {
  Pipe p;
  ASSERT_NE(p.read, nullptr);
  {
    auto alt = AltScreen::enter(of(p.write));
    ASSERT_TRUE(alt);
    AltScreen moved(std::move(*alt));
  }
  p.closeWrite();
  EXPECT_EQ(p.drain(), "\x1b[?1049h\x1b[?25l\x1b[?25h\x1b[?1049l");
}

TEST(Terminal, WaitInputIsBoundedAndAPipeIsNoConsole) {
  Pipe p;
  ASSERT_NE(p.read, nullptr);
  EXPECT_FALSE(isConsole(of(p.read)));
  EXPECT_FALSE(terminalSize(of(p.read)).has_value()) << "a pipe has no size";
  auto none = waitInput(of(p.read), 10);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(p.write, "u", 1, &put, nullptr));
  auto some = waitInput(of(p.read), 1000);
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);
  auto in = readInput(of(p.read));
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, "u");
  p.closeWrite();
  auto end = readInput(of(p.read));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "") << "the end of input reads as nothing";
}

}  // namespace
}  // namespace torvane::platform
