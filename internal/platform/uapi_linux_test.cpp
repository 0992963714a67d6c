#include "internal/platform/uapi.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// A stand-in engine socket answering with canned texts, to test the transport.
class FakeUapiServer {
 public:
  explicit FakeUapiServer(std::string answer) : answer_(std::move(answer)), path_(dir_.file("e.sock")) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUapiServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  const std::string& path() const { return path_; }
  std::string request() const { return request_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Read the request up to its terminating empty line.
    while (request_.size() < 2 || request_.compare(request_.size() - 2, 2, "\n\n") != 0) {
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

TEST(UapiTransport, SetRefusesBodiesThatWouldEndTheRequestEarly) {
  files::TempDir dir("uapi");
  // An empty line would end the set and start a request of the writer's choosing.
  EXPECT_FALSE(set(dir.file("x.sock"), "listen_port=1\n\nget=1\n"));
  EXPECT_FALSE(set(dir.file("x.sock"), "listen_port=1"));
  EXPECT_FALSE(set(dir.file("x.sock"), "\nlisten_port=1\n"));
}

}  // namespace
}  // namespace torvane::platform::uapi
