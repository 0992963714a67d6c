#include "internal/service/winservice.hpp"

#include <optional>
#include <tuple>
#include <variant>

#include "internal/platform/eventlog.hpp"
#include "internal/service/service.hpp"

namespace torvane::service {
namespace {

namespace scm = platform::scm;

constexpr uint32_t kAcceptAll = scm::AcceptStop | scm::AcceptShutdown | scm::AcceptSessionChange;
constexpr uint32_t kAcceptNoStop = scm::AcceptShutdown | scm::AcceptSessionChange;

// The event-log source, shared with the daemon task (which may outlive Execute after a
// teardown time-out). Writes are dropped when the source could not be opened.
class Events {
 public:
  explicit Events(std::unique_ptr<platform::EventLog> log) : log_(std::move(log)) {}
  void info(std::string_view msg) {
    if (log_) (void)log_->info(kEventID, msg);
  }
  void warning(std::string_view msg) {
    if (log_) (void)log_->warning(kEventID, msg);
  }
  void error(std::string_view msg) {
    if (log_) (void)log_->error(kEventID, msg);
  }
  void close() {
    if (log_) (void)log_->close();
  }

 private:
  std::unique_ptr<platform::EventLog> log_;
};

}  // namespace

// What the steps of one run of the service share.
struct winService::execution {
  Chan<scm::ServiceStatus> changes;
  std::shared_ptr<Events> events;
  std::string logPath;
  log::LoggerPtr logger;
  std::shared_ptr<log::Closer> logCloser;
  std::shared_ptr<HostedDaemon> daemon;
  Context daemonCtx = Context::background();
  CancelFunc cancelDaemon;
  Chan<Status> result{1};  // the daemon task's, once it ends
  Chan<std::monostate> serving{1};  // the daemon's pipe accepts connections
  bool tamper = false;

