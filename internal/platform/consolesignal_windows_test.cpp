#include "internal/platform/consolesignal.hpp"

#include <windows.h>

#include <chrono>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/win32_windows.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleSignals, OneSubscriptionAtATime) {
  Chan<ConsoleSignal> ch(4);
  auto sub = notifyConsoleSignals(ch);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_FALSE(notifyConsoleSignals(Chan<ConsoleSignal>(1)).has_value());
  sub->reset();
  auto again = notifyConsoleSignals(ch);
  EXPECT_TRUE(again.has_value());
}

TEST(ConsoleSignals, CtrlBreakArrivesAsTheInterrupt) {
  // A console of our own, so that the event reaches nobody else attached to the one we had.
  ::FreeConsole();
  if (!::AllocConsole()) GTEST_SKIP() << "no console can be made here";
  Chan<ConsoleSignal> ch(4);
  auto sub = notifyConsoleSignals(ch);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    const DWORD err = ::GetLastError();
    sub->reset();
    if (win32::runningUnderWine()) GTEST_SKIP() << "needs real Windows: Wine's console sends no control events here";
    FAIL() << "GenerateConsoleCtrlEvent failed: " << err;
  }
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  auto got = ch.recv(ctx);
  cancel();
  ASSERT_TRUE(got.has_value()) << "the event never arrived: " << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, ConsoleSignal::Interrupt);
  sub->reset();
  ::FreeConsole();
}

}  // namespace
}  // namespace torvane::platform
