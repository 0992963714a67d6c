// An agent for the desktop program's tests: the real pipe server on a socket of the test's
// own, answering from a scripted handler. Stop and start it again to play a restarted agent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/ipc/access.hpp"
#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"
#include "internal/ipcclient/client.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/consoleuser_fake.hpp"

namespace torvane::desktop::testing {

class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::string socketPath) : path_(std::move(socketPath)) {}
  ~ScriptedAgent() { stop(); }

  std::shared_ptr<ipc::FakeHandler> handler = std::make_shared<ipc::FakeHandler>();

  void start() {
    ipc::ServerOptions o;
    o.path = path_;
    auto s = ipc::StartServerWithHandler(log::Discard(), handler, o);
    ASSERT_TRUE(s) << s.error().message();
    stop_ = *s;
  }
  void stop() {
    if (stop_) {
      EXPECT_TRUE(stop_());
      stop_ = nullptr;
    }
  }
  // Pipe methods the agent was asked for, in order.
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& c : handler->calls()) n += c.method == method;
    return n;
  }
  ipcclient::DialOptions dialOptions() const {
    ipcclient::DialOptions d;
    d.path = path_;
    d.serverUID = std::nullopt;
    return d;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<platform::FakeConsoleUsers> console_ = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> consoleHook_{
      ipc::pipeConsoleUsersHook, [this]() -> std::shared_ptr<platform::ConsoleUsers> { return console_; }};
  torvane::testing::ScopedEnv sddl_{ipc::EnvIPCSDDL, std::nullopt};
  torvane::testing::ScopedEnv sid_{ipc::EnvIPCSID, std::nullopt};
  torvane::testing::ScopedEnv fallback_{ipc::EnvIPCAllowAuthenticatedUsers, std::nullopt};
  ipc::StopFunc stop_;
};

}  // namespace torvane::desktop::testing