  void report(scm::State state, uint32_t accepts) { (void)changes.send(Context::background(), {state, accepts, 0}); }
};

std::pair<bool, uint32_t> winService::Execute(const std::vector<std::string>&, Chan<scm::ChangeRequest> requests,
                                               Chan<scm::ServiceStatus> changes) {
  execution x;
  x.changes = changes;
  x.report(scm::State::StartPending, 0);
  openLogs(x);
  startDaemon(x);
  // Running (under systemd, ready) once the pipe accepts connections: whoever started the
  // service connects next. A daemon that ends before (its pipe could not start) is
  // reported running all the same, and its result stops the service at once.
  auto endedEarly = awaitServing(x);
  // The daemon offers its cached tamper protection before its pipe serves: the first report
  // already carries the controls it allows, so a stop right after the start is refused rather
  // than taken before the state is known (systemd, once told to refuse, refuses it itself).
  if (auto v = x.daemon->TamperProtection().take()) x.tamper = *v;
  x.report(scm::State::Running, x.tamper ? kAcceptNoStop : kAcceptAll);
  if (!endedEarly) endedEarly = serve(x, requests);

  x.report(scm::State::StopPending, 0);
  x.events->info("service waiting for daemon teardown");
  const uint32_t exitCode = awaitTeardown(x, endedEarly);
  x.events->info("service stopped");

  x.cancelDaemon();
  if (x.logCloser) (void)x.logCloser->Close();
  x.events->close();
  return {false, exitCode};
}

void winService::openLogs(execution& x) {
  auto opened = platform::openEventLogHook(kServiceName);
  x.events = std::make_shared<Events>(opened ? std::move(*opened) : nullptr);
  x.logPath = defaultLogPath();
  x.events->info("service starting");
  x.events->info("log path: " + x.logPath + ", config: " + cfgPath);

  if (auto fl = log::NewFile("info", x.logPath)) {
    x.logger = fl->logger;
    x.logCloser = fl->closer;
    x.events->info("log file opened successfully");
  } else {
    x.logger = log::New("info");
    x.events->warning("failed to open log file " + x.logPath + ": " + fl.error().message());
  }
}

void winService::startDaemon(execution& x) {
  std::tie(x.daemonCtx, x.cancelDaemon) = withCancel(Context::background());
  x.daemon = newDaemon_(cfgPath, x.logger);
  x.daemon->SetLogFilePath(x.logPath);
  if (auto st = x.daemon->AttachDefaultFarwayTunnel(); !st) {
    x.logger->warn(kFarwayTunnelWarning, {{"error", st.error()}});
    x.events->warning("farway tunnel construction failed: " + st.error().message());
  }

  x.events->info("starting daemon task");
  // After a teardown time-out the service stops without waiting for it, so it owns
  // everything it touches; the service object joins it when it goes.
  tasks_.go([daemon = x.daemon, ctx = x.daemonCtx, result = x.result, serving = x.serving, events = x.events,
             logger = x.logger] {
    events->info("daemon task started, calling RunWithIPC");
    auto st = daemon->RunWithIPC(ctx, [serving] { (void)serving.trySend(std::monostate{}); });
    if (!st) {
      logger->error("daemon RunWithIPC exited with error", {{"error", st.error()}});
      events->error("daemon error: " + st.error().message());
    } else {
      events->info("daemon RunWithIPC exited cleanly");
    }
    result.trySend(st);
  });
}

std::optional<std::optional<Status>> winService::awaitServing(execution& x) {
  std::optional<std::optional<Status>> endedEarly;
  Select sel;
  sel.recv<std::monostate>(x.serving, [](std::optional<std::monostate>) {});
  sel.recv<Status>(x.result, [&](std::optional<Status> st) { endedEarly = std::move(st); });
  (void)sel.wait();
  return endedEarly;
}

std::optional<std::optional<Status>> winService::serve(execution& x, Chan<scm::ChangeRequest> requests) {
  LatestValue<bool>& tamperState = x.daemon->TamperProtection();
  bool leave = false;
  // The daemon's result when it ended before the service was asked to stop.
  std::optional<std::optional<Status>> endedEarly;
  while (!leave) {
    Select sel;
    // A daemon that ended by itself (its IPC server could not start) leaves nothing behind the
    // service: it stops, and with an error code the recovery actions restart the agent.
    sel.recv<Status>(x.result, [&](std::optional<Status> st) {
      endedEarly = std::move(st);
      leave = true;
    });
    sel.recv<std::monostate>(tamperState.ready(), [&](std::optional<std::monostate>) {
      auto v = tamperState.take();
      if (!v) return;
      x.tamper = *v;
      x.report(scm::State::Running, x.tamper ? kAcceptNoStop : kAcceptAll);
    });
    sel.recv<scm::ChangeRequest>(requests, [&](std::optional<scm::ChangeRequest> r) {
      leave = !r || handleRequest(x, *r);
    });
    // Each source records its own outcome; the wait only blocks until one arrives.
    (void)sel.wait();
  }
  return endedEarly;
}

bool winService::handleRequest(execution& x, const scm::ChangeRequest& r) {
  switch (r.cmd) {
    case scm::Cmd::Stop:
      if (x.tamper && r.eventType == scm::StopAcceptedByManager) {
        // Refusing it now prevents nothing: the manager kills the agent after its stop
        // time-out, which would leave the switch half torn down and the service failed. The
        // agent ends, and an enforced switch stays raised until the agent runs again.
        x.events->warning(
            "service stop accepted by systemd before tamper protection could refuse it; "
            "an enforced kill switch stays raised");
        x.daemon->KeepEnforcedKillSwitchAtEnd();
        x.cancelDaemon();
        return true;
      }
      if (x.tamper) {
        x.report(scm::State::Running, kAcceptNoStop);
        x.events->warning("service stop rejected: tamper protection active");
        return false;
      }
      x.events->info("service stop requested");
      x.cancelDaemon();
      return true;
    case scm::Cmd::Interrogate:
      (void)x.changes.send(Context::background(), r.currentStatus);
      return false;
    case scm::Cmd::Shutdown:
      if (r.eventType == scm::ShutdownForUpgrade) {
        x.events->info("service stop requested for an upgrade");
        x.daemon->KeepEnforcedKillSwitchAtEnd();
      } else {
        x.events->info("service shutdown requested by OS");
      }
      x.cancelDaemon();
      return true;
    case scm::Cmd::SessionChange:
      if (r.eventType == scm::SessionConsoleConnect) {
        x.events->info("console session switch detected, reconciling per-user SWG state");
        x.daemon->ReconcileInteractiveUser();
      } else if (r.eventType == scm::SessionLogon) {
        x.events->info("user session logon detected, reconciling per-user SWG state and restarting IPC");
        x.daemon->ReconcileInteractiveUser();
        tasks_.go([daemon = x.daemon] { daemon->RestartIPC(); });
      }
      return false;
  }
  return false;
}

uint32_t winService::awaitTeardown(execution& x, const std::optional<std::optional<Status>>& endedEarly) {
  uint32_t exitCode = 0;
  auto ended = [&](const std::optional<Status>& st) {
    if (st && !*st) {
      x.events->error("service stopped after daemon error: " + st->error().message());
      exitCode = 1;
    } else {
      x.events->info("service stopped cleanly after daemon teardown");
    }
  };
  if (endedEarly) {
    ended(*endedEarly);
    return exitCode;
  }
  Timer limit = clock_.newTimer(kTeardownWait);
  Select wait;
  wait.recv<Status>(x.result, ended);
  wait.recv<TimePoint>(limit.c(), [&](std::optional<TimePoint>) {
    x.events->error("service stop timed out waiting for daemon teardown");
    exitCode = 1;
  });
  (void)wait.wait();
  limit.stop();
  return exitCode;
}

}  // namespace torvane::service
