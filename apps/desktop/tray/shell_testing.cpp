#include "apps/desktop/tray/shell_testing.hpp"

#include <algorithm>

#include "internal/log/log.hpp"

namespace torvane::tray::testing {

PipeAgent::PipeAgent(std::string path) : socketPath(std::move(path)) {
  ipc::ServerOptions o;
  o.path = socketPath;
  auto s = ipc::StartServerWithHandler(log::Discard(), handler, o);
  if (!s) {
    started = fail(s.error());
    return;
  }
  stop_ = *s;
}

PipeAgent::~PipeAgent() {
  handler->release();
  if (stop_) (void)stop_();
}

size_t PipeAgent::count(const std::string& method) const {
  auto calls = handler->calls();
  return size_t(std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.method == method; }));
}

void SocketShell::record(const std::string& what) {
  std::function<void(const std::string&)> hook;
  {
    MutexLock lk(mu_);
    commands_.push_back(what);
    hook = onCommand;
  }
  if (hook) hook(what);
}

std::vector<std::string> SocketShell::commands() const {
  MutexLock lk(mu_);
  return commands_;
}

Status SocketShell::callAgent(Duration timeout, const PipeOp& op) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<ipcclient::Client> c;
    {
      MutexLock lk(mu_);
      if (!client_) {
        ipcclient::DialOptions o;
        o.path = socketPath_;
        o.serverUID = std::nullopt;
        auto [dctx, dcancel] = withTimeout(Context::background(), std::chrono::seconds(5));
        auto d = ipcclient::Dial(dctx, o);
        dcancel();
        if (!d) return fail(d.error());
        client_ = std::shared_ptr<ipcclient::Client>(std::move(*d));
      }
      c = client_;
      if (perCall_) client_.reset();
    }
    auto [ctx, cancel] = withTimeout(Context::background(), timeout);
    Status r = op(ctx, *c);
    cancel();
    if (perCall_) (void)c->Close();
    if (r || attempt == 1) return r;
    MutexLock lk(mu_);
    if (client_ == c) {
      (void)client_->Close();
      client_.reset();
    }
  }
  return {};
}


}  // namespace torvane::tray::testing
