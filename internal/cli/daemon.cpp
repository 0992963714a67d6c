#include "internal/cli/daemon.hpp"

namespace torvane::cli {

ClientDaemon::ClientDaemon(std::unique_ptr<ipcclient::Client> c, DialFunc redial)
    : redial_(std::move(redial)), c_(std::move(c)) {}

Status ClientDaemon::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (!c_) return ok();
  auto st = c_->Close();
  c_.reset();
  return st;
}

Result<std::shared_ptr<ipcclient::Client>> ClientDaemon::connection(const Context& ctx) {
  MutexLock lock(mu_);
  if (closed_) return fail(ipcclient::ErrClientClosed);
  if (!c_) {
    // Callers that share this daemon wait for the one dial rather than each making their own.
    auto c = redial_(ctx);
    if (!c) return fail(c.error());
    c_ = std::move(*c);
  }
  return c_;
}

void ClientDaemon::drop(const std::shared_ptr<ipcclient::Client>& c) {
  MutexLock lock(mu_);
  // Another caller may already have replaced it; that connection is in step.
  if (c_ != c) return;
  (void)c_->Close();
  c_.reset();
}

Result<Json> ClientDaemon::exchange(const Context& ctx, std::string_view method, const std::optional<Json>& payload) {
  auto c = connection(ctx);
  if (!c) return fail(c.error());
  Json result;
  if (auto st = (*c)->call(ctx, method, payload, &result); !st) {
    drop(*c);
    return fail(st.error());
  }
  return result;
}

Dialer pipeDialer(ipcclient::DialOptions opts) {
  return [opts](const Context& ctx) -> Result<std::shared_ptr<Daemon>> {
    auto dial = [opts](const Context& dialCtx) { return ipcclient::Dial(dialCtx, opts); };
    auto c = dial(ctx);
    if (!c) return fail(c.error());
    return std::shared_ptr<Daemon>(std::make_shared<ClientDaemon>(std::move(*c), dial));
  };
}

Result<std::shared_ptr<Daemon>> realDialer(const Context& ctx) { return pipeDialer({})(ctx); }

}  // namespace torvane::cli
