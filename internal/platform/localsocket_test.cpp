#include "internal/platform/localsocket.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/localsocket_testing.hpp"

namespace torvane::platform {
namespace {

using namespace std::chrono_literals;

using testing::in;
using LocalSocketTest = testing::LocalSocketTest;

TEST_F(LocalSocketTest, ServesBytesBothWaysAndReportsThePeer) {
  auto l = LocalListener::listen(path);
  ASSERT_TRUE(l) << l.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  auto c = dialLocal(path, in(5s));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "accept did not return";
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().message();

  ASSERT_TRUE(c->writeAll("hello\n"));
  char buf[16];
  auto n = s->read(buf, sizeof buf, in(5s));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hello\n");

  ASSERT_TRUE(s->writeAll("there\n"));
  n = c->read(buf, sizeof buf, in(5s));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "there\n");

  auto peer = s->peerCredentials();
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ(peer->pid, ::getpid());
}

TEST_F(LocalSocketTest, SecondListenerFailsWhileTheFirstLives) {
  auto first = LocalListener::listen(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = LocalListener::listen(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::is(second, ErrAddressInUse)) << second.error().message();
}

TEST_F(LocalSocketTest, CloseWakesABlockedAcceptAndFreesTheName) {
  auto l = LocalListener::listen(path);
  ASSERT_TRUE(l) << l.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->accept(); });
  ASSERT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
  (*l)->close();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready) << "close did not wake accept";
  auto r = accepted.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::is(r, ErrListenerClosed));
  EXPECT_FALSE(files::exists(path));
  auto c = dialLocal(path, in(1s));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::is(c, ErrNotExist)) << c.error().message();
  // The next server takes the name at once.
  auto again = LocalListener::listen(path);
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(LocalSocketTest, DialRetriesWhileTheQueueIsFullUntilItsDeadline) {
  ListenOptions one;
  one.backlog = 1;
  auto l = LocalListener::listen(path, one);
  ASSERT_TRUE(l) << l.error().message();
  // Fill the accept queue; the kernel takes backlog+1 before connects see it full.
  std::vector<LocalConn> queued;
  for (int i = 0; i < 8; ++i) {
    auto c = dialLocal(path, in(0ms));
    if (!c) {
      ASSERT_TRUE(errors::is(c, ErrSocketBusy)) << c.error().message();
      break;
    }
    queued.push_back(std::move(*c));
  }
  ASSERT_LT(queued.size(), 8u) << "the queue never filled";
  auto busy = dialLocal(path, in(50ms));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::is(busy, ErrSocketBusy)) << busy.error().message();

  // Once the server takes one, a waiting dial gets through.
  auto dial = std::async(std::launch::async, [&] { return dialLocal(path, in(10s)); });
  std::this_thread::sleep_for(30ms);
  auto a = (*l)->accept();
  ASSERT_TRUE(a);
  ASSERT_EQ(dial.wait_for(15s), std::future_status::ready);
  auto got = dial.get();
  EXPECT_TRUE(got) << got.error().message();
}

TEST_F(LocalSocketTest, ReadDeadlineAndHangupAndShutdown) {
  auto [l, c, s] = connectedPair();
  ASSERT_TRUE(l && c && s);

  char buf[4];
  auto timed = s->read(buf, sizeof buf, in(20ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(errors::is(timed, ErrIOTimeout));

  // shutdown from another thread ends a blocked read.
  auto reading = std::async(std::launch::async, [&] { return c->read(buf, sizeof buf); });
  ASSERT_EQ(reading.wait_for(30ms), std::future_status::timeout);
  c->shutdown();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "shutdown did not wake the read";
  auto r = reading.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);

  // The client's shutdown of both directions is a hang-up for the server.
  Waker wake;
  auto hung = std::async(std::launch::async, [&] { return s->waitHangup(wake); });
  ASSERT_EQ(hung.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(hung.get());
}

}  // namespace
}  // namespace torvane::platform
