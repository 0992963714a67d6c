#include "internal/singleton/singleton.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

namespace torvane::singleton {
namespace {

// Every test gets its own program-data root, so its locks meet nobody else's.
class SingletonTest : public ::testing::Test {
 protected:
  testing::TempProgramData root_{"singleton-test"};
  const files::TempDir& dir_ = root_.dir();
};

TEST_F(SingletonTest, SecondAcquireFailsUntilTheFirstIsReleased) {
  auto first = Acquire("Torvane-Daemon");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->held());

  auto second = Acquire("Torvane-Daemon");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), "another instance is already running");

  first->Release();
  EXPECT_FALSE(first->held());
  first->Release();  // a second release does nothing

  auto third = Acquire("Torvane-Daemon");
  ASSERT_TRUE(third.has_value()) << third.error().message();
}

TEST_F(SingletonTest, LockEndsWithItsOwnerAndMovesKeepIt) {
  {
    auto a = Acquire("Torvane-Desktop");
    ASSERT_TRUE(a.has_value());
    Lock moved = std::move(*a);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(a->held());
    EXPECT_FALSE(Acquire("Torvane-Desktop").has_value());
  }
  EXPECT_TRUE(Acquire("Torvane-Desktop").has_value());
  Lock absent;
  absent.Release();  // an absent lock releases nothing
}

TEST_F(SingletonTest, NameWithNulIsInvalid) {
  auto r = Acquire(std::string_view("bad\0name", 8));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "singleton: invalid name: invalid argument");
}

}  // namespace
}  // namespace torvane::singleton
