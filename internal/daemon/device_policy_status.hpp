// The status fields the device-policy enforcement sets: the agent's version compliance, whether
// a trusted network is present and whether a captive portal was found. The enforcement owns
// them; the status board copies them into every snapshot through fillStatus.
//
// Its lock is innermost: it may be taken with any Runtime lock held (the board's included),
// and nothing else is taken while it is held.
#pragma once

#include <string>

#include "internal/base/mutex.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::daemon {

class DevicePolicyStatus {
 public:
  void setVersionCompliance(bool outdated, const std::string& minVersion) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    versionCompliance_ = outdated ? "outdated" : "compliant";
    minVersionRequired_ = minVersion;
  }
  void setOnTrustedNetwork(bool trusted) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    onTrustedNetwork_ = trusted;
  }
  void setCaptivePortalDetected(bool portal) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    captivePortalDetected_ = portal;
  }

  // The status record's fields of the device policy; a leaf read, under the board's lock.
  void fillStatus(ipc::StatusResult& s) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    s.VersionCompliance = versionCompliance_;
    s.MinVersionRequired = minVersionRequired_;
    s.OnTrustedNetwork = onTrustedNetwork_;
    s.CaptivePortalDetected = captivePortalDetected_;
  }

 private:
  mutable Mutex mu_;
  std::string versionCompliance_ GUARDED_BY(mu_);
  std::string minVersionRequired_ GUARDED_BY(mu_);
  bool onTrustedNetwork_ GUARDED_BY(mu_) = false;
  bool captivePortalDetected_ GUARDED_BY(mu_) = false;
};

}  // namespace torvane::daemon
