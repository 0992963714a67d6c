// The agent's local control channel (the Windows named pipe). On this machine a Unix stream
// socket: the server binds a path, any local process may connect, and the server decides who
// it admits from the peer's kernel-reported credentials, since file modes cannot express
// the pipe's access list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::platform {

// The pipe of the agent on Windows. There a path that is not a pipe name (\\.\pipe\...)
// names the pipe "\\.\pipe\torvane-" followed by the path with its separators replaced, so
// that a test's or the demo's agent pointed at a folder meets only its own clients.
inline constexpr std::string_view kAgentPipeName = R"(\\.\pipe\torvane-agent)";

// Under /run so that it goes away at boot, in a folder only root may write to, so that
// nobody else can put a socket of their own at the agent's path.
inline constexpr std::string_view kDefaultAgentSocketPath = "/run/torvane/agent.sock";
// Points the agent and its clients at another socket (tests, the demo).
inline constexpr const char* kAgentSocketEnv = "TORVANE_IPC_SOCKET";

// The socket path: $TORVANE_IPC_SOCKET when set and not empty; else, when PROGRAMDATA is
// set, programData()/Torvane/agent.sock, so that a test's or the demo's agent and its
// clients never meet the machine's own; else the default. On Windows, where PROGRAMDATA is
// always set: $TORVANE_IPC_SOCKET, else kAgentPipeName.
std::string agentSocketPath();

// accept() after close(): the listener is done (Go's net.ErrClosed text).
inline const Error ErrListenerClosed{"use of closed network connection"};
// A live server already holds the path.
inline const Error ErrAddressInUse{"address already in use"};
// The server's queue of connections waiting to be accepted is full (every pipe instance busy).
inline const Error ErrSocketBusy{"all pipe instances are busy"};
// A read or write did not finish before its deadline.
inline const Error ErrIOTimeout{"i/o timeout"};
// connect() was denied because a folder on the socket's way does not let this user in (no
// search permission): the server never saw the connection, so whom it admits is not the
// cause. The error names that folder. A socket file that denies the user while its folders
// let them through fails with ErrPermission alone.
inline const Error ErrSocketFolderDenied{"permission denied on a folder on the socket's way", ErrPermission};
// The other end went away under a read or write (a reset, or a write into a closed
// connection). The agent's clients meet it when the server's access list turned them away.
inline const Error ErrConnectionReset{"connection reset by peer"};

// Who is at the other end of a connection, as the kernel recorded it at connect (client side)
// or at listen (server side).
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  std::vector<uint32_t> groups;  // supplementary groups

  bool inGroup(uint32_t g) const;
};

class Waker;

// One connected stream socket. Reads and writes may block; shutdown() from any thread makes
// them return at once.
class LocalConn {
 public:
  LocalConn(LocalConn&&) noexcept;
  LocalConn& operator=(LocalConn&&) noexcept;
  ~LocalConn();

  // Up to n bytes; 0 at end of input. ErrIOTimeout when the deadline passes first.
  Result<size_t> read(char* buf, size_t n, std::optional<TimePoint> deadline = std::nullopt);
  Status writeAll(std::string_view data, std::optional<TimePoint> deadline = std::nullopt);
  // Ends both directions; the connection stays open until the object goes away.
  void shutdown();
  // Ends the sending direction only: the peer reads the end of input and may still answer.
  // Windows's pipes have no half-close; there it fails.
  Status closeWrite();
  Result<PeerCredentials> peerCredentials() const;
  // Blocks until the peer has closed its end completely (not merely stopped sending) or
  // until the waker is woken; true when the peer hung up.
  bool waitHangup(const Waker& wake) const;

  // The system's connection, owned by the value; each system's twin defines it.
  struct State;

 private:
  friend class LocalListener;
  friend Result<LocalConn> dialLocal(const std::string& path, TimePoint deadline);
  explicit LocalConn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct ListenOptions {
  // Pending connections the kernel queues before connects see the socket busy.
  int backlog = 128;
  // Who may open the pipe, in SDDL form; empty: the system's default list. Windows puts it
  // on every pipe instance. A Unix socket cannot carry it: here the server enforces the same
  // list from the peer's credentials, and the socket ignores this.
  std::string sddl;
};

// A listening socket bound to a path. close() wakes a blocked accept() on another thread
// (closing the descriptor alone would leave it blocked on Linux).
class LocalListener {
 public:
  // Binds the path. A live server on it fails with ErrAddressInUse in the chain; a socket
  // file left behind by a dead one is removed first. A missing parent folder is created
  // with mode 0755; the socket itself is connectable by every local user.
  static Result<std::unique_ptr<LocalListener>> listen(const std::string& path, ListenOptions opts = {});
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // The next connection; ErrListenerClosed once close() was called.
  Result<LocalConn> accept();
  // Stops accepting and removes the socket file (when it is still this listener's).
  void close();
  const std::string& path() const { return path_; }

  // The system's listening object and its wake-up; each system's twin defines it.
  struct State;

 private:
  LocalListener(std::string path, std::unique_ptr<State> s);
  std::string path_;
  std::unique_ptr<State> s_;
  std::atomic<bool> closed_{false};
};

// Ends waitHangup from another thread once wake() is called.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool valid() const { return h_.valid(); }
  void wake();
  // For the layer's own waits.
  SysHandle waitable() const { return h_; }

 private:
  SysHandle h_;  // owned
};

// Whether the listener's system enforces ListenOptions::sddl itself (Windows). Where it does
// not, the server checks every peer's credentials against the list.
bool listenerEnforcesAccessList();

// Connects to the path. A full accept queue is retried every 10 ms until the deadline
// (ErrSocketBusy in the chain then); any other failure ends at once, a folder on the way
// that this user may not enter with ErrSocketFolderDenied.
Result<LocalConn> dialLocal(const std::string& path, TimePoint deadline);

// The group id of a group name, or ErrNotExist in the chain.
Result<uint32_t> lookupGroupID(const std::string& name);

}  // namespace torvane::platform
