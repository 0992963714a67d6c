#include "internal/base/func_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace torvane {
namespace {

TEST(FuncSlot, EmptyUntilSetAndAfterClearing) {
  FuncSlot<void(int)> slot;
  EXPECT_FALSE(slot.get());
  EXPECT_FALSE(slot.fire(1));
  int got = 0;
  slot.set([&](int v) { got = v; });
  EXPECT_TRUE(slot.fire(7));
  EXPECT_EQ(got, 7);
  slot.set(nullptr);
  EXPECT_FALSE(slot.fire(8));
  EXPECT_EQ(got, 7);
}

TEST(FuncSlot, AnswersOfNonVoidFunctions) {
  FuncSlot<std::string(const std::string&)> slot;
  EXPECT_EQ(slot.fire("x"), std::nullopt);
  slot.set([](const std::string& s) { return s + s; });
  EXPECT_EQ(slot.fire("ab"), std::optional<std::string>("abab"));
}

// Runs without the slot's lock: a function that replaces itself, or reads the slot, would
// deadlock otherwise.
TEST(FuncSlot, TheFunctionRunsAfterTheLockIsReleased) {
  FuncSlot<int()> slot;
  slot.set([&] {
    EXPECT_TRUE(slot.get());
    slot.set(nullptr);
    return 1;
  });
  EXPECT_EQ(slot.fire(), std::optional<int>(1));
  EXPECT_EQ(slot.fire(), std::nullopt);
}

TEST(FuncSlot, SetAndFireFromManyThreads) {
  FuncSlot<void()> slot;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          slot.set([&calls] { calls++; });
        } else {
          (void)slot.fire();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(slot.fire());
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
}  // namespace torvane
