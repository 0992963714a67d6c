#include <iostream>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/platform/consolesignal.hpp"
#include "internal/singleton/singleton.hpp"
#include "internal/service/service.hpp"
#include "internal/service/winservice.hpp"

namespace torvane::service {
namespace {

Status runConsole(const std::string& cfgPath, const DaemonFactory& newDaemon) {
  auto lock = singleton::Acquire(kSingletonName);
  if (!lock) return fail(wrap("cannot start", lock.error()));

  std::cout << getBanner() << std::flush;

  const std::string logPath = defaultLogPath();
  log::LoggerPtr logger;
  std::shared_ptr<log::Closer> logCloser;
  if (auto fl = log::NewFile("info", logPath)) {
    logger = fl->logger;
    logCloser = fl->closer;
  } else {
    logger = log::New("info");
  }

  std::shared_ptr<HostedDaemon> daemon = newDaemon(cfgPath, logger);
  daemon->SetLogFilePath(logPath);
  if (auto st = daemon->AttachDefaultFarwayTunnel(); !st) logger->warn(kFarwayTunnelWarning, {{"error", st.error()}});

  auto [ctx, cancel] = withCancel(Context::background());
  Chan<platform::ConsoleSignal> signals(1);
  auto sub = platform::notifyConsoleSignals(signals);
  if (!sub) return fail(wrap("cannot start", sub.error()));
  // The first interrupt or termination ends the run; later ones are caught and dropped.
  std::thread waiter([signals, ctx = ctx, cancel = cancel] {
    auto sig = signals.recv(ctx);
    if (sig && *sig) cancel();
  });

  auto st = daemon->RunWithIPC(ctx, nullptr);
  cancel();
  waiter.join();
  sub->reset();
  // The log is what would report it, and it is the thing being closed.
  if (logCloser) (void)logCloser->Close();
  lock->Release();
  return st;
}

}  // namespace

Status Run(const std::string& cfgPath, const DaemonFactory& newDaemon) {
  auto isService = platform::scm::isService();
  if (!isService) return fail(isService.error());
  if (*isService) {
    winService handler(cfgPath, newDaemon);
    return runServiceHook(kServiceName, handler);
  }
  return runConsole(cfgPath, newDaemon);
}

}  // namespace torvane::service
