// The client side of the agent's pipe, linked into kelvoctl and the desktop program: one
// connection, one request line and one answer line per call, the records decoded into the
// caller's own copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/ipc/types.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::ipcclient {

using ipc::Json;

// The longest answer line accepted, line feed excluded, is one byte less: the largest
// answer the server sends (a long "GetLogs" tail is far beyond its cap on request lines).
inline constexpr size_t kMaxAnswerBytes = ipc::kMaxAnswerBytes;
// Bounds used when the caller's context has no deadline.
inline constexpr Duration kDialBound = std::chrono::seconds(5);
inline constexpr Duration kExchangeBound = std::chrono::seconds(10);

inline const Error ErrAnswerTooLong{"answer line too long"};
// The exchange did not end within its bound (the context's deadline, else kExchangeBound):
// the request may have reached the agent, which may still be carrying it out.
inline const Error& ErrNoAnswer = platform::ErrIOTimeout;
// The call found the client closed and sent nothing: by Close(), or by an earlier exchange
// that broke off on the connection.
inline const Error ErrClientClosed{"use of closed network connection"};
// The agent closed the connection before a whole answer line arrived.
inline const Error ErrEOF{"EOF"};
// The agent closed a connection it had answered nothing on, without saying why: its access
// list turned this caller away. The failure keeps the text of the read or write that met the
// closed connection. A connection the agent closes after answering on it (it stopped, say) is
// no refusal: that failure is the read's or the write's own (ErrEOF, a reset connection).
inline const Error ErrRefused{"the agent closed the connection without answering"};

// Whom the agent admits, as every front end tells a user it turned away: everyone its access
// lists (ipc/access.hpp) name, the console user included.
inline constexpr std::string_view kWhoMayConnect =
    "the Torvane agent accepts connections only from root, members of its administrators group "
    "(sudo unless TORVANE_IPC_ADMIN_GROUP names another) and the user signed in at this computer's own screen";
// For a failure of a process not run as root that kept it from the agent, what to tell its
// user, followed by ": " and what the user can do about it; nullopt for any other failure.
// When the agent closed the connection before answering anything on it (its access list
// turned us away) or the socket file itself denied us, kWhoMayConnect and `remedy`. When a
// folder on the socket's way does not let the user in (platform::ErrSocketFolderDenied),
// the agent never saw us and its access list is not the cause: the failure, which names the
// folder, and `folderRemedy`. Root is admitted by every access list, so nothing it meets is
// such a refusal.
std::optional<std::string> refusalLine(const Error& err, bool root, std::string_view remedy,
                                       std::string_view folderRemedy);
// The same, with one remedy for both causes.
std::optional<std::string> refusalLine(const Error& err, bool root, std::string_view remedy);

struct DialOptions {
  // The socket; empty: platform::agentSocketPath().
  std::string path;
  // The uid the server must run as. Requests carry sign-in tokens, so they go only to the
  // agent itself; nullopt (tests only) accepts any server.
  std::optional<uint32_t> serverUID = 0;
};

class Client {
 public:
  explicit Client(platform::LocalConn conn) : conn_(std::move(conn)) {}

  // Ends the connection; a call in progress on another thread fails. Does not wait for it.
  Status Close();

  // One method of the table with its payload record; its result as the caller's own copy.
  template <class M>
  typename M::Reply call(const Context& ctx, const M& method, const typename M::Args& args) {
    return ipc::callThrough(
        [&](std::string_view name, const std::optional<Json>& payload) -> Result<Json> {
          Json result;
          if (auto st = call(ctx, name, payload, &result); !st) return fail(st.error());
          return result;
        },
        method, args);
  }
  // Each method as an operation of its name: `GetStatus(ctx)`, `Failover(ctx, gatewayID)`.
  TORVANE_IPC_METHODS(TORVANE_IPC_NAMED_CALL)

  // One exchange: the payload (when given) travels as the request's "payload"; an "ok"
  // answer's "result" (when present) is handed to `out`. A refused call fails with exactly
  // the server's text; a connection the agent closed unanswered fails with ErrRefused. An
  // exchange that breaks off (a time-out, a broken connection) ends the connection, and later
  // calls fail with ErrClientClosed without sending.
  Status call(const Context& ctx, std::string_view method, const std::optional<Json>& payload, Json* out);

 private:
  Result<std::string> readLineLocked(TimePoint deadline) REQUIRES(mu_);
  // Ends the connection after an exchange that broke off; fails with err.
  Status spentLocked(const Error& err) REQUIRES(mu_);
  // The failure of an exchange that found the connection closed by the agent.
  Error closedLocked(const Error& err) const REQUIRES(mu_);

  platform::LocalConn conn_;
  Mutex mu_;  // held for each whole exchange
  std::string buffer_ GUARDED_BY(mu_);  // bytes read past the last answer line
  bool answered_ GUARDED_BY(mu_) = false;  // an answer line has arrived on this connection
  bool spent_ GUARDED_BY(mu_) = false;  // an exchange broke off: the connection is out of step
  std::atomic<bool> closed_{false};
};

// Connects to the agent. Without a deadline on ctx the attempt is bounded at 5 s; a server
// too busy to accept is retried every 10 ms within the bound. Fails with "dial pipe: %w".
Result<std::unique_ptr<Client>> Dial(const Context& ctx, DialOptions opts = {});

}  // namespace torvane::ipcclient
