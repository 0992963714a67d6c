// The tool's own view of the agent: the pipe operations the commands use. The pipe client
// implements it; tests give a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/ipc/types.hpp"
#include "internal/ipcclient/client.hpp"

namespace torvane::cli {

using ipc::Json;

class Daemon {
 public:
  virtual ~Daemon() = default;
  // One exchange: the method's payload (when it has one) out, the "ok" answer's result back
  // (null when it had none). A refused call fails with exactly the agent's text.
  virtual Result<Json> exchange(const Context& ctx, std::string_view method, const std::optional<Json>& payload) = 0;

  // One method of the pipe's table with its payload record.
  template <class M>
  typename M::Reply call(const Context& ctx, const M& method, const typename M::Args& args) {
    return ipc::callThrough(
        [&](std::string_view name, const std::optional<Json>& payload) { return exchange(ctx, name, payload); }, method,
        args);
  }
  // Each method as an operation of its name: `GetStatus(ctx)`, `Failover(ctx, gatewayID)`.
  TORVANE_IPC_METHODS(TORVANE_IPC_NAMED_CALL)
};

// A daemon handle that also owns a connection to release when the command ends.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

using Dialer = std::function<Result<std::shared_ptr<Daemon>>(const Context&)>;

// The pipe client as a Daemon. A failed exchange can leave the connection out of step (a
// late answer would be read as the next request's), so the connection is closed after any
// failed call and the next call dials afresh with the same options.
class ClientDaemon final : public Daemon, public Closer {
 public:
  using DialFunc = std::function<Result<std::unique_ptr<ipcclient::Client>>(const Context&)>;
  ClientDaemon(std::unique_ptr<ipcclient::Client> c, DialFunc redial);
  // Ends the connection for good: later calls fail rather than dial.
  Status Close() override;

  Result<Json> exchange(const Context& ctx, std::string_view method, const std::optional<Json>& payload) override;

 private:
  // The open connection, dialled again when the last call failed.
  Result<std::shared_ptr<ipcclient::Client>> connection(const Context& ctx) EXCLUDES(mu_);
  // Forgets c (when it is still the connection) after a failed call on it.
  void drop(const std::shared_ptr<ipcclient::Client>& c) EXCLUDES(mu_);

  const DialFunc redial_;
  Mutex mu_;
  std::shared_ptr<ipcclient::Client> c_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A dialer over the pipe client with these options (tests relax the server check).
Dialer pipeDialer(ipcclient::DialOptions opts);
// The program's dialer: the agent's socket, served by root.
Result<std::shared_ptr<Daemon>> realDialer(const Context& ctx);

}  // namespace torvane::cli
