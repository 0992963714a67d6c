// The agent's real pipe server on a temporary socket, with a fake handler behind it and
// the access decision's inputs pinned, for tests of the commands end to end.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/consoleuser_fake.hpp"

namespace torvane::cli {

class FakeAgentServer {
 public:
  files::TempDir dir{"kelvoctl-agent"};
  std::string path = dir.path() + "/agent.sock";
  std::shared_ptr<ipc::FakeHandler> handlerPtr = std::make_shared<ipc::FakeHandler>();
  ipc::FakeHandler& handler = *handlerPtr;

  FakeAgentServer() = default;
  FakeAgentServer(const FakeAgentServer&) = delete;
  FakeAgentServer& operator=(const FakeAgentServer&) = delete;
  ~FakeAgentServer() { stop(); }

  // Set up the handler first: the server reads it from other threads once started.
  void start() {
    ipc::ServerOptions o;
    o.path = path;
    auto s = ipc::StartServerWithHandler(log::Discard(), handlerPtr, o);
    ASSERT_TRUE(s) << s.error().message();
    stop_ = *s;
  }
  // Stops serving; start() again plays an agent that restarted.
  void stop() {
    if (stop_) {
      EXPECT_TRUE(stop_());
      stop_ = nullptr;
    }
  }

 private:
  std::shared_ptr<platform::FakeConsoleUsers> console_ = std::make_shared<platform::FakeConsoleUsers>();
  ScopedOverride<std::shared_ptr<platform::ConsoleUsers>()> consoleHook_{
      ipc::pipeConsoleUsersHook, [this]() -> std::shared_ptr<platform::ConsoleUsers> { return console_; }};
  torvane::testing::ScopedEnv sddl_{ipc::EnvIPCSDDL, std::nullopt};
  torvane::testing::ScopedEnv sid_{ipc::EnvIPCSID, std::nullopt};
  torvane::testing::ScopedEnv fallback_{ipc::EnvIPCAllowAuthenticatedUsers, std::nullopt};
  ipc::StopFunc stop_;
};

}  // namespace torvane::cli
