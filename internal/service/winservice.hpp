// The service control handler: runs the daemon in a task of its own, translates the
// daemon's tamper-protection state into the controls the service accepts, forwards console
// session changes, writes its milestones to the event log, and waits a bounded time for
// the daemon's teardown when stopped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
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
  DaemonFactory newDaemon_;
  Clock& clock_;
};

}  // namespace torvane::service
