// The pipe's update methods. This agent does not update itself: the control plane demands
// upgrades through the device policy's minimum version instead, so nothing ever fills the
// update state and the status never carries update fields.
#include "internal/base/text.hpp"
#include "internal/daemon/daemon.hpp"

namespace torvane::daemon {

Status Daemon::CheckForUpdate(const Context&) { return fail(ErrSelfUpdateUnsupported); }

Status Daemon::InstallUpdate(const Context&) { return fail(ErrNoUpdateAvailable); }

Status Daemon::CancelUpdate(const Context&) { return ok(); }

void Daemon::applyUpdateStatus(ipc::StatusResult& status) {
  const selfupdate::UpdateInfo info = updates.get();
  status.UpdateAvailable = !info.version.empty();
  status.UpdateVersion = info.version;
  status.UpdateState = info.state;
  status.UpdateError = info.error;
  status.UpdateProgress = info.progress;
  status.UpdateCheckedAt = info.checkedAt ? text::formatRFC3339(*info.checkedAt) : std::string();
}

}  // namespace torvane::daemon
