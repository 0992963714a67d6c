// The service control handler: runs the daemon in a task of its own, translates the
// daemon's tamper-protection state into the controls the service accepts, forwards console
// session changes, writes its milestones to the event log, and waits a bounded time for
// the daemon's teardown when stopped.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/task.hpp"
#include "internal/platform/scm.hpp"
#include "internal/service/hosted_daemon.hpp"

namespace torvane::service {

class winService final : public platform::scm::Handler {
 public:
  winService(std::string configPath, DaemonFactory newDaemon, Clock& clock = systemClock())
      : cfgPath(std::move(configPath)), newDaemon_(std::move(newDaemon)), clock_(clock) {}

  // The start arguments are not used; the exit code is never service-specific.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    Chan<platform::scm::ChangeRequest> requests,
                                    Chan<platform::scm::ServiceStatus> changes) override;

  std::string cfgPath;

 private:
  struct execution;
  void openLogs(execution& x);
  void startDaemon(execution& x);
  // Waits until the daemon's pipe accepts connections; the daemon's result when it ended
  // before that.
  std::optional<std::optional<Status>> awaitServing(execution& x);
  // Serves control requests until the service is to stop; the daemon's result when it
  // ended first.
  std::optional<std::optional<Status>> serve(execution& x, Chan<platform::scm::ChangeRequest> requests);
  // True when the request stops the service.
  bool handleRequest(execution& x, const platform::scm::ChangeRequest& r);
  // The exit code, once the daemon is down or the wait for it ran out.
  uint32_t awaitTeardown(execution& x, const std::optional<std::optional<Status>>& endedEarly);

  DaemonFactory newDaemon_;
  Clock& clock_;
  // The daemon task and the IPC restarts; joined when the service object goes, since a
  // daemon past its teardown limit may still be running when Execute returns.
  TaskGroup tasks_;
};

}  // namespace torvane::service
