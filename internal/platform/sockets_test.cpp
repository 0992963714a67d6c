#include <array>
#include <atomic>
#include <span>
#include <vector>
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

// A batch read takes what is queued in one call: every datagram with its sender, a
// datagram larger than its slot cut to it, and 0 (not an error) once the queue is empty.
TEST(UdpListener, BatchReadTakesWhatIsQueued) {
  auto listener = UdpListener::listen(*AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  auto at = listener->localAddr();
  ASSERT_TRUE(at);
  auto intr = NetInterrupt::make();
  ASSERT_TRUE(intr);
  auto a = UdpConn::dial(*at, *intr);
  auto b = UdpConn::dial(*at, *intr);
  ASSERT_TRUE(a && b);
  std::array<std::array<uint8_t, 4>, 4> bufs{};
  std::array<Datagram, 4> slots;
  for (size_t i = 0; i < slots.size(); i++) slots[i].buf = bufs[i];
  auto empty = listener->tryRecvBatch(slots);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);

  const std::vector<uint8_t> one{1}, two{2, 2}, long5{5, 5, 5, 5, 5};
  ASSERT_TRUE(a->send(one));
  ASSERT_TRUE(b->send(two));
  ASSERT_TRUE(a->send(long5));
  // Datagrams on loopback are queued by the time send returns; the loop only guards
  // against a read that finds fewer than sent.
  auto readAll = [&](auto& socket, size_t want) {
    size_t got = 0;
    bool all = eventually(
        [&] {
          auto n = socket.tryRecvBatch(std::span(slots).subspan(got));
          if (n) got += *n;
          return got >= want;
        },
        std::chrono::seconds(5));
    return all && got == want;
  };
  ASSERT_TRUE(readAll(*listener, 3));
  auto from = [](const Result<UdpConn>& c) { return c->localAddr().value_or(AddrPort{}); };
  struct Want {
    std::vector<uint8_t> data;
    AddrPort sender;
  } want[] = {{one, from(a)}, {two, from(b)}, {{5, 5, 5, 5}, from(a)}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(std::vector<uint8_t>(slots[i].buf.begin(), slots[i].buf.begin() + slots[i].n), want[i].data) << i;
    EXPECT_EQ(slots[i].from, want[i].sender) << i;
  }
  auto after = listener->tryRecvBatch(slots);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);

  // The answers, read the same way on the connected side.
  ASSERT_TRUE(listener->trySendTo(two, from(a)));
  ASSERT_TRUE(listener->trySendTo(one, from(a)));
  ASSERT_TRUE(readAll(*a, 2));
  EXPECT_EQ(slots[0].n, 2u);
  EXPECT_EQ(slots[1].n, 1u);
  listener->shutdown();
  auto closed = listener->tryRecvBatch(slots);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrNetClosed));
}

// Every blocking call ends for its own reason: a deadline that passed is a time-out, a fired
// interrupt is no time-out, and both end the wait rather than the next datagram.
TEST(UdpConn, ARecvEndsAtItsDeadlineOrItsInterrupt) {
  auto listener = UdpListener::listen(*AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  auto intr = NetInterrupt::make();
  ASSERT_TRUE(intr) << intr.error().message();
  auto conn = UdpConn::dial(*listener->localAddr(), *intr);
  ASSERT_TRUE(conn) << conn.error().message();
  std::array<uint8_t, 16> buf{};

  auto late = conn->recv(buf, NetClock::now() + std::chrono::milliseconds(50), *intr);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrNetTimeout)) << late.error().message();

  std::atomic<bool> ended{false};
  Result<size_t> cut = size_t{0};
  std::jthread reader([&] {
    cut = conn->recv(buf, NetClock::now() + std::chrono::seconds(30), *intr);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach its wait
  intr->fire();
  ASSERT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(5))) << "the interrupt did not end the read";
  reader.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(ErrNetwork));
  EXPECT_FALSE(cut.error().is(ErrNetTimeout)) << cut.error().message();
  EXPECT_TRUE(intr->fired());
  // A fired interrupt stays fired: the next dial fails at once.
  EXPECT_FALSE(UdpConn::dial(*listener->localAddr(), *intr));
}

TEST(UdpListener, ShutdownEndsABlockedRead) {
  auto listener = UdpListener::listen(*AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  std::atomic<bool> ended{false}, closedError{false};
  std::jthread reader([&] {
    std::array<uint8_t, 16> buf{};
    AddrPort from;
    auto n = listener->recvFrom(buf, from);
    closedError = !n && n.error().is(ErrNetClosed);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener->shutdown();
  EXPECT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(3))) << "read still blocked";
  reader.join();
  EXPECT_TRUE(closedError);
}

// A stream carries what was written, in order, and tells a peer that closed between two
// reads (EOF) from one that closed in the middle of a read.
TEST(TcpStream, CarriesDataAndReportsThePeersClose) {
  auto listener = TcpListener::listen(*AddrPort::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener) << listener.error().message();
  auto intr = NetInterrupt::make();
  ASSERT_TRUE(intr);
  const auto deadline = NetClock::now() + std::chrono::seconds(10);
  auto client = TcpStream::dial(*listener->localAddr(), deadline, *intr);
  ASSERT_TRUE(client) << client.error().message();
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().message();

  std::vector<uint8_t> big(256 * 1024);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  std::jthread writer([&] { EXPECT_TRUE(client->writeAll(big, deadline, *intr)); });
  std::vector<uint8_t> got(big.size());
  ASSERT_TRUE(server->readFull(got, deadline, *intr));
  writer.join();
  EXPECT_EQ(got, big);

  std::array<uint8_t, 4> none{};
  auto idle = server->tryRead(none);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_FALSE(*idle) << "nothing was queued";

  const std::array<uint8_t, 2> half{1, 2};
  ASSERT_TRUE(client->writeAll(half, deadline, *intr));
  *client = std::move(*TcpStream::dial(*listener->localAddr(), deadline, *intr));  // closes the first
  auto cut = server->readFull(none, deadline, *intr);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(TcpStream::isEOF(cut.error())) << cut.error().message();
  auto eof = server->readFull(none, deadline, *intr);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(TcpStream::isEOF(eof.error())) << eof.error().message();
  listener->shutdown();
}

TEST(UdpBoundSocket, ExchangesWithAPeerAndSeesWhoAnswered) {
  auto intr = NetInterrupt::make();
  ASSERT_TRUE(intr);
  auto a = UdpBoundSocket::bind(*AddrPort::parse("127.0.0.1:0"), false);
  auto b = UdpBoundSocket::bind(*AddrPort::parse("127.0.0.1:0"), true);
  ASSERT_TRUE(a && b);
  const std::array<uint8_t, 3> ping{'p', 'i', 'n'};
  ASSERT_TRUE(a->sendTo(ping, *b->localAddr()));
  std::array<uint8_t, 8> buf{};
  AddrPort from;
  auto n = b->recvFrom(buf, from, NetClock::now() + std::chrono::seconds(5), *intr);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from, *a->localAddr());
  auto none = a->recvFrom(buf, from, NetClock::now() + std::chrono::milliseconds(50), *intr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNetTimeout));
}

}  // namespace
}  // namespace torvane::platform
