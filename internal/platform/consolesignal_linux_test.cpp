#include "internal/platform/consolesignal.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "internal/base/context.hpp"

namespace torvane::platform {
namespace {

TEST(ConsoleSignals, InterruptAndTerminateArriveAsValues) {
  Chan<ConsoleSignal> ch(4);
  auto sub = notifyConsoleSignals(ch);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_FALSE(notifyConsoleSignals(Chan<ConsoleSignal>(1)).has_value());

  ASSERT_EQ(std::raise(SIGTERM), 0);
  auto a = ch.recv(Context::background());
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(**a, ConsoleSignal::Terminate);
  ASSERT_EQ(std::raise(SIGINT), 0);
  auto b = ch.recv(Context::background());
  ASSERT_TRUE(b.has_value() && b->has_value());
  EXPECT_EQ(**b, ConsoleSignal::Interrupt);

  sub->reset();
  auto again = notifyConsoleSignals(ch);
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace torvane::platform
