#include "internal/platform/poller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace torvane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A pipe whose read end the poller watches.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  void put() { ASSERT_EQ(::write(write.get(), "x", 1), 1); }
  Fd read, write;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Poller::make();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    poller_.emplace(std::move(*p));
  }
  Poller::Ready wait(std::optional<milliseconds> timeout) {
    auto r = poller_->wait(tokens_, timeout);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Poller::Ready{});
  }

  std::optional<Poller> poller_;
  std::array<uint64_t, 8> tokens_{};
};

TEST_F(PollerTest, ReportsTheTokensOfReadableDescriptorsUntilRemoved) {
  Pipe a, b;
  ASSERT_TRUE(poller_->add(SysHandle::fromNative(a.read.get()), 7).has_value());
  ASSERT_TRUE(poller_->add(SysHandle::fromNative(b.read.get()), 0xfeedface, true).has_value());

  EXPECT_EQ(wait(milliseconds(0)).n, 0u) << "nothing written yet";
  b.put();
  auto r = wait(seconds(10));
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(tokens_[0], 0xfeedfaceu);
  EXPECT_FALSE(r.woken);

  a.put();
  r = wait(seconds(10));
  ASSERT_EQ(r.n, 2u) << "readiness lasts until the data is read";

  poller_->remove(SysHandle::fromNative(b.read.get()));
  r = wait(seconds(10));
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(tokens_[0], 7u);
}

TEST_F(PollerTest, AddingADescriptorTwiceFails) {
  Pipe a;
  ASSERT_TRUE(poller_->add(SysHandle::fromNative(a.read.get()), 1).has_value());
  EXPECT_FALSE(poller_->add(SysHandle::fromNative(a.read.get()), 2).has_value());
  EXPECT_FALSE(poller_->add(SysHandle(), 3).has_value());
}

TEST_F(PollerTest, AWakeFromAnotherThreadEndsTheWait) {
  std::thread waker([&] { poller_->wake(); });
  // A lost wake-up shows as a wait that ran to its limit.
  auto r = wait(seconds(10));
  waker.join();
  EXPECT_TRUE(r.woken);
  EXPECT_EQ(r.n, 0u);
}

TEST_F(PollerTest, WakesBeforeAWaitCountAsOne) {
  poller_->wake();
  poller_->wake();
  poller_->wake();
  EXPECT_TRUE(wait(seconds(10)).woken);
  EXPECT_FALSE(wait(milliseconds(0)).woken) << "the wake-up was not consumed";
}

TEST(FillRandom, FillsTheWholeBuffer) {
  std::array<uint8_t, 4096> a{}, b{};
  ASSERT_TRUE(fillRandom(a));
  ASSERT_TRUE(fillRandom(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace torvane::platform
