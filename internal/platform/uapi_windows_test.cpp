// The configuration protocol over the engine's named pipe, against a stand-in server on a
// pipe of this process.
#include "internal/platform/uapi.hpp"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/mutex.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::platform::uapi {
namespace {

using namespace std::chrono_literals;

Key keyOf(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

std::string uniquePipe(std::string_view what) {
  static std::atomic<int> n{0};
  return fmt::format(R"(\\.\pipe\torvane-uapi-test-{}-{}-{})", what, ::GetCurrentProcessId(), n.fetch_add(1));
}

// Serves one connection: reads the request up to its empty line and answers with canned
// text, in two pieces so that the client has to put the answer together.
class FakeUapiPipe {
 public:
  FakeUapiPipe(std::string path, std::string answer) : path_(std::move(path)), answer_(std::move(answer)) {
    auto l = LocalListener::listen(path_);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUapiPipe() {
    if (listener_) listener_->close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& path() const { return path_; }
  std::string request() const {
    MutexLock lock(mu_);
    return request_;
  }

 private:
  void serve() {
    auto c = listener_->accept();
    if (!c) return;
    const auto deadline = std::chrono::system_clock::now() + 10s;
    std::string got;
    char buf[4096];
    // Bounded by the deadline (every read ends by then) and by a number of reads.
    for (int reads = 0; reads < 256 && (got.size() < 2 || got.compare(got.size() - 2, 2, "\n\n") != 0); ++reads) {
      auto n = c->read(buf, sizeof buf, deadline);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    {
      MutexLock lock(mu_);
      request_ = got;
    }
    const size_t half = answer_.size() / 2;
    (void)c->writeAll(std::string_view(answer_).substr(0, half), deadline);
    std::this_thread::sleep_for(5ms);
    (void)c->writeAll(std::string_view(answer_).substr(half), deadline);
    // The client reads to the empty line; the hang-up must not be what ends its read.
    std::this_thread::sleep_for(50ms);
    c->shutdown();
  }

  std::string path_;
  std::string answer_;
  std::unique_ptr<LocalListener> listener_;
  std::thread thread_;
  mutable Mutex mu_;
  std::string request_ GUARDED_BY(mu_);
};

TEST(UapiPipe, EnginePipesAreNamedAsWireGuardNamesThem) {
  EXPECT_EQ(socketDir(), R"(\\.\pipe\ProtectedPrefix\Administrators\WireGuard)");
  EXPECT_EQ(socketPath("tvn0"), R"(\\.\pipe\ProtectedPrefix\Administrators\WireGuard\tvn0)");
}

TEST(UapiPipe, GetAndSetOverThePipe) {
  {
    FakeUapiPipe srv(uniquePipe("get"), "private_key=" + keyHex(keyOf(1)) + "\nlisten_port=4242\nerrno=0\n\n");
    auto body = get(srv.path());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "private_key=" + keyHex(keyOf(1)) + "\nlisten_port=4242\n");
    EXPECT_EQ(srv.request(), "get=1\n\n");
  }
  {
    FakeUapiPipe srv(uniquePipe("set"), "errno=-22\n\n");
    auto st = set(srv.path(), "listen_port=1\n");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrEngineRejected)) << st.error().message();
    EXPECT_EQ(srv.request(), "set=1\nlisten_port=1\n\n");
  }
  auto missing = get(uniquePipe("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrDeviceNotFound)) << missing.error().message();
  EXPECT_FALSE(probe(uniquePipe("none")));
}

// The client finds a device by its interface name, at the engine's own pipe.
TEST(UapiPipe, TheClientReachesADeviceByItsName) {
  const std::string name = fmt::format("uapitest{}", ::GetCurrentProcessId() % 100000);
  FakeUapiPipe srv(socketPath(name), "private_key=" + keyHex(keyOf(2)) + "\nlisten_port=51820\nerrno=0\n\n");
  auto client = newClient();
  ASSERT_TRUE(client);
  auto dev = (*client)->device(name);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->name, name);
  EXPECT_EQ(dev->privateKey, keyOf(2));
  EXPECT_EQ(dev->listenPort, 51820);
  EXPECT_TRUE((*client)->close());
}

// A server that breaks off in the middle of its answer leaves an error, not a half device.
TEST(UapiPipe, AnAnswerCutShortIsAnError) {
  FakeUapiPipe srv(uniquePipe("short"), "listen_port=1\n");
  auto body = get(srv.path());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "uapi: answer not terminated by an empty line");
}

}  // namespace
}  // namespace torvane::platform::uapi
