#include "internal/api/events.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::api {
namespace {

using torvane::testing::eventually;

TEST(SSEParser, EventsFromLines) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<Event> want;
  } const cases[] = {
      {{"event: revoked", ""}, {{"revoked", ""}}},
      {{"data: hello", ""}, {{"message", "hello"}}},
      {{"data: one", "data: two", ""}, {{"message", "two"}}},
      {{"", "", ": comment", ""}, {}},
      {{"event: \t config_changed \t", "data:\t {\"v\":1}  ", ""}, {{"config_changed", "{\"v\":1}"}}},
      {{"id: 7", "retry: 10", "data: x", "", "data: y", ""}, {{"message", "x"}, {"message", "y"}}},
      {{"event: a", "data: 1", "", "data: 2", ""}, {{"a", "1"}, {"message", "2"}}},
      {{"event: pending-without-end"}, {}},
  };
  for (const auto& c : cases) {
    sseParser p;
    std::vector<Event> got;
    for (const auto& l : c.lines) {
      if (auto ev = p.line(l)) got.push_back(*ev);
    }
    EXPECT_EQ(got, c.want) << c.lines.front();
  }
}

// A body fed by the test: read() waits for pushed bytes, close() ends a pending read.
class FakeBody final : public security::Body {
 public:
  void push(std::string s) {
    std::lock_guard lk(mu_);
    data_ += s;
    cv_.notify_all();
  }
  Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !data_.empty(); });
    if (closed_) return fail(security::ErrBodyClosed);
    size_t k = std::min(n, data_.size());
    data_.copy(buf, k);
    data_.erase(0, k);
    return k;
  }
  Status close() override {
    std::lock_guard lk(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return ok();
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
  int closes_ = 0;
};

TEST(DeadlineReader, SilenceClosesTheBodyAndBytesKeepItOpen) {
  FakeClock clock;
  auto owned = std::make_unique<FakeBody>();
  FakeBody* body = owned.get();
  auto reader = newDeadlineReader(std::move(owned), sseReadDeadline, clock);
  char buf[16];
  for (int round = 0; round < 3; ++round) {
    clock.blockUntilPending(1);
    clock.advance(std::chrono::seconds(60));
    body->push(": ping\n");
    auto n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 7u);
  }
  EXPECT_EQ(body->closes(), 0);  // 180 s in all, never 90 s silent
  std::thread advancer([&] {
    clock.blockUntilPending(1);
    clock.advance(std::chrono::seconds(90));
  });
  auto n = reader->read(buf, sizeof buf);
  advancer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::is(n.error(), security::ErrBodyClosed));
  EXPECT_TRUE(reader->close());
  EXPECT_EQ(body->closes(), 1);  // closed once, by the watcher
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devcp::Server::Start(devcp::Options{});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    roots_.emplace(security::rootCAsPEMHook, [pem = server_->chain().rootPEM] { return pem; });
    auto c = NewClient(server_->url(), {server_->chain().rootPin}, true, server_->issueAccessToken(), logger_);
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    client_->setClock(clock_, [](Duration) { return Duration::zero(); });
  }

  void TearDown() override {
    if (events_) {
      cancel_();
      // The queue closes once the supervising task is done with everything it borrowed.
      EXPECT_TRUE(eventually([&] {
        while (events_->tryRecv()) {
        }
        return events_->closed();
      })) << "the event queue never closed";
    }
  }

  void subscribe() {
    std::tie(ctx_, cancel_) = withCancel(Context::background());
    events_ = client_->SubscribeEvents(ctx_, logger_);
  }

  size_t logged(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : mem_->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // The next event, or nullopt when none comes within a generous limit.
  std::optional<Event> next() {
    auto [limit, stop] = withTimeout(Context::background(), std::chrono::seconds(20));
    auto ev = events_->recv(limit);
    stop();
    return ev ? *ev : std::nullopt;
  }

  FakeClock clock_;
  std::shared_ptr<log::MemoryWriter> mem_ = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(log::kDebug, mem_);
  std::unique_ptr<devcp::Server> server_;
  std::optional<ScopedOverride<std::string()>> roots_;
  std::shared_ptr<Client> client_;
  Context ctx_ = Context::background();
  CancelFunc cancel_;
  std::optional<Chan<Event>> events_;
};

TEST_F(EventsTest, DeliversEventsInOrder) {
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 1; }));
  auto seen = server_->requestsTo("/v1/agent/events");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
  EXPECT_EQ(seen[0].header("cache-control"), "no-cache");
  EXPECT_TRUE(seen[0].header("authorization").starts_with("Bearer at-"));
  EXPECT_TRUE(seen[0].header("user-agent").starts_with("Torvane-Agent/"));

  server_->pushEvents(": hello\n\nevent: revoked\n\n");
  server_->pushEvents("data: a\r\ndata: b\r\n\r\n");
  EXPECT_EQ(next(), (Event{"revoked", ""}));
  EXPECT_EQ(next(), (Event{"message", "b"}));
  EXPECT_FALSE(mem_->contains("Bearer"));
  EXPECT_FALSE(mem_->contains(seen[0].header("authorization").substr(7)));
}

