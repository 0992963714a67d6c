// What the connect run hands over to once the tunnel is up: the connected session's loop,
// which owns the session's timing (heartbeats, identity checks, the status tick, failover,
// maintenance) and tears the session down when it ends. NewRuntime builds the Runtime's own
// loop (session_loop.cpp); tests hand in theirs.
#pragma once

#include <memory>

#include "internal/api/client.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/config.hpp"
#include "internal/daemon/loop_state.hpp"
#include "internal/security/http.hpp"
#include "internal/state/state.hpp"
#include "internal/wg/manager.hpp"

namespace torvane::daemon {

class Runtime;

class SessionLoop {
 public:
  virtual ~SessionLoop() = default;
  // Runs the session until ctx ends (its error), the agent is revoked or must sign in again
  // (ErrAgentRevoked), or the loop gives up. On every return it has torn the session down:
  // exit DNS, web proxy, the kill switch unless policy keeps it raised, and the manager.
  virtual Status mainLoop(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                          std::shared_ptr<api::Client> client, std::shared_ptr<wg::Manager> wgMgr,
                          const security::HTTPClient& authHTTP, loopState& ls) = 0;
};

// The session loop of a Runtime; NewRuntime calls it once the Runtime exists.
std::shared_ptr<SessionLoop> NewSessionLoop(Runtime& rt);

}  // namespace torvane::daemon
