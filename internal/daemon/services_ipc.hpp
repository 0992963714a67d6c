// What the Daemon and Runtime use of the local control interface: the IPC server's start
// function (the server and its method handlers are built separately) and the running
// device sign-in that the login-transition lock cancels.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/log/log.hpp"

namespace torvane::daemon {

class Daemon;

// Stops the running IPC server: closes its listener and its connections and waits a bounded
// time for requests in progress. Requests that outlive that keep the server's handler, and
// letting go of the last copy of the function waits for them.
using StopIPCFunc = std::function<Status()>;

// Starts the IPC server with the Daemon as its request handler (StartServerWithHandler). While
// it starts the server asks the handler for ManagedMode and reports its access decision
// through SetIPCStatus; a failure starts nothing.
using StartIPCFunc = std::function<Result<StopIPCFunc>(log::LoggerPtr logger, Daemon& handler)>;

// The running device sign-in, held by the Runtime under loginMu.
struct loginSession {
  std::string userCodeURL;
  std::string deviceCode;
  std::string deviceToken;
  TimePoint started{};
  Duration lifetime{0};
  Duration pollEvery{0};
  bool completed = false;
  std::string agentID;
  std::string tenantID;
  std::string lastError;
  CancelFunc cancel;
  // Closed when the sign-in's polling task has ended.
  Chan<std::monostate> done{0};
};

}  // namespace torvane::daemon
