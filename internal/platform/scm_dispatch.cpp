#include "internal/platform/scm.hpp"

#include "internal/platform/consolesignal.hpp"

namespace torvane::platform::scm {

Dispatcher::Dispatcher(Sink sink) : sink_(std::move(sink)), ended_(withCancel(Context::background())) {}

Dispatcher::~Dispatcher() { (void)wait(); }

void Dispatcher::start(Handler& handler, std::vector<std::string> args) {
  started_ = true;
  statusThread_ = std::thread([this] {
    while (auto s = changes_.recv()) {
      {
        MutexLock lock(mu_);
        current_ = *s;
      }
      sink_(*s);
    }
  });
  execThread_ = std::thread([this, &handler, args = std::move(args)] {
    auto result = handler.Execute(args, requests_, changes_);
    ended_.second();  // no request can reach Execute any more
    changes_.close();
    {
      MutexLock lock(mu_);
      result_ = result;
    }
  });
}

Result<std::pair<bool, uint32_t>> Dispatcher::runUntilSignalled(Handler& handler,
                                                                const std::function<ChangeRequest()>& onSignal) {
  Chan<ConsoleSignal> signals(4);
  auto sub = notifyConsoleSignals(signals);
  if (!sub) return fail(sub.error());
  start(handler, {});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread forward([this, &signals, &onSignal, ctx = ctx] {
    for (;;) {
      auto sig = signals.recv(ctx);
      if (!sig || !*sig) return;
      (void)send(onSignal());
    }
  });
  auto result = wait();
  cancel();
  forward.join();
  return result;
}

Status Dispatcher::send(ChangeRequest request) {
  request.currentStatus = current();
  if (ended_.first.isDone()) return fail(ErrServiceNotActive);
  if (auto st = requests_.send(ended_.first, request); !st) return fail(ErrServiceNotActive);
  return ok();
}

std::pair<bool, uint32_t> Dispatcher::wait() {
  if (!started_ || joined_) {
    MutexLock lock(mu_);
    return result_;
  }
  if (execThread_.joinable()) execThread_.join();
  if (statusThread_.joinable()) statusThread_.join();
  joined_ = true;
  std::pair<bool, uint32_t> result;
  ServiceStatus final;
  {
    MutexLock lock(mu_);
    result = result_;
    current_ = ServiceStatus{State::Stopped, 0, result.second};
    final = current_;
  }
  sink_(final);
  return result;
}

ServiceStatus Dispatcher::current() const {
  MutexLock lock(mu_);
  return current_;
}

}  // namespace torvane::platform::scm
