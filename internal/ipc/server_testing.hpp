// The server's test bench, shared by the tests that hold everywhere and those that run
// clients as other users of this machine.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"
#include "internal/platform/consoleuser_fake.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::ipc::testing {

inline platform::UserAccount aliceAccount() { return platform::fakeAccount(1000, "alice"); }

using namespace std::chrono_literals;
using torvane::testing::ScopedEnv;

inline ServerOptions pathOptions(const std::string& path) {
  ServerOptions o;
  o.path = path;
  return o;
}
inline ServerOptions sudoOptions() {
  ServerOptions o;
  o.adminGroup = "sudo";
  return o;
}

inline TimePoint in(Duration d) { return std::chrono::system_clock::now() + d; }

// A client that speaks raw lines, so the tests see exactly what the server sends.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    auto c = platform::dialLocal(path, in(5s));
    if (!c) {
      ADD_FAILURE() << "dial: " << c.error().message();
      return;
    }
    conn_ = std::make_unique<platform::LocalConn>(std::move(*c));
  }
  bool connected() const { return conn_ != nullptr; }
  void send(std::string_view bytes) {
    if (conn_) (void)conn_->writeAll(bytes, in(10s));
  }
  // The next answer line; nullopt when the server ended the connection. A silent server
  // fails the test after the limit.
  std::optional<std::string> line(Duration limit = 10s) {
    if (!conn_) return std::nullopt;
    auto deadline = in(limit);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      auto n = conn_->read(chunk, sizeof chunk, deadline);
      if (!n) {
        if (!errors::is(n.error(), platform::ErrIOTimeout)) return std::nullopt;  // reset by the server
        ADD_FAILURE() << "no answer within the limit";
        return std::nullopt;
      }
      if (*n == 0) return std::nullopt;
      buf_.append(chunk, *n);
    }
  }
  std::optional<std::string> ask(std::string_view request) {
    send(std::string(request) + "\n");
    return line();
  }
  void close() { conn_.reset(); }

 private:
  std::unique_ptr<platform::LocalConn> conn_;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  files::TempDir dir{"pipe"};
  std::string path = dir.path() + "/agent.sock";
  std::shared_ptr<log::MemoryWriter> logs = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, logs);
  std::shared_ptr<platform::FakeConsoleUsers> console = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> consoleHook{
      pipeConsoleUsersHook, [this]() -> std::shared_ptr<platform::ConsoleUsers> { return console; }};
  ScopedEnv sddl{EnvIPCSDDL, std::nullopt};
  ScopedEnv sid{EnvIPCSID, std::nullopt};
  ScopedEnv fallback{EnvIPCAllowAuthenticatedUsers, std::nullopt};
  ScopedEnv group{EnvIPCAdminGroup, std::nullopt};
  std::shared_ptr<FakeHandler> handlerPtr = std::make_shared<FakeHandler>();
  FakeHandler& handler = *handlerPtr;
  StopFunc stop;

  void SetUp() override { console->active = aliceAccount(); }
  void TearDown() override {
    handler.release();
    if (stop) {
      EXPECT_TRUE(stop());
    }
    stop = nullptr;
  }
  void start(std::shared_ptr<Handler> h, ServerOptions o = {}) {
    o.path = path;
    auto s = StartServerWithHandler(logger, h, o);
    ASSERT_TRUE(s) << s.error().message();
    stop = *s;
  }
  // Log answers that had to wait for room, each from the moment its place in line was taken.
  size_t waitingForRoom() const {
    size_t n = 0;
    for (const auto& line : logs->lines()) n += line.find("IPC log answer waits for room") != std::string::npos;
    return n;
  }
  // Starts the server with a log whose answer (six bytes on the wire for each byte of it,
  // about 6 MiB) is far more than the socket buffers hold, and sends a "GetLogs" from a
  // client that reads nothing until the test says so.
  RawClient startWithUnreadLogAnswer(ServerOptions o) {
    handler.logLines.assign(16, std::string(64 << 10, '<'));
    start(handlerPtr, o);
    RawClient hog(path);
    hog.send(R"({"id":"1","method":"GetLogs"})" "\n");
    return hog;
  }
};

}  // namespace torvane::ipc::testing
