#include "internal/service/winservice.hpp"

#include <optional>
#include <thread>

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

std::pair<bool, uint32_t> winService::Execute(const std::vector<std::string>&, Chan<scm::ChangeRequest> requests,
                                               Chan<scm::ServiceStatus> changes) {
  auto bg = Context::background();
  auto report = [&](scm::State state, uint32_t accepts) { (void)changes.send(bg, {state, accepts, 0}); };
  report(scm::State::StartPending, 0);

  auto opened = platform::openEventLog(kServiceName);
  auto events = std::make_shared<Events>(opened ? std::move(*opened) : nullptr);
  const std::string logPath = defaultLogPath();
  events->info("service starting");
  events->info("log path: " + logPath + ", config: " + cfgPath);

  log::LoggerPtr logger;
  std::shared_ptr<log::Closer> logCloser;
  if (auto fl = log::NewFile("info", logPath)) {
    logger = fl->logger;
    logCloser = fl->closer;
    events->info("log file opened successfully");
  } else {
    logger = log::New("info");
    events->warning("failed to open log file " + logPath + ": " + fl.error().message());
  }

  auto [daemonCtx, cancelDaemon] = withCancel(bg);
  std::shared_ptr<HostedDaemon> daemon = newDaemon_(cfgPath, logger);
  daemon->SetLogFilePath(logPath);
  if (auto st = daemon->AttachDefaultFarwayTunnel(); !st) {
    logger->warn(kFarwayTunnelWarning, {{"error", st.error()}});
    events->warning("farway tunnel construction failed: " + st.error().message());
  }

  events->info("starting daemon task");
  Chan<Status> result(1);
  // Detached: after a teardown time-out the service stops without it. It owns everything it
  // touches.
  std::thread([daemon, ctx = daemonCtx, result, events, logger] {
    events->info("daemon task started, calling RunWithIPC");
    auto st = daemon->RunWithIPC(ctx);
    if (!st) {
      logger->error("daemon RunWithIPC exited with error", {{"error", st.error()}});
      events->error("daemon error: " + st.error().message());
    } else {
      events->info("daemon RunWithIPC exited cleanly");
    }
    result.trySend(st);
  }).detach();

  report(scm::State::Running, kAcceptAll);
  bool tamper = false;
  LatestValue<bool>& tamperState = daemon->TamperProtection();
  bool leave = false;
  // The daemon's result when it ended before the service was asked to stop.
  std::optional<std::optional<Status>> endedEarly;
  while (!leave) {
    Select sel;
    // A daemon that ended by itself (its IPC server could not start) leaves nothing behind the
    // service: it stops, and with an error code the recovery actions restart the agent.
    sel.recv<Status>(result, [&](std::optional<Status> st) {
      endedEarly = std::move(st);
      leave = true;
    });
    sel.recv<std::monostate>(tamperState.ready(), [&](std::optional<std::monostate>) {
      auto v = tamperState.take();
      if (!v) return;
      tamper = *v;
      report(scm::State::Running, tamper ? kAcceptNoStop : kAcceptAll);
    });
    sel.recv<scm::ChangeRequest>(requests, [&](std::optional<scm::ChangeRequest> r) {
      if (!r) {
        leave = true;
        return;
      }
      switch (r->cmd) {
        case scm::Cmd::Stop:
          if (tamper) {
            report(scm::State::Running, kAcceptNoStop);
            events->warning("service stop rejected: tamper protection active");
            return;
          }
          events->info("service stop requested");
          cancelDaemon();
          leave = true;
          return;
        case scm::Cmd::Interrogate:
          // The service manager asked for the status; a closed channel means it left.
          (void)changes.send(bg, r->currentStatus);
          return;
        case scm::Cmd::Shutdown:
          events->info("service shutdown requested by OS");
          cancelDaemon();
          leave = true;
          return;
        case scm::Cmd::SessionChange:
          if (r->eventType == scm::SessionConsoleConnect) {
            events->info("console session switch detected, reconciling per-user SWG state");
            daemon->ReconcileInteractiveUser();
          } else if (r->eventType == scm::SessionLogon) {
            events->info("user session logon detected, reconciling per-user SWG state and restarting IPC");
            daemon->ReconcileInteractiveUser();
            std::thread([daemon] { daemon->RestartIPC(); }).detach();
          }
          return;
      }
    });
    // Each source records its own outcome; the wait only blocks until one arrives.
    (void)sel.wait();
  }

  report(scm::State::StopPending, 0);
  events->info("service waiting for daemon teardown");
  uint32_t exitCode = 0;
  auto ended = [&](const std::optional<Status>& st) {
    if (st && !*st) {
      events->error("service stopped after daemon error: " + st->error().message());
      exitCode = 1;
    } else {
      events->info("service stopped cleanly after daemon teardown");
    }
  };
  if (endedEarly) {
    ended(*endedEarly);
  } else {
    Timer limit = clock_.newTimer(kTeardownWait);
    Select wait;
    wait.recv<Status>(result, ended);
    wait.recv<TimePoint>(limit.c(), [&](std::optional<TimePoint>) {
      events->error("service stop timed out waiting for daemon teardown");
      exitCode = 1;
    });
    // Each source records its own outcome; the wait only blocks until one arrives.
    (void)wait.wait();
    limit.stop();
  }
  events->info("service stopped");

  cancelDaemon();
  // The log is what would report it, and it is the thing being closed.
  if (logCloser) (void)logCloser->Close();
  events->close();
  return {false, exitCode};
}

}  // namespace torvane::service
