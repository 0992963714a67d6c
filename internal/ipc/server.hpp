// The agent's pipe server: one JSON request per line in, one JSON answer per line out, in
// order on each connection. Who may connect is decided once per start (access.hpp) and
// checked on every accepted connection from the peer's credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
// Answers up to this size wait for the client without counting against the shared budget:
// every method but "GetLogs" answers in a few KiB.
inline constexpr size_t kSmallAnswerBytes = 64u << 10;
// "GetLogs": the lines a tail of 0 or less asks for, and the longest line an answer carries
// (a longer one is cut there), so that the room for an answer is known from its request.
inline constexpr int64_t kDefaultLogTail = 100;
inline constexpr size_t kMaxLogLineBytes = 64u << 10;
// How much of a read-only client's unknown method name goes into the log.
inline constexpr size_t kLoggedMethodBytes = 64;

inline constexpr std::string_view ErrTextTooManyConnections = "too many IPC connections";
inline constexpr std::string_view ErrTextAnswerTooLarge = "answer too large";
inline constexpr std::string_view ErrTextServerBusy = "IPC server busy";

// Where "StartLogin" without a handler points the user: the web console's device page.
inline constexpr std::string_view kPlaceholderDeviceURL = "https://console.torvane.example/device";

struct ServerOptions {
  // The socket; empty: platform::agentSocketPath().
  std::string path;
  // Whose members count as administrators (BA); empty: $TORVANE_IPC_ADMIN_GROUP, else "sudo".
  std::string adminGroup;
  // Connections served at once; one more is answered ErrTextTooManyConnections and closed.
  size_t maxConnections = 64;
  // Of those, what one user may hold, and what only root and the administrators group may
  // use, so that no local user can lock the administrators out.
  size_t maxConnectionsPerUser = 16;
  size_t reservedForAdministrators = 8;
  // A request line must be complete this long after its first byte arrived.
  Duration lineBound = std::chrono::seconds(10);
  // A connection that sends no request for this long is closed; clients dial again.
  Duration idleBound = std::chrono::minutes(2);
  // The client must take an answer within this long, or its connection is closed.
  Duration writeBound = std::chrono::seconds(10);
  // Bytes of answers larger than kSmallAnswerBytes in flight at once, over all connections.
  size_t answerBudget = 4 * kMaxAnswerBytes;
  // Of those, what only root and the administrators group may use, so that answers other
  // users leave unread never hold up theirs. Users always keep room for one largest answer.
  size_t answerBudgetForAdministrators = kMaxAnswerBytes;
  // How long the stop waits for requests in progress once their connections are closed.
  Duration stopBound = std::chrono::seconds(5);
};

// Stops the server: no new connections, open ones are closed; waits at most the stop bound
// for requests in progress, whose answers are then dropped. Always succeeds; later calls
// only wait again. Requests still running after that keep the server's state and handler;
// destroying the last copy of the StopFunc waits for them.
using StopFunc = std::function<Status()>;

// Decides and announces the access list, then listens. The handler may be null (then only
// the answers that need none are given); the server keeps it for as long as a request runs.
// Fails with "listen on pipe: %w".
Result<StopFunc> StartServerWithHandler(log::LoggerPtr logger, std::shared_ptr<Handler> handler,
                                        ServerOptions opts = {});

// One request line's answer, as the server sends it (without the line feed). The server's
// dispatch without sockets, for the fuzz target and tests of the wire rules.
std::string answerLine(std::string_view line, Handler* handler, bool readOnly, const Context& ctx,
                       const Caller& caller, const log::Logger& logger);

}  // namespace torvane::ipc
