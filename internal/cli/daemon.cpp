#include "internal/cli/daemon.hpp"

namespace torvane::cli {

Dialer pipeDialer(ipcclient::DialOptions opts) {
  return [opts](const Context& ctx) -> Result<std::shared_ptr<Daemon>> {
    auto c = ipcclient::Dial(ctx, opts);
    if (!c) return fail(c.error());
    return std::shared_ptr<Daemon>(std::make_shared<ClientDaemon>(std::move(*c)));
  };
}

Result<std::shared_ptr<Daemon>> realDialer(const Context& ctx) { return pipeDialer({})(ctx); }

}  // namespace torvane::cli
