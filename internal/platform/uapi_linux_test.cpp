#include "internal/platform/uapi.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"

namespace torvane::platform::uapi {
namespace {

Key keyOf(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

// A listening Unix socket at path, for a stand-in engine.
int listenOn(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// Ends the stand-in's accept and waits for its thread.
void stopListening(int fd, std::thread& serving) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  serving.join();
}

// A stand-in engine socket answering with canned texts, to test the transport.
class FakeUapiServer {
 public:
  explicit FakeUapiServer(std::string answer) : answer_(std::move(answer)), path_(dir_.file("e.sock")) {
    fd_ = listenOn(path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUapiServer() { stopListening(fd_, thread_); }
  const std::string& path() const { return path_; }
  std::string request() const { return request_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // A client that never ends its request fails its test instead of holding it: each read
    // waits at most 5 s, and a request takes a handful of reads.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // Read the request up to its terminating empty line.
    for (int reads = 0; reads < 256 && (request_.size() < 2 || request_.compare(request_.size() - 2, 2, "\n\n") != 0);
         ++reads) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    // The answer in two pieces, so the reader must put it together.
    size_t half = answer_.size() / 2;
    (void)!::write(c, answer_.data(), half);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)!::write(c, answer_.data() + half, answer_.size() - half);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(c);
  }

  files::TempDir dir_{"uapi"};
  std::string answer_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

TEST(UapiTransport, GetAndSetOverTheSocket) {
  {
    FakeUapiServer srv("private_key=" + keyHex(keyOf(1)) + "\nlisten_port=4242\nerrno=0\n\n");
    auto body = get(srv.path());
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "private_key=" + keyHex(keyOf(1)) + "\nlisten_port=4242\n");
    EXPECT_EQ(srv.request(), "get=1\n\n");
  }
  {
    FakeUapiServer srv("errno=-22\n\n");
    auto st = set(srv.path(), "listen_port=1\n");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrEngineRejected));
    EXPECT_EQ(srv.request(), "set=1\nlisten_port=1\n\n");
  }
  files::TempDir dir("uapi");
  auto missing = get(dir.file("none.sock"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrDeviceNotFound));
}

// A stand-in engine that answers every get on a connection until it has served `perConnection`
// of them there, then ends the connection, as an engine does that restarts between readings.
class FakeKeptServer {
 public:
  explicit FakeKeptServer(int perConnection) : perConnection_(perConnection), path_(dir_.file("k.sock")) {
    fd_ = listenOn(path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeKeptServer() {
    stopListening(fd_, thread_);
  }
  const std::string& path() const { return path_; }
  // The folder and interface name a client reaches this engine by.
  std::string dir() const { return dir_.path(); }
  int connections() const { return connections_.load(); }
  int exchanges() const { return exchanges_.load(); }

 private:
  static constexpr int kMaxConnections = 16;

  void serve() {
    const std::string answer = "listen_port=4242\nerrno=0\n\n";
    for (int i = 0; i < kMaxConnections; ++i) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string pending;
      char buf[256];
      for (int served = 0; served < perConnection_;) {
        const size_t end = pending.find("\n\n");
        if (end != std::string::npos) {
          pending.erase(0, end + 2);
          ++exchanges_;
          ++served;
          (void)!::write(c, answer.data(), answer.size());
          continue;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    }
  }

  int perConnection_;
  files::TempDir dir_{"uapi"};
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> exchanges_{0};
};

// The client reads a device every second or so: one connection serves them all, a dropped one
// is replaced without the reading failing, and close() lets it go.
TEST(UapiTransport, ClientKeepsOneConnectionForItsReadings) {
  struct Case {
    const char* name;
    int perConnection;
    int wantConnections;
  };
  for (const Case& c : {Case{"engine keeps the connection", 1000, 1}, Case{"engine ends it after each", 1, 3}}) {
    FakeKeptServer srv(c.perConnection);
    auto client = newClient(srv.dir());
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) {
      auto raw = (*client)->device("k");
      ASSERT_TRUE(raw) << c.name << ": reading " << i << ": " << raw.error().message();
      EXPECT_EQ(raw->listenPort, 4242) << c.name;
    }
    EXPECT_EQ(srv.exchanges(), 3) << c.name;
    EXPECT_EQ(srv.connections(), c.wantConnections) << c.name;
  }
  FakeKeptServer srv(1000);
  auto client = newClient(srv.dir());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->device("k"));
  ASSERT_TRUE((*client)->close());
  ASSERT_TRUE((*client)->device("k"));
  EXPECT_EQ(srv.connections(), 2) << "close() lets the kept connection go";
}

TEST(UapiTransport, SetRefusesBodiesThatWouldEndTheRequestEarly) {
  files::TempDir dir("uapi");
  // An empty line would end the set and start a request of the writer's choosing.
  EXPECT_FALSE(set(dir.file("x.sock"), "listen_port=1\n\nget=1\n"));
  EXPECT_FALSE(set(dir.file("x.sock"), "listen_port=1"));
  EXPECT_FALSE(set(dir.file("x.sock"), "\nlisten_port=1\n"));
}

}  // namespace
}  // namespace torvane::platform::uapi
