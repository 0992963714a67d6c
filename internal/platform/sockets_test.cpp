#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/cpnet.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::platform {
namespace {

using torvane::testing::eventually;

// An idle accept loop no longer looks at its flag often: shutdown() itself must end the wait,
// well before the loop's own occasional look would.
TEST(TcpListener, ShutdownEndsABlockedAcceptAtOnce) {
  auto listener = TcpListener::listen(*AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  std::atomic<bool> waiting{false}, ended{false}, closedError{false};
  std::jthread acceptor([&] {
    waiting = true;
    auto c = listener->accept();
    closedError = !c && errors::is(c.error(), ErrNetClosed);
    ended = true;
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach its wait
  listener->shutdown();
  EXPECT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(2))) << "accept still blocked";
  acceptor.join();
  EXPECT_TRUE(closedError);
}

// A connection arriving while accept waits is taken without waiting for a time-out.
TEST(TcpListener, BlockedAcceptTakesAnArrivingConnection) {
  auto listener = TcpListener::listen(*AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  auto at = listener->localAddr();
  ASSERT_TRUE(at);
  std::atomic<bool> accepted{false};
  std::jthread acceptor([&] { accepted = listener->accept().has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto conn = connectTCP(Context::background(), at->addr.str(), at->port, std::chrono::seconds(2));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(eventually([&] { return accepted.load(); }, std::chrono::seconds(2)));
  listener->shutdown();
}

}  // namespace
}  // namespace torvane::platform
