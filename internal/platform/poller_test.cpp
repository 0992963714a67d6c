#include "internal/platform/poller.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "internal/platform/sockets.hpp"

namespace torvane::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback UDP socket the poller watches, and a sender to make it readable: sockets are
// what a poller watches on every system.
struct Pipe {
  Pipe() {
    auto l = UdpListener::listen(*AddrPort::parse("127.0.0.1:0"));
    EXPECT_TRUE(l) << l.error().message();
    auto i = NetInterrupt::make();
    EXPECT_TRUE(i) << i.error().message();
    if (!l || !i) return;
    auto c = UdpConn::dial(*l->localAddr(), *i);
    EXPECT_TRUE(c) << c.error().message();
    listener.emplace(std::move(*l));
    intr.emplace(std::move(*i));
    if (c) sender.emplace(std::move(*c));
  }
  SysHandle read() const { return listener ? listener->waitable() : SysHandle(); }
  void put() {
    ASSERT_TRUE(sender);
    const uint8_t x = 'x';
    ASSERT_TRUE(sender->send(std::span(&x, 1)));
  }
  std::optional<UdpListener> listener;
  std::optional<NetInterrupt> intr;
  std::optional<UdpConn> sender;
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
  ASSERT_TRUE(poller_->add(a.read(), 7).has_value());
  ASSERT_TRUE(poller_->add(b.read(), 0xfeedface, true).has_value());

  EXPECT_EQ(wait(milliseconds(0)).n, 0u) << "nothing written yet";
  b.put();
  auto r = wait(seconds(10));
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(tokens_[0], 0xfeedfaceu);
  EXPECT_FALSE(r.woken);

  a.put();
  r = wait(seconds(10));
  ASSERT_EQ(r.n, 2u) << "readiness lasts until the data is read";

  poller_->remove(b.read());
  r = wait(seconds(10));
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(tokens_[0], 7u);
}

TEST_F(PollerTest, AddingADescriptorTwiceFails) {
  Pipe a;
  ASSERT_TRUE(poller_->add(a.read(), 1).has_value());
  EXPECT_FALSE(poller_->add(a.read(), 2).has_value());
  EXPECT_FALSE(poller_->add(SysHandle(), 3).has_value());
}

// A socket that closed while watched is no fault of the wait, and nothing reports it.
TEST_F(PollerTest, ASocketClosedWhileWatchedLeavesTheWaitAlone) {
  Pipe a, b;
  ASSERT_TRUE(poller_->add(a.read(), 1).has_value());
  ASSERT_TRUE(poller_->add(b.read(), 2).has_value());
  a.put();
  a.listener.reset();
  b.put();
  auto r = wait(seconds(10));
  ASSERT_EQ(r.n, 1u);
  EXPECT_EQ(tokens_[0], 2u);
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