TEST_F(EventsTest, BackoffDoublesToThirtySecondsAndALongConnectionResetsIt) {
  server_->setEventsMode(devcp::EventsMode::close);
  subscribe();
  const int delays[] = {1, 2, 4, 8, 16, 30, 30};
  size_t conns = 1;
  for (int d : delays) {
    ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == conns; })) << conns;
    EXPECT_EQ(logged(fmt::format("reconnect_in={}s", d)), d == 30 ? conns - 5 : 1u) << d;
    clock_.blockUntilPending(1);
    clock_.advance(std::chrono::seconds(d) - std::chrono::milliseconds(1));
    EXPECT_EQ(server_->eventConnections(), conns);  // not yet
    clock_.advance(std::chrono::milliseconds(1));
    ++conns;
    ASSERT_TRUE(server_->waitEventConnections(conns, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(logged("stream closed by server") > 0);

  // A connection that outlives 30 s starts the sequence over.
  ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == conns; }));
  server_->setEventsMode(devcp::EventsMode::normal);
  clock_.blockUntilPending(1);
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == conns + 1; }));
  clock_.advance(std::chrono::seconds(31));
  server_->closeEventStreams();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == conns + 1; }));
  EXPECT_TRUE(mem_->lines().back().find("reconnect_in=1s") != std::string::npos) << mem_->lines().back();
}

TEST_F(EventsTest, IdleGuardDropsASilentStreamButCommentsKeepItAlive) {
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 1; }));
  for (int round = 0; round < 3; ++round) {
    clock_.advance(std::chrono::seconds(60));
    server_->pushEvents(": keepalive\n");
    server_->pushEvents(fmt::format("data: {}\n\n", round));
    EXPECT_EQ(next(), (Event{"message", std::to_string(round)}));
  }
  EXPECT_EQ(server_->eventConnections(), 1u);

  clock_.advance(sseReadDeadline);
  ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == 1; }));
  EXPECT_NE(mem_->lines().back().find("read stream: "), std::string::npos) << mem_->lines().back();
  clock_.blockUntilPending(1);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_->waitEventConnections(2, std::chrono::seconds(20)));
}

TEST_F(EventsTest, OverlongLineEndsTheConnection) {
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 1; }));
  server_->pushEvents("data: " + std::string(kSSEMaxLine, 'x') + "\n\n");
  ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == 1; }));
  EXPECT_NE(mem_->lines().back().find("read stream: line exceeds 65536 bytes"), std::string::npos)
      << mem_->lines().back();
  // A line that fits, line end included, is read.
  clock_.blockUntilPending(1);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 2; }));
  const std::string data(kSSEMaxLine - 7, 'y');  // "data: " + data + "\n" == 65536 bytes
  server_->pushEvents("data: " + data + "\n\n");
  EXPECT_EQ(next(), (Event{"message", data}));
}

TEST_F(EventsTest, ResetReconnectsAtOnce) {
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 1; }));
  // Two resets while connected: one reconnection.
  client_->ResetConnections();
  client_->ResetConnections();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 2; }));
  EXPECT_EQ(logged("SSE reconnecting immediately due to network change"), 1u);
  EXPECT_EQ(client_->resetSignal().size(), 0u);
  EXPECT_EQ(logged("SSE stream disconnected"), 0u);  // a reset is no disconnection

  // A reset during a backoff wait ends the wait.
  server_->setEventsMode(devcp::EventsMode::close);
  server_->closeEventStreams();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == 1; }));
  clock_.blockUntilPending(1);
  client_->ResetConnections();
  ASSERT_TRUE(server_->waitEventConnections(3, std::chrono::seconds(20)));
}

TEST_F(EventsTest, RejectedTokenIsRetriedLikeAnyFailure) {
  server_->setOverride("GET", "/v1/agent/events", {401, R"({"error":"unauthorized"})", "application/json"});
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == 1; }));
  EXPECT_NE(mem_->lines().back().find("unauthorized (token may have expired)"), std::string::npos);
  server_->setOverride("GET", "/v1/agent/events", {503, "down", "text/plain"});
  clock_.blockUntilPending(1);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return logged("SSE stream disconnected") == 2; }));
  EXPECT_NE(mem_->lines().back().find("unexpected status 503"), std::string::npos);
}

TEST_F(EventsTest, QueueClosesWhenTheContextEnds) {
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 1; }));
  cancel_();
  auto [limit, stop] = withTimeout(Context::background(), std::chrono::seconds(20));
  auto ev = events_->recv(limit);
  stop();
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_FALSE(*ev);
  EXPECT_TRUE(events_->closed());
  EXPECT_EQ(logged("SSE stream disconnected"), 0u);
  EXPECT_TRUE(eventually([&] { return client_->eventReaders() == 0; }, std::chrono::seconds(5)))
      << "the reader outlived its context";
  events_.reset();
}

TEST_F(EventsTest, EachReaderEndsWithItsOwnContext) {
  auto [first, endFirst] = withCancel(Context::background());
  auto firstEvents = client_->SubscribeEvents(first, logger_);
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 2; }));
  EXPECT_EQ(client_->eventReaders(), 2u);
  endFirst();
  EXPECT_TRUE(eventually([&] { return client_->eventReaders() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(firstEvents.closed());
  EXPECT_FALSE(events_->closed());
}

// The reader belongs to the client: dropping the client ends a stream whose context is still
// live, and its queue is closed by the time the client is gone.
TEST_F(EventsTest, DroppingTheClientEndsItsReaders) {
  subscribe();
  ASSERT_TRUE(eventually([&] { return logged("SSE stream connected") == 1; }));
  std::weak_ptr<Client> gone = client_;
  client_.reset();
  EXPECT_TRUE(eventually([&] { return gone.expired(); }, std::chrono::seconds(5))) << "a reader kept the client";
  EXPECT_TRUE(eventually([&] { return events_->closed(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(ctx_.isDone());
}

}  // namespace
}  // namespace torvane::api
