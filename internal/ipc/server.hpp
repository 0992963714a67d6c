// The agent's pipe server: one JSON request per line in, one JSON answer per line out, in
// order on each connection. Who may connect is decided once per start (access.hpp) and
// checked on every accepted connection from the peer's credentials.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/ipc/handler.hpp"
#include "internal/log/log.hpp"

namespace torvane::ipc {

// The longest request line, line feed excluded, is one byte less.
inline constexpr size_t kMaxLineBytes = 1u << 20;
inline constexpr size_t kInitialLineBuffer = 64u << 10;

inline constexpr std::string_view ErrTextTooManyConnections = "too many IPC connections";

// Where "StartLogin" without a handler points the user: the web console's device page.
inline constexpr std::string_view kPlaceholderDeviceURL = "https://console.torvane.example/device";

struct ServerOptions {
  // The socket; empty: platform::agentSocketPath().
  std::string path;
  // Whose members count as administrators (BA); empty: $TORVANE_IPC_ADMIN_GROUP, else "sudo".
  std::string adminGroup;
  // Connections served at once; one more is answered ErrTextTooManyConnections and closed.
  size_t maxConnections = 64;
  // How long the stop waits for requests in progress once their connections are closed.
  Duration stopBound = std::chrono::seconds(5);
};

// Stops the server: no new connections, open ones are closed and their requests' contexts
// cancelled; waits at most the stop bound for them. Always succeeds; later calls do nothing.
using StopFunc = std::function<Status()>;

// Decides and announces the access list, then listens. The handler may be null (then only
// the answers that need none are given) and must outlive the server. Fails with
// "listen on pipe: %w".
Result<StopFunc> StartServerWithHandler(log::LoggerPtr logger, Handler* handler, ServerOptions opts = {});

// One request line's answer, as the server sends it (without the line feed). The server's
// dispatch without sockets, for the fuzz target and tests of the wire rules.
std::string answerLine(std::string_view line, Handler* handler, bool readOnly, const Context& ctx,
                       const Caller& caller, const log::Logger& logger);

}  // namespace torvane::ipc
