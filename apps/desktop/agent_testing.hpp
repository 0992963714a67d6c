// An agent for the desktop program's tests: the real pipe server answering from a scripted
// handler (kelvoctl's test agent), with what the desktop tests ask of it.
#pragma once

#include <memory>
#include <string>

#include "internal/cli/agent_server_testing.hpp"
#include "internal/ipcclient/client.hpp"

namespace torvane::desktop::testing {

class ScriptedAgent {
 public:
  cli::FakeAgentServer server;
  std::shared_ptr<ipc::FakeHandler> handler = server.handlerPtr;

  void start() { server.start(); }
  void stop() { server.stop(); }
  // How often the agent was asked for a pipe method.
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& c : handler->calls()) n += c.method == method;
    return n;
  }
  ipcclient::DialOptions dialOptions() const {
    ipcclient::DialOptions d;
    d.path = server.path;
    d.serverUID = std::nullopt;
    return d;
  }
  const std::string& path() const { return server.path; }
};

}  // namespace torvane::desktop::testing
